/*
 * Keeps a mutex-guarded map from algorithm names to creation functions and builds engines from it.
 */
#include "zeb_adapt/gcrypto/gcrypto.h"

#include <map>
#include <mutex>

namespace taskweave::zeb_adapt::gcrypto {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, InitFunc, std::less<>> funcs;
};

Registry& GetRegistry() {
  // Never deleted, so it stays usable during static destruction.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool Register(std::string name, InitFunc init) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  return r.funcs.emplace(std::move(name), std::move(init)).second;
}

Result<std::unique_ptr<Engine>> New(std::string_view name) {
  InitFunc init;
  {
    Registry& r = GetRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.funcs.find(name);
    if (it == r.funcs.end()) return Fail("no such algorithm " + std::string(name));
    // Copied so that init runs without the lock and may itself use the registry.
    init = it->second;
  }
  return init();
}

}  // namespace taskweave::zeb_adapt::gcrypto
