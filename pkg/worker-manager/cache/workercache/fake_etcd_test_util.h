// An in-memory stand-in of the etcd calls the worker cache makes, for tests: puts and deletes
// land in a map, every call can be made to fail, and calls are counted.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "pkg/common/etcd3/client.h"

namespace taskweave::worker_manager::cache::workercache {

// The overridden methods are const, so the map, its mutex and the counters are mutable. The mutex
// guards kv, since a write may come from another thread than the test's own.
class MemEtcd : public common::etcd3::EtcdClientInterface {
 public:
  Result<common::etcd3::RangeResponse> GetResponse(
      const common::etcd3::EtcdCtxInfo&, std::string_view key,
      std::initializer_list<common::etcd3::OpOption> opts = {}) const override {
    if (fail) return Fail("etcd is down");
    // The kind of option is not looked at: passing one or more makes this a prefix read, and
    // passing none an exact match.
    const bool prefix = opts.size() > 0;
    std::lock_guard lock(mu);
    common::etcd3::RangeResponse r;
    for (const auto& [k, v] : kv) {
      if (prefix ? k.starts_with(key) : k == key) r.kvs.push_back({k, v, 0, 0, 0, 0});
    }
    return r;
  }
  Status Put(const common::etcd3::EtcdCtxInfo&, std::string_view key, std::string_view value,
             std::initializer_list<common::etcd3::OpOption> = {}) const override {
    // Counted before the fail check, so refused attempts count too and a test can see retries.
    ++puts;
    if (fail) return Fail("etcd is down");
    std::lock_guard lock(mu);
    kv[std::string(key)] = std::string(value);
    return Ok();
  }
  Status Delete(const common::etcd3::EtcdCtxInfo&, std::string_view key,
                std::initializer_list<common::etcd3::OpOption> = {}) const override {
    ++deletes;
    if (fail) return Fail("etcd is down");
    std::lock_guard lock(mu);
    kv.erase(std::string(key));
    return Ok();
  }
  bool Has(const std::string& key) const {
    std::lock_guard lock(mu);
    return kv.contains(key);
  }
  // An absent key and a key holding an empty string both give an empty string; Has tells them
  // apart.
  std::string Value(const std::string& key) const {
    std::lock_guard lock(mu);
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  }

  mutable std::mutex mu;
  mutable std::map<std::string, std::string> kv;
  mutable std::atomic<int> puts{0};
  mutable std::atomic<int> deletes{0};
  // Atomic and read without the mutex, so a test can switch failures on or off while writes are
  // running.
  std::atomic<bool> fail{false};
};

}  // namespace taskweave::worker_manager::cache::workercache
