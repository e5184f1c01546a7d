// Test fixtures of the function repository's metadata store: the process's parts, a request
// context with a fixed tenant, and a store over the shared test etcd under a root of the running
// test's own, with bounds short enough for tests that wait for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/etcd3/client.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/engine/engine.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::test::support::repostore {

namespace server = ::taskweave::function_repository::server;
namespace storage = ::taskweave::function_repository::storage;

// The parts the tests install process-wide, read at each call: the configuration of
// config::SetConfig, the store of storage::InstallStorage, the package store of
// pkgstore::Install. It lives as long as the process.
const server::Parts& ProcessParts();

// A request context whose tenant is fixed (or absent), whose cancellation context is the test's
// and whose parts are the process's.
class FixedContext : public server::Context {
 public:
  explicit FixedContext(std::optional<server::TenantInfo> tenant = std::nullopt,
                        common::etcd3::Context ctx = common::etcd3::Context::Background())
      : tenant_(std::move(tenant)), ctx_(std::move(ctx)) {}

  common::etcd3::Context Ctx() const override { return ctx_; }
  server::RouterCtx* RouterContext() const override { return nullptr; }
  void InitResourceInfo(server::ResourceInfo info) override { resource_ = std::move(info); }
  void InitTenantInfo(server::TenantInfo info) override { tenant_ = std::move(info); }
  server::ResourceInfo GetResourceInfo() const override { return resource_; }
  Result<server::TenantInfo> GetTenantInfo() const override;
  const server::Parts& Repo() const override { return ProcessParts(); }

 private:
  std::optional<server::TenantInfo> tenant_;
  server::ResourceInfo resource_;
  common::etcd3::Context ctx_;
};

// A client of the shared test etcd (started on first use).
common::etcd3::EtcdClient SharedClient();

// A store over the shared test etcd whose root is "/repo" + the test's own prefix (without its
// last "/"), so that tests never see each other's records.
struct TestStore {
  std::string root;
  std::shared_ptr<storage::GeneratedKV> kv;
};
TestStore NewTestStore(function_repository::storage::engine::Config cfg = {});

// A test whose records live under a store of its own, removed after the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestStore store_;
  const storage::GeneratedKV* kv_ = nullptr;
};

// A StoreTest whose store is also the process's store (the record logic reads that one), with
// a request of tenant_ and a helper that runs f in a transaction of its own and commits it.
class RecordTest : public StoreTest {
 protected:
  void SetUp() override;
  Status InTxn(const std::function<Status(storage::Txn&)>& f);

  server::TenantInfo tenant_{"b1", "t1", ""};
  FixedContext ctx_{tenant_};
};

// A fresh call context with a 5-second deadline, for reads outside the store.
common::etcd3::EtcdCtxInfo Call();

// The worker manager's in-place rewrite of a version's status record, as that peer makes it:
// the key "/repo/FunctionStatus/<business>/<tenant>//<function>/<version>/" (no metadata
// prefix, an empty product id); read it, decode it as a generic object, set "Status" and
// "InstanceNum", keep every other member, encode it with the members in key order and write it
// in one transaction guarded by the read's modification revision; a changed record or a failed
// step counts as an attempt, at most four. An absent record gives up at once ("not found").
// betweenReadAndWrite, when set, runs after each read (a test's second writer). Returns the
// number of attempts made.
struct StatusRewrite {
  std::string businessID;
  std::string tenantID;
  std::string functionName;  // the composite "0-<service>-<function>"
  std::string version;
  std::string status;
  std::int64_t instanceNum = 0;
  std::function<void(int attempt)> betweenReadAndWrite;
};
Result<int> RewriteStatusAsWorkerManager(const StatusRewrite& rewrite);

}  // namespace taskweave::test::support::repostore
