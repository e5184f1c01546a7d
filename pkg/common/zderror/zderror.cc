/*
 * Converts a coded error between the typed value, an ordinary taskweave::Error and the JSON body.
 * Both JSON directions go through BadResponse.
 */
#include "pkg/common/zderror/zderror.h"

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::common::zderror {

ZdError New(int code, std::string message) { return ZdError(code, std::move(message)); }

std::pair<int, std::string> ConvertError(const ZdError& err) { return {err.Code(), err.Error()}; }

std::optional<ZdError> FromError(const taskweave::Error& err) {
  // Tests whether a code is present, not its value, so an error carrying code 0 still converts.
  if (!err.Code()) return std::nullopt;
  return ZdError(*err.Code(), err.Text());
}

std::string Marshal(const ZdError& err) {
  return jsoncodec::Marshal(BadResponse{err.Code(), err.Error()});
}

Result<ZdError> ConvertBadResponse(std::string_view body) {
  auto resp = jsoncodec::Unmarshal<BadResponse>(body);
  if (!resp) return Fail(resp.error());
  return ZdError(resp->code, std::move(resp->message));
}

}  // namespace taskweave::common::zderror
