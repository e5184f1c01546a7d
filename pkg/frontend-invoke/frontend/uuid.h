// Random version-4 UUIDs for request, message and trace ids from a per-thread generator
// (seeded once per thread from the kernel): no system call and no lock per id. These ids name
// requests; they are not secrets.
#pragma once

#include <string>

namespace taskweave::frontend_invoke::frontend {

// 36-character canonical text.
std::string NewUUID();
void AppendUUID(std::string& out);

}  // namespace taskweave::frontend_invoke::frontend
