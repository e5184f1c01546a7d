// Decoding and checking of the start and stop bodies (the worker's RequestBody as JSON).
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/runtime-manager/runtime/request.h"
#include "pkg/worker/rtmgr/messages.h"

namespace taskweave::runtime_manager::process {

// The decoded body; logs "failed to check request msg, %s." on a decoding error.
Result<worker::rtmgr::RequestBody> GetRequestBody(std::string_view body);
// Decodes and checks: logs the request (configuration without its secrets at debug level) and
// refuses an empty runtime ID ("runtimeID is null").
Result<worker::rtmgr::RequestBody> CheckMsg(std::string_view body);
// The fields the builders, logs and collectors read.
runtime::StartRequest ToStartRequest(const worker::rtmgr::RequestBody& body);
// The configuration as "%+v" shows it, with the TLS bytes and user environment values left out.
std::string RedactedConfig(const worker::config::Configuration* conf);

}  // namespace taskweave::runtime_manager::process
