// Random version-4 UUIDs for request, message and trace ids (common::utils::UniqueID: per-thread
// batches of the cryptographic generator, no system call and no shared lock per id).
#pragma once

#include <string>

namespace taskweave::frontend_invoke::frontend {

// 36-character canonical text.
std::string NewUUID();
void AppendUUID(std::string& out);

}  // namespace taskweave::frontend_invoke::frontend
