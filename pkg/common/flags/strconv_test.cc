/*
 * Table tests for the integer, boolean and error text functions. The integer table runs every row
 * at 64 bits and compares both the error and the value, so it also fixes what is returned on
 * failure. A second test moves the limits to 32 bits. The rest pin the accepted boolean spellings
 * and the exact error wording.
 */
#include "pkg/common/flags/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace taskweave::common::flags {
namespace {

struct IntCase {
  const char* in;
  int base;
  // Also checked when parsing fails: 0 for a syntax error, the nearest int64 limit for a range
  // error.
  std::int64_t want;
  NumError err;
};

TEST(ParseIntTest, BasePrefixesSignsSeparatorsAndLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The same text can differ by base: "010" is 8 in base 0, where the leading zero means octal,
  // but 10 in base 10. The rows around 9223372036854775807 sit on both sides of each limit; the
  // lowest value has a magnitude one larger than the highest, so -9223372036854775808 is still
  // valid.
  const IntCase cases[] = {
      {"0", 0, 0, NumError::kNone},
      {"42", 0, 42, NumError::kNone},
      {"+42", 0, 42, NumError::kNone},
      {"-42", 0, -42, NumError::kNone},
      {"0x10", 0, 16, NumError::kNone},
      {"0X1f", 0, 31, NumError::kNone},
      {"010", 0, 8, NumError::kNone},
      {"0o17", 0, 15, NumError::kNone},
      {"0b101", 0, 5, NumError::kNone},
      {"1_000", 0, 1000, NumError::kNone},
      {"0x_1f", 0, 31, NumError::kNone},
      {"9223372036854775807", 0, kMax, NumError::kNone},
      {"-9223372036854775808", 0, kMin, NumError::kNone},
      {"9223372036854775808", 0, kMax, NumError::kRange},
      {"-9223372036854775809", 0, kMin, NumError::kRange},
      {"99999999999999999999999", 0, kMax, NumError::kRange},
      {"", 0, 0, NumError::kSyntax},
      {"+", 0, 0, NumError::kSyntax},
      {"-", 0, 0, NumError::kSyntax},
      {"abc", 0, 0, NumError::kSyntax},
      {" 1", 0, 0, NumError::kSyntax},
      {"1 ", 0, 0, NumError::kSyntax},
      {"08", 0, 0, NumError::kSyntax},
      {"0x", 0, 0, NumError::kSyntax},
      {"0b2", 0, 0, NumError::kSyntax},
      {"_1", 0, 0, NumError::kSyntax},
      {"1_", 0, 0, NumError::kSyntax},
      {"1__0", 0, 0, NumError::kSyntax},
      {"+-1", 0, 0, NumError::kSyntax},
      {"1.5", 0, 0, NumError::kSyntax},
      // Base 10: no prefixes, no separators, leading zeros are decimal.
      {"010", 10, 10, NumError::kNone},
      {"+7", 10, 7, NumError::kNone},
      {"0x10", 10, 0, NumError::kSyntax},
      {"1_000", 10, 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    ParsedInt got = ParseInt(c.in, c.base, 64);
    EXPECT_EQ(got.err, c.err) << '"' << c.in << "\" base " << c.base;
    EXPECT_EQ(got.value, c.want) << '"' << c.in << "\" base " << c.base;
  }
}

TEST(ParseIntTest, NarrowBitSizes) {
  EXPECT_EQ(ParseInt("2147483647", 0, 32).err, NumError::kNone);
  EXPECT_EQ(ParseInt("2147483648", 0, 32).err, NumError::kRange);
  // The magnitude 2147483648 is rejected without a sign and accepted with a minus.
  EXPECT_EQ(ParseInt("-2147483648", 0, 32).value, -2147483648LL);
  EXPECT_EQ(ParseInt("-2147483649", 0, 32).err, NumError::kRange);
}

TEST(ParseBoolTest, AcceptedForms) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(s), false) << s;
  }
  // Spellings match exactly: mixed case such as "tRUE" is refused, and surrounding space is not
  // trimmed.
  for (const char* s : {"", "yes", "tRUE", "2", " true"})
    EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(NumErrorTextTest, Texts) {
  EXPECT_EQ(NumErrorText("ParseInt", "abc", NumError::kSyntax),
            "strconv.ParseInt: parsing \"abc\": invalid syntax");
  // The number is only quoted, never parsed again; the NumError passed in chooses the ending.
  EXPECT_EQ(NumErrorText("ParseInt", "99999999999999999999", NumError::kRange),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  // A quote inside the input is escaped, so the three characters x"y print as "x\"y".
  EXPECT_EQ(NumErrorText("ParseBool", "x\"y", NumError::kSyntax),
            "strconv.ParseBool: parsing \"x\\\"y\": invalid syntax");
}

}  // namespace
}  // namespace taskweave::common::flags
