/*
 * Exercises Validator in two tests: a table that checks one value against one tag per row and
 * compares the exact outcome, and a chain of Validation fields whose failures must come back as
 * one text. The table calls InitValidator first because some of its tags use the custom rules. The
 * chain needs built-in rules only, so its Validator stays as constructed.
 */
#include "pkg/admin/validator/validator.h"

#include <gtest/gtest.h>

namespace taskweave::admin::validator {
namespace {

TEST(AdminValidatorTest, RulesOverATableOfValues) {
  Validator v;
  // The 30 becomes the upper limit of the timeout rule, so the rows with 30 and 31 below sit on
  // either side of it.
  InitValidator(v, 30);
  struct Case {
    Value value;
    std::string_view tag;
    std::optional<std::string> want;  // nothing: passes
  };
  // The names Req and F inside the text are the ones the loop passes to Check, so they must change
  // together.
  const std::string requiredText =
      "Key: 'Req.F' Error:Field validation for 'F' failed on the 'required' tag";
  // Rows probe the edges: 11 breaks max=10 while 10 meets lte=10, and 2.5 fails gt=2.5 because
  // that comparison is strict. The umlaut text passes max=3 although it takes six bytes in UTF-8.
  const Case cases[] = {
      {std::string_view(""), "required", requiredText},
      {std::string_view("x"), "required", std::nullopt},
      {std::uint64_t{0}, "required", requiredText},
      {std::int64_t{-1}, "required", std::nullopt},
      {std::string_view(""), "omitempty,min=3", std::nullopt},
      {std::string_view("ab"), "omitempty,min=3",
       "Key: 'Req.F' Error:Field validation for 'F' failed on the 'min' tag"},
      {std::string_view("äöü"), "max=3", std::nullopt},
      {std::int64_t{0}, "min=1,max=10",
       "Key: 'Req.F' Error:Field validation for 'F' failed on the 'min' tag"},
      {std::int64_t{11}, "min=1,max=10",
       "Key: 'Req.F' Error:Field validation for 'F' failed on the 'max' tag"},
      {std::int64_t{10}, "gte=1,lte=10", std::nullopt},
      {2.5, "gt=2.5", "Key: 'Req.F' Error:Field validation for 'F' failed on the 'gt' tag"},
      {std::string_view("b"), "oneof=a b", std::nullopt},
      {std::string_view("c"), "oneof=a b",
       "Key: 'Req.F' Error:Field validation for 'F' failed on the 'oneof' tag"},
      {std::string_view("latest"), "funcVersion~Function URN/name is error!", std::nullopt},
      {std::string_view("$latest"), "funcVersion", std::nullopt},
      {std::string_view(""), "funcVersion", std::nullopt},
      {std::string_view("V1"), "funcVersion~Function URN/name is error!",
       "Function URN/name is error!"},
      {std::string_view(std::string(33, 'a')), "funcVersion",
       std::string("Key: 'Req.F' Error:Field validation for 'F' failed on the 'funcVersion' tag")},
      {std::uint64_t{0}, "timeout~Function timeout is out of range", std::nullopt},
      {std::uint64_t{30}, "timeout", std::nullopt},
      {std::uint64_t{31}, "timeout~Function timeout is out of range",
       "Function timeout is out of range"},
      {std::int64_t{-5}, "timeout~out", "out"},
      {std::string_view("x"), "nosuchrule",
       "Key: 'Req.F' Error:Field validation for 'F' failed on the 'nosuchrule' tag"},
  };
  for (const auto& c : cases) {
    // The tag is streamed to tell which row failed, since the source line is the same for all
    // rows.
    EXPECT_EQ(v.Check("Req", "F", c.value, c.tag), c.want) << c.tag;
  }
}

TEST(AdminValidatorTest, ValidationJoinsFailuresByLine) {
  Validator v;
  // ProductID has an empty tag, so its empty value must add neither a text nor a blank line
  // between the other two.
  auto st = Validation("Header", v)
                .Field("TenantID", std::string_view(""), "required")
                .Field("ProductID", std::string_view(""), "")
                .Field("TraceID", std::string_view(""), "required")
                .Result();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Key: 'Header.TenantID' Error:Field validation for 'TenantID' failed on the "
            "'required' tag\n"
            "Key: 'Header.TraceID' Error:Field validation for 'TraceID' failed on the "
            "'required' tag");
  EXPECT_TRUE(Validation("Header", v).Field("TraceID", std::string_view("t"), "required").Result());
}

}  // namespace
}  // namespace taskweave::admin::validator
