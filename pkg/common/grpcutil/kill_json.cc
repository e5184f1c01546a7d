/*
 * Converts kill requests and replies between their protobuf messages and JSON. Each conversion
 * passes through a plain record in wire, whose field table drives both Marshal and UnmarshalInto,
 * so a key is named in one place for both directions. DecodeKillBody builds on the request decoder
 * and falls back to binary protobuf when JSON fails.
 */
#include "pkg/common/grpcutil/kill_json.h"

#include <cstdint>

#include "core_service.pb.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::common::grpcutil {

namespace wire {

// Mirrors of the two messages with their JSON fields; the names are those that decode errors
// print ("Go struct field KillRequest.signal").
struct KillRequest {
  std::string instanceID;
  std::int32_t signal = 0;
  jsoncodec::Bytes payload;
};
TW_JSON_RECORD(KillRequest, Field("instanceID", &KillRequest::instanceID, kOmitEmpty),
               Field("signal", &KillRequest::signal, kOmitEmpty),
               Field("payload", &KillRequest::payload, kOmitEmpty))

struct KillResponse {
  std::int32_t code = 0;
  std::string message;
};
TW_JSON_RECORD(KillResponse, Field("code", &KillResponse::code, kOmitEmpty, "common.ErrorCode"),
               Field("message", &KillResponse::message, kOmitEmpty))

}  // namespace wire

namespace jc = taskweave::common::jsoncodec;

std::string EncodeKillRequestJson(const ::core_service::KillRequest& req) {
  wire::KillRequest w;
  w.instanceID = req.instanceid();
  w.signal = req.signal();
  w.payload.assign(req.payload().begin(), req.payload().end());
  return jc::Marshal(w);
}

Status DecodeKillRequestJson(std::string_view text, ::core_service::KillRequest& req) {
  wire::KillRequest w;
  // The record starts from the caller's values, so a key that is absent or null keeps what req
  // already held instead of resetting it.
  w.instanceID = req.instanceid();
  w.signal = req.signal();
  w.payload.assign(req.payload().begin(), req.payload().end());
  // Returning before the setters leaves req untouched when decoding fails.
  if (auto st = jc::UnmarshalInto(text, w); !st) {
    return st;
  }
  req.set_instanceid(std::move(w.instanceID));
  req.set_signal(w.signal);
  req.set_payload(std::string(w.payload.begin(), w.payload.end()));
  return Ok();
}

std::string EncodeKillResponseJson(const ::core_service::KillResponse& rsp) {
  wire::KillResponse w;
  w.code = rsp.code();
  w.message = rsp.message();
  return jc::Marshal(w);
}

Status DecodeKillResponseJson(std::string_view text, ::core_service::KillResponse& rsp) {
  wire::KillResponse w;
  w.code = rsp.code();
  w.message = rsp.message();
  if (auto st = jc::UnmarshalInto(text, w); !st) {
    return st;
  }
  // The cast is unchecked, so a number without an enumerator, such as 4242, is carried through as
  // it is.
  rsp.set_code(static_cast<::common::ErrorCode>(w.code));
  rsp.set_message(std::move(w.message));
  return Ok();
}

Result<BodyForm> DecodeKillBody(std::string_view body, ::core_service::KillRequest& req) {
  ::core_service::KillRequest fromJson;
  // A fresh message is the target because the JSON decoder merges: decoding straight into req
  // would let its old fields survive a body like "{}".
  if (DecodeKillRequestJson(body, fromJson)) {
    req = std::move(fromJson);
    return BodyForm::kJson;
  }
  req.Clear();
  if (req.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return BodyForm::kProto;
  }
  // A failed parse can leave the fields read before the error, so they are dropped and the caller
  // gets an empty request.
  req.Clear();
  return Fail("proto: cannot parse invalid wire-format data");
}

}  // namespace taskweave::common::grpcutil
