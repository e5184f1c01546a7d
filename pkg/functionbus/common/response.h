// Response: the value a bus future carries (the outcome of a request answered later than it
// was accepted). A plain value; futures hand it out as a shared immutable record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::functionbus::common {

struct Response {
  std::int32_t Code = 0;  // ErrorCode; 0 is success
  std::string Message;
  std::string Result;
  std::string StateID;
  std::string State;
  std::string Log;

  friend bool operator==(const Response&, const Response&) = default;
};
TW_JSON_RECORD(Response, Field("code", &Response::Code), Field("message", &Response::Message),
               Field("result", &Response::Result), Field("stateID", &Response::StateID),
               Field("state", &Response::State), Field("log", &Response::Log))

using ResponsePtr = std::shared_ptr<const Response>;

}  // namespace taskweave::functionbus::common
