// The reply envelope of the framed link and the records that travel in it.
//
// A reply body is {"Err":null|"text","Code":n,"Response":<JSON or null>}. On receipt "Err"
// becomes an error with that text and "Response" stays the raw JSON of the member, which the
// caller decodes into its own record (RuntimeRSP for a runtime start).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::tcpmsg {

// A handler result with this code sends no reply.
inline constexpr int kCodeNoReply = -1;
inline constexpr int kTmpDiskExceedCode = 4015;
inline constexpr int kRuntimeExitedCode = 4016;
inline constexpr int kMountVolumeFailedCode = 4017;
inline constexpr int kRuntimeMemoryExceedCode = 4018;
inline constexpr int kRuntimeManagerExitedCode = 161906;

// Result of a request. Test Err first: a write failure and "read response timeout" carry
// Code 0, like a success.
struct ResponseMessage {
  std::optional<Error> Err;
  int Code = 0;
  jsoncodec::RawMessage Response;  // empty: no value (null on the wire)
};

// The reply body of an envelope; fails when Response is not valid JSON.
Result<std::string> EncodeResponse(const ResponseMessage& response);
// Reads a reply body. On failure the error goes into Err, with Code and Response as far as
// they were read.
ResponseMessage DecodeResponse(std::string_view body);

// Code -> message of the failures the worker reports for runtimes; read-only.
const std::map<int, std::string>& ErrCodeMessages();

// The reply record of a runtime start.
struct RuntimeRSP {
  std::int32_t Port = 0;
  std::int32_t GRPCPort = 0;
  std::string RuntimeID;
};
TW_JSON_RECORD(RuntimeRSP, Field("Port", &RuntimeRSP::Port, kOmitEmpty),
               Field("GRPCPort", &RuntimeRSP::GRPCPort, kOmitEmpty),
               Field("RuntimeID", &RuntimeRSP::RuntimeID, kOmitEmpty))

}  // namespace taskweave::common::tcpmsg
