// The runtime URN table: runtime ID -> parsed function URN of the function deployed into it.
// URNTable can be built on its own; FuncURNMgr() is the process-wide one. All calls are safe
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/result/result.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::worker::urn {

class URNTable {
 public:
  // Fails with "runtime ID %s exists" (the first URN stays) or the URN's parse error.
  Status AddRuntimeURN(const std::string& runtimeID, std::string_view urn);
  // The stored URN, or "not found runtime ID %s".
  Result<common::urnutils::BaseURN> GetRuntimeURN(const std::string& runtimeID) const;
  void DeleteRuntimeURN(const std::string& runtimeID);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, common::urnutils::BaseURN> urns_;
};

URNTable& FuncURNMgr();

}  // namespace taskweave::worker::urn
