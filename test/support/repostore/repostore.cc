/*
 * Backs the repository tests with one etcd client per process and a separate key root per store.
 * NewTestStore builds a store on that client, StoreTest deletes the keys under its root
 * afterwards, and RecordTest also installs the store process-wide, where ProcessParts finds it for
 * FixedContext. RewriteStatusAsWorkerManager bypasses the store and edits a status record through
 * direct etcd calls.
 */
#include "test/support/repostore/repostore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/engine/etcd/etcd.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::test::support::repostore {

namespace {

class InstalledParts final : public server::Parts {
 public:
  const function_repository::config::Configs& Config() const override {
    return function_repository::config::GetConfig();
  }
  // Installed stores live as long as the process: the share owns nothing.
  std::shared_ptr<const storage::GeneratedKV> Store() const override {
    // Aliasing an empty shared_ptr leaves the use count at zero, so dropping copies never deletes
    // the store.
    return std::shared_ptr<const storage::GeneratedKV>(std::shared_ptr<void>(), storage::DB());
  }
  const function_repository::pkgstore::Components& Packages() const override {
    return function_repository::pkgstore::Current();
  }
};

}  // namespace

const server::Parts& ProcessParts() {
  static const InstalledParts parts;
  return parts;
}

Result<server::TenantInfo> FixedContext::GetTenantInfo() const {
  if (!tenant_) return Fail(function_repository::errmsg::TenantInfoNotExist().AsError());
  return *tenant_;
}

common::etcd3::EtcdClient SharedClient() {
  // Initialised once, even under concurrent first calls, and never deleted, so no destructor runs
  // at exit.
  static const auto* const client = [] {
    common::etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd::SharedEtcd().Endpoint()};
    common::etcd3::EtcdOptions opts;
    opts.dialTimeout = std::chrono::seconds(5);
    auto c = common::etcd3::NewEtcdWatcher(cfg, opts);
    if (!c) {
      ADD_FAILURE() << "cannot connect to the test etcd: " << c.error().Text();
      // ADD_FAILURE only records the failure; aborting here keeps *c from being read on an error.
      std::abort();
    }
    return new common::etcd3::EtcdClient(*c);
  }();
  return *client;
}

TestStore NewTestStore(function_repository::storage::engine::Config cfg) {
  std::string prefix = etcd::TestPrefix();
  // Drops the last slash because TearDown appends its own: a prefix "/x/" gives the root
  // "/repo/x".
  prefix.pop_back();
  TestStore s;
  s.root = "/repo" + prefix;
  s.kv = std::make_shared<storage::GeneratedKV>(
      function_repository::storage::engine::etcd::NewEngine(SharedClient(), cfg), s.root);
  return s;
}

void StoreTest::SetUp() {
  store_ = NewTestStore();
  kv_ = store_.kv.get();
}

// The added slash confines the prefix delete to this root: "/repo/x/" does not match keys under
// "/repo/x1/".
void StoreTest::TearDown() {
  (void)SharedClient().Delete(Call(), store_.root + "/", {common::etcd3::WithPrefix()});
}

void RecordTest::SetUp() {
  StoreTest::SetUp();
  // Must follow the base SetUp, which fills store_.
  storage::InstallStorage(store_.kv);
}

// An error from f returns before Commit, so this helper commits only when f succeeds.
Status RecordTest::InTxn(const std::function<Status(storage::Txn&)>& f) {
  storage::Txn txn = storage::NewTxn(*store_.kv, ctx_);
  if (auto st = f(txn); !st) return st;
  return txn.Commit();
}

common::etcd3::EtcdCtxInfo Call() {
  return common::etcd3::EtcdCtxInfo{common::etcd3::Context::WithTimeout(
      common::etcd3::Context::Background(), std::chrono::seconds(5))};
}

Result<int> RewriteStatusAsWorkerManager(const StatusRewrite& rw) {
  namespace etcd3 = common::etcd3;
  const std::string key = "/repo/FunctionStatus/" + rw.businessID + "/" + rw.tenantID + "//" +
                          rw.functionName + "/" + rw.version + "/";
  const auto cli = SharedClient();
  std::string last = "no attempt";
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto read = cli.GetResponse(Call(), key);
    if (!read) {
      last = read.error().Text();
      continue;
    }
    if (read->kvs.empty()) return Fail("not found: " + key);
    // With exceptions off, malformed JSON yields a discarded value, which the is_object check
    // catches along with arrays and scalars.
    nlohmann::json doc = nlohmann::json::parse(read->kvs[0].value, nullptr, false);
    if (!doc.is_object()) {
      last = "undecodable record";
      continue;
    }
    doc["Status"] = rw.status;
    doc["InstanceNum"] = rw.instanceNum;
    if (rw.betweenReadAndWrite) rw.betweenReadAndWrite(attempt);
    etcd3::TxnRequest req;
    // The put applies only while the key keeps the revision just read. If that was 7 and another
    // writer made it 9, the compare fails and the next attempt reads the new record.
    req.compares.push_back(
        etcd3::Compare::ModRevision(key, etcd3::Compare::Result::kEqual, read->kvs[0].modRevision));
    req.success.push_back(etcd3::Op::Put(key, doc.dump()));  // members in key order
    auto resp = cli.Txn(Call(), req);
    if (resp && resp->succeeded) return attempt;
    last = resp ? "record changed since the read" : resp.error().Text();
  }
  return Fail("status rewrite failed after 4 attempts: " + last);
}

}  // namespace taskweave::test::support::repostore
