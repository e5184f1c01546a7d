/*
 * Runs the formatting entry points end to end and compares the resulting strings. Most tests build
 * a list of Case rows, each holding a label, the text already produced and the text expected, and
 * pass it to ExpectAll. The types in testtypes reach the formatter through FormatFields, String
 * and kGoTypeName. Global operator new and delete are replaced for the whole test program so that
 * the last test can check that formatting scalars makes no heap allocation.
 */
#include "pkg/common/gofmt/gofmt.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>

// Counts heap allocations made by this thread, to check the formatting hot path.
namespace {
thread_local long allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  // malloc(0) may return null, which would look like a failure here, so at least one byte is
  // requested.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: a block it returns is freed by the plain delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
// Has to match the malloc above; the sized and nothrow forms below do the same, so a block can be
// released through whichever one the compiler picks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace testtypes {

namespace gofmt = taskweave::common::gofmt;

// Has no kGoTypeName, so %#v names it from the C++ type: testtypes.Inner.
struct Inner {
  int V = 0;
  void FormatFields(gofmt::Fields& f) const { f("V", V); }
};

struct Worker {
  static constexpr std::string_view kGoTypeName = "types.Worker";
  std::string Name;
  int Age = 0;
  std::vector<std::string> Tags;
  std::optional<int> Port;
  Inner In;
  void FormatFields(gofmt::Fields& f) const {
    f("Name", Name)("Age", Age)("Tags", Tags)("Port", Port)("In", In);
  }
};

struct Color {
  std::string String() const { return "red"; }
};

}  // namespace testtypes

