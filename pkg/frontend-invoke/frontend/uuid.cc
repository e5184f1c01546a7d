/*
 * Forwards to common::utils, which makes the id: one form returns it, the other appends to the
 * caller's string.
 */
#include "pkg/frontend-invoke/frontend/uuid.h"

#include "pkg/common/utils/utils.h"

namespace taskweave::frontend_invoke::frontend {

void AppendUUID(std::string& out) { common::utils::AppendUniqueID(out); }

std::string NewUUID() { return common::utils::UniqueID(); }

}  // namespace taskweave::frontend_invoke::frontend
