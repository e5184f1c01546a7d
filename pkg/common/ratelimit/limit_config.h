// InvokeLimitConfig: the "invokeLimit" section of a module's configuration. Configuration
// records include this header; the limiter itself is in ratelimit.h.
#pragma once

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::common::ratelimit {

struct InvokeLimitConfig {
  bool Enable = false;
  int TokenBucketSize = 0;
  double Frequency = 0;
};
TW_JSON_RECORD(InvokeLimitConfig, Field("enable", &InvokeLimitConfig::Enable),
               Field("tokenBucketSize", &InvokeLimitConfig::TokenBucketSize),
               Field("frequency", &InvokeLimitConfig::Frequency))

}  // namespace taskweave::common::ratelimit
