// The error values shared by the worker manager's caches, adaptors and placement. Each is made
// once; callers compare a returned error with them (Error's equality: text and code).
#pragma once

#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::utils {

const Error& ErrUnsupportedFunction();       // "unsupported function"
const Error& ErrFunctionMetadataNotFound();  // "function metadata not found"
const Error& ErrFunctionNameNotFound();      // "function name not found"
const Error& ErrReachMinInstanceNum();       // "reach min instance num error"
const Error& ErrWorkerNotExist();            // "worker not exist"
const Error& ErrInstanceNotExist();          // "instance not exist"
const Error& ErrFailedToCreateInstance();    // "failed to create instance"
const Error& ErrGroupMetadataNotFound();     // "group metadata not found"
const Error& ErrGroupAlreadyExist();         // "group already exist"
const Error& ErrGroupNotExist();             // "group not exist"
const Error& ErrGroupNotScheduled();         // "group not scheduled"
const Error& ErrResourceIsInsufficient();    // "resource is insufficient"

}  // namespace taskweave::worker_manager::utils
