// The pieces both admin clients build requests from: multipart form parts and the send loop
// that attempts GET, HEAD and PUT up to three times on transport failures. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/httpclient/httpclient.h"

namespace taskweave::common::adminhttputil {

// A random boundary of 32 hexadecimal characters.
std::string NewFormBoundary();
// One form field with its boundary line.
std::string FormField(std::string_view boundary, std::string_view name, std::string_view value);
// The head of the "file" part (the content follows it).
std::string FormFileHead(std::string_view boundary, std::string_view fileName);
// The closing boundary.
std::string FormEnd(std::string_view boundary);

// Sends and applies the reply rule; GET, HEAD and PUT are attempted up to 3 times on transport
// failures when the body can be sent again.
Result<SuccessResponse> SendWithAttempts(httpclient::HTTPClient& client, std::string_view method,
                                         const std::string& url,
                                         const std::vector<httpclient::Option>& options,
                                         bool replayable = true);

}  // namespace taskweave::common::adminhttputil
