/*
 * Defines the shared error values, one accessor function per error, all generated by a single
 * macro.
 */
#include "pkg/worker-manager/utils/errors.h"

namespace taskweave::worker_manager::utils {

// The static is created on the first call, which C++ makes thread-safe, and is never deleted, so
// the returned reference stays valid until the process ends. A new error needs a line here and a
// declaration in the header.
#define TW_WM_ERROR(Name, text)              \
  const Error& Name() {                      \
    static const Error* e = new Error(text); \
    return *e;                               \
  }

TW_WM_ERROR(ErrUnsupportedFunction, "unsupported function")
TW_WM_ERROR(ErrFunctionMetadataNotFound, "function metadata not found")
TW_WM_ERROR(ErrFunctionNameNotFound, "function name not found")
TW_WM_ERROR(ErrReachMinInstanceNum, "reach min instance num error")
TW_WM_ERROR(ErrWorkerNotExist, "worker not exist")
TW_WM_ERROR(ErrInstanceNotExist, "instance not exist")
TW_WM_ERROR(ErrFailedToCreateInstance, "failed to create instance")
TW_WM_ERROR(ErrGroupMetadataNotFound, "group metadata not found")
TW_WM_ERROR(ErrGroupAlreadyExist, "group already exist")
TW_WM_ERROR(ErrGroupNotExist, "group not exist")
TW_WM_ERROR(ErrGroupNotScheduled, "group not scheduled")
TW_WM_ERROR(ErrResourceIsInsufficient, "resource is insufficient")

#undef TW_WM_ERROR

}  // namespace taskweave::worker_manager::utils
