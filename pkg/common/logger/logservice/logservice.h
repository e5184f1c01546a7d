// The log-service block of a function: the log group and stream its logs go to. Carried in the
// function metadata record and in the worker load body.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::common::logger::logservice {

inline constexpr std::string_view kTwJsonPackage = "logservice";

struct BrinDovaService {
  std::string LogGroupID;
  std::string LogStreamID;

  friend bool operator==(const BrinDovaService&, const BrinDovaService&) = default;
};
TW_JSON_RECORD(BrinDovaService, Field("logGroupId", &BrinDovaService::LogGroupID),
               Field("logStreamId", &BrinDovaService::LogStreamID))
TW_JSON_EXTERN(BrinDovaService)

}  // namespace taskweave::common::logger::logservice
