// The field header alone first, then the records.
// clang-format off
#include "pkg/common/logger/field.h"
#include "pkg/common/metadata/metadata.h"
#include "pkg/common/types/types.h"
#include "pkg/common/logger/logservice/logservice.h"
// clang-format on
#include "pkg/common/logger/include_order/check.h"

namespace taskweave::common::logger::include_order {
namespace {

TEST(IncludeOrderTest, FieldHeaderFirst) {
  ExpectJsonKeys<logservice::BrinDovaService>("logGroupId", "logStreamId");
  EXPECT_EQ(Int("n", 3).integer, 3);
}

}  // namespace
}  // namespace taskweave::common::logger::include_order
