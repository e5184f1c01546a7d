// The logger's headers first, then records declared through the JSON record macro.
// clang-format off
#include "pkg/common/logger/log.h"
#include "pkg/common/logger/logservice/logservice.h"
#include "pkg/common/metadata/metadata.h"
#include "pkg/common/types/types.h"
// clang-format on
#include "pkg/common/logger/include_order/check.h"

namespace taskweave::common::logger::include_order {
namespace {

TEST(IncludeOrderTest, LoggerHeadersFirst) {
  ExpectJsonKeys<logservice::BrinDovaService>("logGroupId", "logStreamId");
  EXPECT_EQ(String("k", "v").key, "k");
}

}  // namespace
}  // namespace taskweave::common::logger::include_order