namespace taskweave::common::gofmt {
namespace {

using namespace std::chrono_literals;

// Has no names to print, so both %d and %v give the number: kWarn prints 2.
enum class Level { kInfo = 1, kWarn = 2 };

// got is computed while the list is built, so every Sprintf call in a table has run before the
// first comparison.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Width covers the sign, precision only the digits: %6.3d of -7 pads 7 to 007, adds the sign and
// fills up to six columns. Zero padding goes after the sign, as in -0042, and a minus flag cancels
// it. Precision 0 prints the value 0 as nothing. The extremes of uint64 and int64 guard against
// passing values through a narrower or wrongly signed type.
TEST(SprintfTest, Integers) {
  ExpectAll({
      {"%d", Sprintf("%d", 42), "42"},
      {"%5d", Sprintf("%5d", 42), "   42"},
      {"%-5d|", Sprintf("%-5d|", 42), "42   |"},
      {"%05d neg", Sprintf("%05d", -42), "-0042"},
      {"%-05d", Sprintf("%-05d|", 7), "7    |"},
      {"%+d", Sprintf("%+d", 42), "+42"},
      {"% d", Sprintf("% d", 42), " 42"},
      {"%.3d", Sprintf("%.3d", 7), "007"},
      {"%6.3d", Sprintf("%6.3d", -7), "  -007"},
      {"%.0d of 0", Sprintf("[%.0d]", 0), "[]"},
      {"%x", Sprintf("%x", 255), "ff"},
      {"%X", Sprintf("%X", 255), "FF"},
      {"%#x", Sprintf("%#x", 255), "0xff"},
      {"%#X", Sprintf("%#X", 255), "0XFF"},
      {"%x neg", Sprintf("%x", -255), "-ff"},
      {"%08x", Sprintf("%08x", 0xbeef), "0000beef"},
      {"%o", Sprintf("%o %#o %O", 8, 8, 8), "10 010 0o10"},
      {"%b", Sprintf("%b", 5), "101"},
      {"%c", Sprintf("%c%c", 65, 0x4E16), "A\xE4\xB8\x96"},
      {"%q rune", Sprintf("%q", 'x'), "'x'"},
      {"%U", Sprintf("%U %#U", 0x1F600, 0x78), "U+1F600 U+0078 'x'"},
      {"uint64 max", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"int64 min", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"%v int8", Sprintf("%v", static_cast<std::int8_t>(-5)), "-5"},
      {"%+v int", Sprintf("%+v", 5), "5"},
      {"%#v uint", Sprintf("%#v", 10u), "0xa"},
      {"%*d", Sprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      {"%d of bool", Sprintf("%d", true), "%!d(bool=true)"},
  });
}

// Width and precision count characters, not bytes: the two-byte \xC3\xA9 gets three spaces under
// %-4s, and %.2s keeps three bytes of its text. %#q uses backquotes unless the string holds one,
// %+q escapes what isn't ASCII, and %x spells out the bytes, with the space flag splitting them
// and # putting 0x before each group.
TEST(SprintfTest, StringsAndQuoting) {
  ExpectAll({
      {"%s", Sprintf("%s-%s-%s", "a", std::string("b"), std::string_view("c")), "a-b-c"},
      {"%v", Sprintf("%v", "x"), "x"},
      {"%5s", Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {"width counts runes", Sprintf("%-4s|", "\xC3\xA9"), "\xC3\xA9   |"},
      {"%.2s cuts runes", Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},
      {"%q", Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {"%#q", Sprintf("%#q %#q", "ab", "a`b"), "`ab` \"a`b\""},
      {"%+q", Sprintf("%+q", "\xC3\xA9"), "\"\\u00e9\""},
      {"%#v string", Sprintf("%#v", "x"), "\"x\""},
      {"%x", Sprintf("%x", "hi"), "6869"},
      {"% x", Sprintf("% x", "hi"), "68 69"},
      {"%#x", Sprintf("%#x", "hi"), "0x6869"},
      {"%# X", Sprintf("%# X", "hi"), "0X68 0X69"},
      {"%t", Sprintf("%t %v", true, false), "true false"},
      {"%%", Sprintf("100%%"), "100%"},
      {"char array", Sprintf("%s", "lit"), "lit"},
  });
}

// A mismatch shows up in the text as %!verb(type=value), with the width still applied to the
// value, hence the four spaces before x. Missing operands, extra ones, a bad index and a format
// that ends before its verb each have a text of their own. The last row has an empty format and so
// follows the spacing rule of Sprint.
TEST(SprintfTest, MismatchForms) {
  ExpectAll({
      {"bad type", Sprintf("%d", "x"), "%!d(string=x)"},
      {"bad type keeps width", Sprintf("%5d", "x"), "%!d(string=    x)"},
      {"string verb on int", Sprintf("%s", 5), "%!s(int=5)"},
      {"unknown verb", Sprintf("%z", 3), "%!z(int=3)"},
      {"float as int", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"missing", Sprintf("%d"), "%!d(MISSING)"},
      {"missing second", Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {"extra", Sprintf("x", "a", 3), "x%!(EXTRA string=a, int=3)"},
      {"extra nil", Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {"extra error", Sprintf("x", Error("e")), "x%!(EXTRA *errors.errorString=e)"},
      {"no verb", Sprintf("%"), "%!(NOVERB)"},
      {"no verb after flags", Sprintf("a%-"), "a%!(NOVERB)"},
      {"nil %v", Sprintf("%v", nullptr), "<nil>"},
      {"nil %s", Sprintf("%s", nullptr), "%!s(<nil>)"},
      {"nil %d", Sprintf("%d", nullptr), "%!d(<nil>)"},
      {"index", Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {"bad index", Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {"empty format prints as Sprint", Sprintf("", 1, "a", 2, 3), "1a2 3"},
  });
}

// Decimal rounding starts from the exact binary value: 2.675 is stored a little below and gives
// 2.67, while 0.25, 0.5 and 1.5 are true ties and go to the even neighbour. %v keeps 100000 and
// 0.0001 plain but writes 1e6 and 1e-5 with an exponent. Infinity is padded with spaces even under
// the 0 flag.
TEST(SprintfTest, Floats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      {"%v 1.0", Sprintf("%v", 1.0), "1"},
      {"%v float32", Sprintf("%v", 0.1f), "0.1"},
      {"%v float32 third", Sprintf("%v", 1.0f / 3), "0.33333334"},
      {"%v third", Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {"%v 1e6", Sprintf("%v", 1e6), "1e+06"},
      {"%v 1e5", Sprintf("%v", 100000.0), "100000"},
      {"%v 1e-5", Sprintf("%v", 1e-5), "1e-05"},
      {"%v 1e-4", Sprintf("%v", 0.0001), "0.0001"},
      {"%v -0", Sprintf("%v", -0.0), "-0"},
      {"%v inf nan", Sprintf("%v %v %v", inf, -inf, nan), "+Inf -Inf NaN"},
      {"%f", Sprintf("%f", 3.14159), "3.141590"},
      {"%.2f", Sprintf("%.2f", 2.675), "2.67"},
      {"%.1f half even", Sprintf("%.1f %.0f %.0f", 0.25, 0.5, 1.5), "0.2 0 2"},
      {"%8.3f", Sprintf("%8.3f", -3.14159), "  -3.142"},
      {"%08.3f", Sprintf("%08.3f", -3.14159), "-003.142"},
      {"%+.1f", Sprintf("%+.1f", 2.0), "+2.0"},
      {"% .1f", Sprintf("% .1f", 2.0), " 2.0"},
      {"%e", Sprintf("%e", 1234.5678), "1.234568e+03"},
      {"%g", Sprintf("%g", 1234.5678), "1234.5678"},
      {"%.3g", Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {"%f big", Sprintf("%f", 1e20), "100000000000000000000.000000"},
      {"%6.2f%%", Sprintf("%6.2f%%", 99.5), " 99.50%"},
      {"%.*f", Sprintf("%.*f", 2, 3.14159), "3.14"},
      {"%5.1f nan", Sprintf("%5.1f|%05.1f", nan, inf), "  NaN| +Inf"},
      {"%T", Sprintf("%T %T", 1.5, 1.5f), "float64 float32"},
  });
}

// The verb is applied to each element, so %03d pads every number and a mismatch is reported per
// element. Byte vectors differ: %s and %x take them as one string, while %v lists the numbers. Map
// entries come out in key order, which for the unordered map is what makes a fixed expected text
// possible.
TEST(SprintfTest, Composites) {
  const std::map<std::string, int> ordered{{"b", 2}, {"a", 1}};
  const std::unordered_map<int, std::string> hashed{{3, "c"}, {1, "a"}, {2, "b"}};
  const std::vector<int> ints{1, 2, 3};
  const std::vector<std::string> strs{"a b", "c"};
  const std::vector<std::uint8_t> bytes{'h', 'i'};
  ExpectAll({
      {"list", Sprintf("%v", ints), "[1 2 3]"},
      {"empty list", Sprintf("%d", std::vector<int>{}), "[]"},
      {"list verb per item", Sprintf("%03d", ints), "[001 002 003]"},
      {"list of strings", Sprintf("%v", strs), "[a b c]"},
      {"list %q", Sprintf("%q", strs), "[\"a b\" \"c\"]"},
      {"list %#v", Sprintf("%#v", ints), "[]int{1, 2, 3}"},
      {"list mismatch", Sprintf("%d", strs), "[%!d(string=a b) %!d(string=c)]"},
      {"bytes %v", Sprintf("%v", bytes), "[104 105]"},
      {"bytes %s %x", Sprintf("%s %x", bytes, bytes), "hi 6869"},
      {"map", Sprintf("%v", ordered), "map[a:1 b:2]"},
      {"unordered map sorted", Sprintf("%v", hashed), "map[1:a 2:b 3:c]"},
      {"map %#v", Sprintf("%#v", ordered), "map[string]int{\"a\":1, \"b\":2}"},
      {"map of lists", Sprintf("%v", std::map<std::string, std::vector<int>>{{"k", {1, 2}}}),
       "map[k:[1 2]]"},
      {"optional",
       Sprintf("%v %v %d", std::optional<int>(), std::optional<int>(5), std::optional<int>(6)),
       "<nil> 5 6"},
      {"types", Sprintf("%T %T %T", strs, ordered, std::int64_t{1}),
       "[]string map[string]int int64"},
      {"chars are bytes",
       Sprintf("%s %v %T", std::vector<char>{'o', 'k'}, std::vector<char>{'a'},
               std::vector<char>{}),
       "ok [97] []uint8"},
      {"path",
       Sprintf("%s %q %T", std::filesystem::path("/a/b"), std::filesystem::path("c"),
               std::filesystem::path()),
       "/a/b \"c\" string"},
      {"enum", Sprintf("%d %v", Level::kWarn, Level::kWarn), "2 2"},
      {"types 2", Sprintf("%T %T %T %T", 1, "s", true, std::uint8_t{1}), "int string bool uint8"},
      {"types 3", Sprintf("%T %T %T", 1LL, std::uint64_t{1}, 1u), "int uint64 uint"},
  });
}

// String() supplies the text for %v, %s, %q and %x (726564 is red in hex), and for %v also through
// a pointer and inside a list; %d reports a mismatch instead. A duration has two sides: text under
// %v and %s, its nanosecond count under %d, so 2us gives 2000.
TEST(SprintfTest, ErrorsDurationsAndStringers) {
  const Error err("boom");
  const testtypes::Color color;
  ExpectAll({
      {"error", Sprintf("%v|%s|%q", err, err, err), "boom|boom|\"boom\""},
      {"error type", Sprintf("%T", err), "*errors.errorString"},
      {"error %#v", Sprintf("%#v", err), "&errors.errorString{s:\"boom\"}"},
      {"duration", Sprintf("%v %s", 1500ms, 90s), "1.5s 1m30s"},
      {"duration %d", Sprintf("%d", 2us), "2000"},
      {"duration type", Sprintf("%T", 1s), "time.Duration"},
      {"stringer", Sprintf("%v %s %q %x", color, color, color, color), "red red \"red\" 726564"},
      {"stringer pointer", Sprintf("%v", &color), "red"},
      {"stringer in list", Sprintf("%v", std::vector<testtypes::Color>(2)), "[red red]"},
      {"stringer mismatch", Sprintf("%d", color), "%!d(testtypes.Color=red)"},
  });
}

// A pointer to a record prints & and the record, but a pointer to a scalar, alone or inside a
// list, prints as an address. Addresses differ from run to run, so only the 0x prefix is compared.
// The empty Port shows as a bare nil under %v and as a typed one, (*int)(nil), under %#v.
TEST(SprintfTest, Records) {
  testtypes::Worker w;
  w.Name = "x";
  w.Age = 3;
  w.Tags = {"a"};
  w.In.V = 1;
  const testtypes::Worker* nilWorker = nullptr;
  ExpectAll({
      {"%v", Sprintf("%v", w), "{x 3 [a] <nil> {1}}"},
      {"%+v", Sprintf("%+v", w), "{Name:x Age:3 Tags:[a] Port:<nil> In:{V:1}}"},
      {"%#v", Sprintf("%#v", w),
       "types.Worker{Name:\"x\", Age:3, Tags:[]string{\"a\"}, Port:(*int)(nil), "
       "In:testtypes.Inner{V:1}}"},
      {"pointer %+v", Sprintf("%+v", &w), "&{Name:x Age:3 Tags:[a] Port:<nil> In:{V:1}}"},
      {"pointer %#v", Sprintf("%#v", &w).substr(0, 14), "&types.Worker{"},
      {"nil pointer", Sprintf("%+v", nilWorker), "<nil>"},
      {"nil pointer %#v", Sprintf("%#v", nilWorker), "(*types.Worker)(nil)"},
      {"shared pointer", Sprintf("%v", std::make_shared<testtypes::Inner>()), "&{0}"},
      {"type", Sprintf("%T %T", w, &w), "types.Worker *types.Worker"},
      {"pointer to scalar is an address", Sprintf("%v", &w.Age).substr(0, 2), "0x"},
      {"void pointer", Sprintf("%T %v", static_cast<const void*>(&w), static_cast<void*>(nullptr)),
       "unsafe.Pointer <nil>"},
      {"nested pointer is an address", Sprintf("%v", std::vector<const int*>{&w.Age}).substr(0, 3),
       "[0x"},
  });
}

// Messages use their short text form for %v, %+v and %s, and one with no fields set gives nothing
// at all. An enum prints its name under %v and %s and its number under %d; a value outside the
// enum, such as 7, has no name and prints as a number.
TEST(SprintfTest, ProtobufMessages) {
  google::protobuf::Duration d;
  d.set_seconds(5);
  d.set_nanos(3);
  google::protobuf::StringValue sv;
  sv.set_value("a\"b");
  const google::protobuf::Duration* none = nullptr;
  ExpectAll({
      {"message", Sprintf("%v", d), "seconds: 5 nanos: 3"},
      {"message %+v pointer", Sprintf("%+v", &d), "seconds: 5 nanos: 3"},
      {"escaped field", Sprintf("%s", sv), "value: \"a\\\"b\""},
      {"nil message", Sprintf("%v", none), "<nil>"},
      {"empty message", Sprintf("[%v]", google::protobuf::Duration()), "[]"},
      {"type", Sprintf("%T", &d), "*protobuf.Duration"},
      {"enum names",
       Sprintf("%v %s %d %T", google::protobuf::SYNTAX_PROTO3, google::protobuf::SYNTAX_PROTO2,
               google::protobuf::SYNTAX_PROTO3, google::protobuf::SYNTAX_PROTO3),
       "SYNTAX_PROTO3 SYNTAX_PROTO2 1 protobuf.Syntax"},
      {"unknown enum value", Sprintf("%v", static_cast<google::protobuf::Syntax>(7)), "7"},
  });
}

TEST(SprintTest, Spacing) {
  ExpectAll({
      {"strings touch", Sprint("a", "b"), "ab"},
      {"numbers spaced", Sprint(1, 2), "1 2"},
      {"mixed", Sprint("a", 1, 2, "b"), "a1 2b"},
      {"error is not a string", Sprint(Error("e"), 1), "e 1"},
      {"nil", Sprint(nullptr, 1), "<nil> 1"},
      {"none", Sprint(), ""},
      {"line", Sprintln("a", 1, "b"), "a 1 b\n"},
  });
}

TEST(AppendfTest, AppendsAndDoesNotAllocateForScalars) {
  std::string out = "pre ";
  // Room is reserved up front so that growth of out cannot be counted against the formatter.
  out.reserve(256);
  const std::string name = "worker-1";
  const long before = allocations;
  Appendf(out, "id=%d name=%s ok=%v ratio=%.2f %5d|%-6s|%x %v %q", 42, name, true, 0.5, 7, "ab",
          255u, 1.25, "q");
  // Read right after the call, before the gtest macros below can allocate anything of their own.
  const long after = allocations;
  std::string grown(out.capacity() + 1, 'x');  // the counter does see allocations
  EXPECT_GT(allocations, after);
  EXPECT_EQ(out, "pre id=42 name=worker-1 ok=true ratio=0.50     7|ab    |ff 1.25 \"q\"");
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace taskweave::common::gofmt
