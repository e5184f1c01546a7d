// The tracing block of a function: credentials and project of the tracing service. Carried in
// the function metadata record and in the worker load body. The secret key never goes to a log
// in the clear: log LogString(), not the JSON form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::common::trace {

inline constexpr std::string_view kTwJsonPackage = "trace";

struct Service {
  std::string TracingAK;
  std::string TracingSK;
  std::string ProjectName;

  friend bool operator==(const Service&, const Service&) = default;
};
TW_JSON_RECORD(Service, Field("tracing_ak", &Service::TracingAK),
               Field("tracing_sk", &Service::TracingSK),
               Field("project_name", &Service::ProjectName))
TW_JSON_EXTERN(Service)

// A copy with the credentials masked, for log lines.
Service Redacted(const Service& s);
// The JSON form of Redacted(s).
std::string LogString(const Service& s);

}  // namespace taskweave::common::trace
