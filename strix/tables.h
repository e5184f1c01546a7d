// The fixed protocol tables of the object storage client: the request headers that pass the
// header filter, the query parameters that are sub-resources of the canonicalized resource, the
// content types by file extension, and the package's fixed error values. Built once on first
// use and only read afterwards, so any task reads them without locking.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pkg/common/result/result.h"

namespace taskweave::strix {

// 23 lower-case header names.
const std::unordered_set<std::string_view>& allowedRequestHeaderNames();
// 40 lower-case sub-resource names, each marked true.
const std::unordered_map<std::string_view, bool>& allowedSubResourceNames();
// 376 extensions (without the dot; all lower case except "IVF") to media types.
const std::unordered_map<std::string_view, std::string_view>& contentTypeByExtension();

// The media type for a file or object name: the lower-cased text after its last "." (the whole
// name when it has no dot) looked up in the table.
std::optional<std::string_view> ContentTypeOfName(std::string_view name);

// The fixed errors of the routine pool and of the resumable transfer.
const Error& ErrTaskIsNil();            // "Task is nil"
const Error& ErrSubmitTaskTimeout();    // "Submit task timeout"
const Error& ErrRoutinePoolShutdown();  // "RoutinePool is shutdown"
const Error& ErrAbort();                // "AbortError"

}  // namespace taskweave::strix
