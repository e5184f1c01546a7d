/*
 * Runs ParseFunctionInfo over a table of references and qualifiers, each row with a fixed request
 * context and either the expected FunctionRef or the expected code and full message. The two
 * helpers that need no context are then called directly for results the table does not reach.
 */
#include "pkg/function-repository/service/reference.h"

#include <gtest/gtest.h>

#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::service {
namespace {

using test::support::repostore::FixedContext;

TEST(FunctionReference, FormsAndErrors) {
  // The third field is the product: the URN tenant "t1@p1" is accepted for the second context and
  // refused for the first.
  const FixedContext plain(server::TenantInfo{"vqk", "t1", ""});
  const FixedContext product(server::TenantInfo{"vqk", "t1", "p1"});
  // No tenant at all: a URN then fails with the context's own error, 122008, before its parts are
  // looked at.
  const FixedContext none;
  // 1 + 126 + 1 = 128 characters still make a name. With one more the text is taken for a URN,
  // splits into a single part and gets 4104.
  const std::string name128 = "a" + std::string(126, 'b') + "c";
  const std::string name129 = "a" + std::string(127, 'b') + "c";
  struct Case {
    const FixedContext* ctx;
    std::string reference;
    std::string qualifier;
    FunctionRef want;
    int code;  // 0: success
    std::string message;
  };
  // The first two rows differ in rule, not in text: "a" is a function name, but an alias needs two
  // characters. "0-svc_1-f" fails the name rule and is refused as a URN, while the "layer" row
  // passes because part 4, counted from 0, is not compared.
  const Case cases[] = {
      {&plain, "a", "", {"a", "", ""}, 0, ""},
      {&plain, "a", "a", {}, 121047, "invalid qualifier: a"},
      {&plain, "my-func", "prod", {"my-func", "", "prod"}, 0, ""},
      {&plain, "my-func", "$latest", {"my-func", "$latest", ""}, 0, ""},
      {&plain, "my-func", "007", {"my-func", "007", ""}, 0, ""},
      {&plain,
       "my-func",
       std::string(17, '1'),
       {},
       121047,
       "invalid qualifier: " + std::string(17, '1')},
      {&plain, "0-svc1-my-func", "", {"0-svc1-my-func", "", ""}, 0, ""},
      {&plain, "0-svc_1-f", "", {}, 4104, "invalid URN: 0-svc_1-f. check input parameters"},
      {&plain, name128, "", {name128, "", ""}, 0, ""},
      {&plain, name129, "", {}, 4104, "invalid URN: " + name129 + ". check input parameters"},
      {&plain, "", "", {}, 121046, "empty functionid"},
      // URNs: the tenant of the headers, part 7 against the qualifier.
      {&plain, "zd:cn:vqk:t1:function:f1:prod", "", {"f1", "", "prod"}, 0, ""},
      {&plain, "zd:cn:vqk:t1:function:f1:prod", "prod", {"f1", "", "prod"}, 0, ""},
      {&plain,
       "zd:cn:vqk:t1:function:f1:prod",
       "1",
       {},
       121046,
       "invalid URN: zd:cn:vqk:t1:function:f1:prod"},
      {&plain, "zd:cn:vqk:t1:function:f1", "2", {"f1", "2", ""}, 0, ""},
      {&plain, "zd:cn:vqk:t1:function:f1:x_y", "", {}, 121046, "invalid version: x_y"},
      {&plain, "zd:cn:vqk:t1:function:0-svc-f1:1", "", {"0-svc-f1", "1", ""}, 0, ""},
      {&plain, "zd:cn:vqk:t1:layer:f1", "", {"f1", "", ""}, 0, ""},
      {&plain, "zd:cn:vqk:t1:function:F1", "", {}, 121058, "invalid function name: F1"},
      {&product, "zd:cn:vqk:t1@p1:function:f1", "", {"f1", "", ""}, 0, ""},
      {&plain,
       "zd:cn:vqk:t1@p1:function:f1",
       "",
       {},
       121046,
       "invalid URN: zd:cn:vqk:t1@p1:function:f1"},
      {&plain,
       "zd:cn:other:t1:function:f1",
       "",
       {},
       121046,
       "invalid URN: zd:cn:other:t1:function:f1"},
      {&plain,
       "zd:cn:vqk:t1:function:f1:1:x",
       "",
       {},
       4104,
       "invalid URN: zd:cn:vqk:t1:function:f1:1:x. check input parameters"},
      {&plain,
       "zd:100%:vqk:t1:function:f1:1:x",
       "",
       {},
       4104,
       "invalid URN: zd:100%:vqk:t1:function:f1:1:x. check input parameters"},
      {&none, "zd:cn:vqk:t1:function:f1", "", {}, 122008, "tenantInfo does not exist"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.reference + " / " + c.qualifier);
    auto got = ParseFunctionInfo(*c.ctx, c.reference, c.qualifier);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), c.code);
      EXPECT_EQ(got.error().Text(), c.message);
    }
  }
  // The URN check without the tenant.
  EXPECT_EQ(*CheckAndGetVerOrAlias("zd:cn:x:other:function:f1:prod", ""),
            (FunctionRef{"f1", "", "prod"}));
  // An "@" in first place does not split, as the tenant would be empty.
  EXPECT_EQ((ParseTenantInfo("@p")), (std::pair<std::string, std::string>{"", "@p"}));
  // The first "@" splits, so later ones stay in the product.
  EXPECT_EQ((ParseTenantInfo("t@p@q")), (std::pair<std::string, std::string>{"p@q", "t"}));
}

}  // namespace
}  // namespace taskweave::function_repository::service
