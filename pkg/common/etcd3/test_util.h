// Helpers shared by the etcd3 tests.
#pragma once

#include <chrono>
#include <string>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/watch.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::common::etcd3::testing {

// A fresh call context with a 5-second deadline.
inline EtcdCtxInfo Call() {
  return CreateEtcdCtxInfo(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

inline Result<EtcdClient> Connect(const std::string& endpoint) {
  EtcdConfig cfg;
  cfg.Servers = {endpoint};
  EtcdOptions opts;
  opts.dialTimeout = std::chrono::seconds(5);
  return NewEtcdWatcher(cfg, opts);
}

inline std::optional<Event> NextEvent(const EtcdWatchChan::Queue& q) {
  return q.PopFor(std::chrono::seconds(5));
}

}  // namespace taskweave::common::etcd3::testing
