// The coded error: an error with a numeric code, and its JSON body {"code":N,"message":"..."}
// used as the error body of the system's HTTP answers. Values are immutable; safe everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::zderror {

// An error with a numeric code. Converts to a taskweave::Error carrying the same code and text.
class ZdError {
 public:
  ZdError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int Code() const { return code_; }
  const std::string& Error() const { return message_; }

  taskweave::Error AsError() const { return taskweave::Error(code_, message_); }
  operator taskweave::Error() const { return AsError(); }  // NOLINT: used as an ordinary error

  friend bool operator==(const ZdError&, const ZdError&) = default;

 private:
  int code_;
  std::string message_;
};

// The JSON error body; both members are always written.
struct BadResponse {
  int code = 0;
  std::string message;
};
TW_JSON_RECORD(BadResponse, Field("code", &BadResponse::code, kNone, "int"),
               Field("message", &BadResponse::message))

ZdError New(int code, std::string message);

// The code and the message of a coded error.
std::pair<int, std::string> ConvertError(const ZdError& err);

// The coded error inside an ordinary error, when it carries a code.
std::optional<ZdError> FromError(const taskweave::Error& err);

// The JSON text of the error's BadResponse.
std::string Marshal(const ZdError& err);

// Parses a BadResponse body; missing members give code 0 or an empty message. A body that is
// not such JSON gives the parser's error.
Result<ZdError> ConvertBadResponse(std::string_view body);

}  // namespace taskweave::common::zderror
