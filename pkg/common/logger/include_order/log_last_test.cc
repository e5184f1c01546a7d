// Records first, then the logger's headers.
// clang-format off
#include "pkg/common/types/types.h"
#include "pkg/common/metadata/metadata.h"
#include "pkg/common/logger/logservice/logservice.h"
#include "pkg/common/logger/field.h"
#include "pkg/common/logger/log.h"
// clang-format on
#include "pkg/common/logger/include_order/check.h"

namespace taskweave::common::logger::include_order {
namespace {

TEST(IncludeOrderTest, LoggerHeadersLast) {
  ExpectJsonKeys<logservice::BrinDovaService>("logGroupId", "logStreamId");
  EXPECT_EQ(String("k", "v").text, "v");
}

}  // namespace
}  // namespace taskweave::common::logger::include_order
