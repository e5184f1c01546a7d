#include "test/support/repostore/repostore.h"

#include <gtest/gtest.h>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/engine/etcd/etcd.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::test::support::repostore {

Result<server::TenantInfo> FixedContext::GetTenantInfo() const {
  if (!tenant_) return Fail(function_repository::errmsg::TenantInfoNotExist().AsError());
  return *tenant_;
}

common::etcd3::EtcdClient SharedClient() {
  static const auto* const client = [] {
    common::etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd::SharedEtcd().Endpoint()};
    common::etcd3::EtcdOptions opts;
    opts.dialTimeout = std::chrono::seconds(5);
    auto c = common::etcd3::NewEtcdWatcher(cfg, opts);
    if (!c) {
      ADD_FAILURE() << "cannot connect to the test etcd: " << c.error().Text();
      std::abort();
    }
    return new common::etcd3::EtcdClient(*c);
  }();
  return *client;
}

TestStore NewTestStore(function_repository::storage::engine::Config cfg) {
  std::string prefix = etcd::TestPrefix();
  prefix.pop_back();
  TestStore s;
  s.root = "/repo" + prefix;
  s.kv = std::make_shared<storage::GeneratedKV>(
      function_repository::storage::engine::etcd::NewEngine(SharedClient(), cfg), s.root);
  return s;
}

common::etcd3::EtcdCtxInfo Call() {
  return common::etcd3::EtcdCtxInfo{common::etcd3::Context::WithTimeout(
      common::etcd3::Context::Background(), std::chrono::seconds(5))};
}

}  // namespace taskweave::test::support::repostore
