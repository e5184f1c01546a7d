/*
 * Maps message kinds to their names and converts the start and stop body to and from JSON, using
 * the field list declared with the record.
 */
#include "pkg/worker/rtmgr/messages.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::worker::rtmgr {

TW_JSON_DEFINE(RequestBody)

std::string_view MessageTypeName(MessageType kind) {
  switch (kind) {
    case MsgRelayedEvent:
      return "MsgRelayedEvent";
    case MsgEventToWorker:
      return "MsgEventToWorker";
    case MsgQueryException:
      return "MsgQueryException";
    case MsgGracefulExit:
      return "MsgGracefulExit";
    case MsgManagerExit:
      return "MsgManagerExit";
    case MsgPauseRuntime:
      return "MsgPauseRuntime";
    case MsgRecoverRuntime:
      return "MsgRecoverRuntime";
    case MsgStartRuntime:
      return "MsgStartRuntime";
    case MsgStopRuntime:
      return "MsgStopRuntime";
    case MsgHealthCheck:
      return "MsgHealthCheck";
    case MsgGetMetrics:
      return "MsgGetMetrics";
    default:
      // A kind added to the constants needs its own case above, or it comes out as an empty name.
      return {};
  }
}

std::string MarshalRequestBody(const RequestBody& body) {
  std::string out;
  TwJsonWrite(out, body);
  return out;
}

Result<RequestBody> UnmarshalRequestBody(std::string_view text) {
  // Parsing can fail, unlike writing, so a caller has to check the Result before using the body.
  return common::jsoncodec::Unmarshal<RequestBody>(text);
}

}  // namespace taskweave::worker::rtmgr
