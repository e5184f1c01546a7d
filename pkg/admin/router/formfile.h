// The upload layer of the create- and update-function routes, and the form of a request.
//
// FormFile parses a multipart request's form (a file part's bytes past 10 MiB go to a private
// directory of the request, removed when its stream ends), starts a task that writes the first
// "file" part as a fresh multipart body into a pipe, registers that stream under a new id in
// the stream registry and puts the id on the request as "tempfile". A request with
// "x-storage-type" "local" passes untouched. When the request is answered, a stream still
// registered (never taken by an upload) is ended and removed, so no task outlives its request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::router {

inline constexpr std::string_view kTempFileKey = "tempfile";
inline constexpr std::size_t kFormMemoryBytes = 10u << 20;

common::httpserver::Middleware FormFile();

// The fields of a request's form: those FormFile read, else parsed from the body (multipart
// without its files, or URL-encoded).
Result<std::vector<common::httpserver::MultipartField>> FormFields(
    const common::httpserver::Request& request);

// The size of the "file" part FormFile read, as decimal text; none when it read none.
std::optional<std::string> UploadedSize(const common::httpserver::Request& request);

// The number of streams ended because their request ended without taking them.
std::uint64_t DroppedStreams();

}  // namespace taskweave::admin::router
