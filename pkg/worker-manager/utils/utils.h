// Small shared helpers of the worker manager: the worker namespace latch, the key builders and
// parsers of node and worker-agent records, the two forms of a function version, a secure
// random index, and two checks of request values. All are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/types/resource_group.h"

namespace taskweave::worker_manager::utils {

// The namespace of worker pods, pool Deployments and node records: taken from the published
// configuration at the first call that finds it non-empty, and never changed after that.
class NamespaceLatch {
 public:
  // source yields the currently published namespace.
  explicit NamespaceLatch(std::function<std::string()> source);
  std::string Get();

 private:
  std::function<std::string()> source_;
  std::mutex mu_;
  std::atomic<bool> latched_{false};
  std::string value_;  // written once, before latched_ is set
};

// The process's latch over the published configuration.
std::string FunctionNameSpace();

// "/zd/node/business/vqk/tenant/0/node/<namespace>/<node name>".
std::string GenerateNodeETCDKey(std::string_view nodeName);
std::string GenerateNodeETCDKey(std::string_view nodeName, std::string_view ns);

// "$latest" -> "l.s.t"; a decimal integer -> at least five digits ("%05d"); else unchanged.
std::string VersionConv(std::string_view version);
// "l.s.t" -> "$latest"; else without its leading "0" characters.
std::string VersionRestore(std::string_view text);

// The last segment of a key of exactly 9 "/"-segments (the worker-agent key), else "".
std::string GetWorkerIDByEtcdKey(std::string_view key);

// A uniform index in [0, n) from the secure random source (n >= 1); 0 (logged) when the source
// fails. random fills the bytes (for tests); empty: RAND_bytes.
using RandomSource = std::function<bool(unsigned char* buf, int len)>;
int GetRandomIndex(int n, const RandomSource& random = nullptr);

// The empty text gives no map; else a JSON object of integers.
Result<std::optional<std::map<std::string, std::int64_t>>> StringToMap(std::string_view text);

// The deploy option is "default", "spread" or "gather" and no two stacks share an ID.
bool ValidateResourceGroup(const common::types::ResourceGroup& group);

}  // namespace taskweave::worker_manager::utils
