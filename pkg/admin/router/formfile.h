// The upload layer of the create- and update-function routes, and the form of a request.
//
// FormFile reads a multipart request's body as it arrives (a route registered with
// HandleStream), as a chain of completions on the connection's loop and the pipe's consumer
// (no thread waits for the caller's bytes), and writes the first "file" part as a fresh
// multipart body into a pipe, asking for more of the body only once the pipe has taken what
// came; it registers that stream under a new id in the stream registry and puts the id on the
// request as "tempfile". The chain goes on once the form's fields are known, on its executor
// (Later); no thread waits for them. When the form's fields come before the file part and
// "X-File-Digest" declares its size, the chain goes on as soon as the part begins and the package
// passes through the pipe as it arrives (held to the declared size; a field after it fails the
// upload). Otherwise the form is read to its end first, the package's first 10 MiB in memory and
// the rest in a private directory removed when the upload
// ends. A request with "x-storage-type" "local" passes untouched. When the request is answered, a
// stream still registered (never taken by an upload) is ended and removed, so no reading outlives
// its request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::router {

inline constexpr std::string_view kTempFileKey = "tempfile";
inline constexpr std::size_t kFormMemoryBytes = 10u << 20;

// streams: the registry the streams go into; it outlives the layer and every request.
common::httpserver::Middleware FormFile(fileutil::StreamRegistry& streams);

// The fields of a request's form: those FormFile read, else parsed from the body (multipart
// without its files, or URL-encoded).
Result<std::vector<common::httpserver::MultipartField>> FormFields(
    const common::httpserver::Request& request);

// The fields of a URL-encoded form ("a=1&b=%20"; '+' is a space).
Result<std::vector<common::httpserver::MultipartField>> ParseURLEncodedForm(std::string_view body);

// The size of the "file" part FormFile read, as decimal text (passed through: the declared
// size its reading holds it to); none when it read none.
std::optional<std::string> UploadedSize(const common::httpserver::Request& request);

// The failure of the reading of the request's package, if it failed: a part whose size differs from
// the declared one is 130400 "file size does not match X-File-Digest", any other 130500.
std::optional<Error> UploadFailure(const common::httpserver::Request& request);
// As UploadFailure, asked later: the function keeps what it needs, not the request.
std::function<std::optional<Error>()> UploadFailureLater(
    const common::httpserver::Request& request);

// The number of streams ended because their request ended without taking them.
std::uint64_t DroppedStreams();
// The uploads begun and not yet ended: their reading or their request still under way.
std::size_t LiveUploads();

}  // namespace taskweave::admin::router
