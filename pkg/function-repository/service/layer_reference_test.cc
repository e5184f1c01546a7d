/*
 * Runs ParseLayerInfo over a table of references, each paired with a request context and either
 * the expected result or an error code.
 */
#include "pkg/function-repository/service/layer_reference.h"

#include <gtest/gtest.h>

#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::service {
namespace {

using test::support::repostore::FixedContext;

TEST(LayerReference, NamesAndURNs) {
  const FixedContext plain(server::TenantInfo{"vqk", "t1", ""});
  const FixedContext product(server::TenantInfo{"vqk", "t1", "p1"});
  // Has no tenant information, so a well-formed URN fails with the context's own error, 122008,
  // and not as an invalid URN.
  const FixedContext none;
  struct Case {
    const FixedContext* ctx;
    std::string reference;
    LayerRef want;
    int code;  // 0: success
  };
  const Case cases[] = {
      {&plain, "layer1", {"layer1", 0}, 0},
      {&plain, "zd:cn:vqk:t1:layer:base:3", {"base", 3}, 0},
      {&product, "zd:cn:vqk:t1:layer:base:3", {"base", 3}, 0},
      // Another product of the same tenant passes: only the tenant id is compared.
      {&plain, "zd:cn:vqk:t1@p2:layer:base:12", {"base", 12}, 0},
      {&plain, "zd:cn:vqk:t2:layer:base:3", {}, 121036},
      {&plain, "zd:cn:other:t1:layer:base:3", {}, 121036},
      {&plain, "zd:cn:vqk:t1:layer:base:v3", {}, 121036},
      {&plain, "zd:cn:vqk:t1:layer:base", {"zd:cn:vqk:t1:layer:base", 0}, 0},
      {&none, "zd:cn:vqk:t1:layer:base:3", {}, 122008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = ParseLayerInfo(*c.ctx, c.reference);
    if (c.code == 0) {
      // Stops the test on failure, so the result below is not dereferenced when it holds an error.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), c.code);
      // Only this error's text is built by ParseLayerInfo; for the missing tenant just the code is
      // compared.
      if (c.code == 121036) {
        EXPECT_EQ(got.error().Text(), "urn " + c.reference + " is invalid");
      }
    }
  }
}

}  // namespace
}  // namespace taskweave::function_repository::service
