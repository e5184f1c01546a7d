// JSON forms of `core_service.KillRequest` and `core_service.KillResponse`, as the frontend's kill
// route reads and writes them: KillRequest {"instanceID", "signal", "payload" (base64)} and
// KillResponse {"code" (a number), "message"}, every key left out when its value is zero or empty
// (a KillResponse with code 0 and no message is "{}"). Reading follows the system's JSON rules:
// keys match without regard to case, unknown keys are ignored, null leaves a field unchanged.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace core_service {
class KillRequest;
class KillResponse;
}  // namespace core_service

namespace taskweave::common::grpcutil {

std::string EncodeKillRequestJson(const ::core_service::KillRequest& req);
Status DecodeKillRequestJson(std::string_view text, ::core_service::KillRequest& req);

std::string EncodeKillResponseJson(const ::core_service::KillResponse& rsp);
Status DecodeKillResponseJson(std::string_view text, ::core_service::KillResponse& rsp);

// The form a kill body came in; the reply is written in the same form.
enum class BodyForm { kJson, kProto };

// Decodes a kill body: first as JSON and, only when that fails, as binary protobuf (so an empty
// body is an empty protobuf request). When both fail the error is the protobuf decoder's text.
Result<BodyForm> DecodeKillBody(std::string_view body, ::core_service::KillRequest& req);

}  // namespace taskweave::common::grpcutil
