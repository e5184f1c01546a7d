// The message kinds between the worker and the runtime manager, and the body of the start and
// stop requests. Plain values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tcpmsg/message.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::rtmgr {

using MessageType = common::tcpmsg::MessageType;

inline constexpr MessageType MsgRelayedEvent = 2;    // runtime manager -> worker, no reply
inline constexpr MessageType MsgEventToWorker = 3;   // relayed to the worker as kind 2
inline constexpr MessageType MsgQueryException = 5;  // body: the runtime ID's text
inline constexpr MessageType MsgGracefulExit = 6;    // worker exiting, no reply
inline constexpr MessageType MsgManagerExit = 7;     // runtime manager exiting, no reply
inline constexpr MessageType MsgPauseRuntime = 8;
inline constexpr MessageType MsgRecoverRuntime = 9;
inline constexpr MessageType MsgStartRuntime = 10;  // body: RequestBody with Conf
inline constexpr MessageType MsgStopRuntime = 11;   // body: RequestBody, Conf null
inline constexpr MessageType MsgHealthCheck = 12;
inline constexpr MessageType MsgGetMetrics = 13;

// The name of a kind ("MsgStartRuntime"), or "" for a kind outside the table.
std::string_view MessageTypeName(MessageType kind);

// Start (kind 10) and stop (kind 11) body; every key is always written.
struct RequestBody {
  std::shared_ptr<config::Configuration> Conf;  // null in a stop
  std::string Version;                          // runtime.language in a start
  std::string RuntimeID;
  std::string TraceID;
  std::string JobID;  // job ID of a kill, in a stop
};
TW_JSON_RECORD(RequestBody, Field("Conf", &RequestBody::Conf),
               Field("Version", &RequestBody::Version), Field("RuntimeID", &RequestBody::RuntimeID),
               Field("TraceID", &RequestBody::TraceID), Field("JobID", &RequestBody::JobID))
TW_JSON_EXTERN(RequestBody)

std::string MarshalRequestBody(const RequestBody& body);
Result<RequestBody> UnmarshalRequestBody(std::string_view text);

}  // namespace taskweave::worker::rtmgr
