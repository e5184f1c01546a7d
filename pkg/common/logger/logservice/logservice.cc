// The compiled JSON codec of the log-service block.
#include "pkg/common/logger/logservice/logservice.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::common::logger::logservice {

TW_JSON_DEFINE(BrinDovaService)

}  // namespace taskweave::common::logger::logservice
