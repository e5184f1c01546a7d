/*
 * Runs WorkerRecords against the shared etcd server and checks three views of the outcome: the raw
 * keys left in etcd, the addresses held by a WorkerAgentView, and the events that view reports.
 * The fixture acts as node-1, records pauses instead of sleeping, and empties the worker-agent
 * prefix before and after a test. Tests register through WorkerRecords, or write records straight
 * to etcd where a registration would disturb the setup, then compare the whole stored map.
 */
#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/common/etcd3/types.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"
#include "pkg/scheduler/common/noheartbeat.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler::etcdmanager {
namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace fb = taskweave::functionbus;
namespace support = taskweave::test::support::etcd;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

// The context is built without servers and gets the shared endpoint through its main configuration
// afterwards, so it is handed out only once etcd can be reached through it.
std::unique_ptr<fb::common::BusContext> MakeContext(const std::string& nodeID) {
  fb::common::BusContextOptions opts;
  opts.env = fb::common::Environment{"127.0.0.1", "127.0.0.1", "node", nodeID};
  opts.etcdOptions.dialTimeout = 2s;
  auto ctx = std::make_unique<fb::common::BusContext>(std::move(opts));
  etcd3::EtcdConfig cfg;
  cfg.Servers = {support::SharedEtcd().Endpoint()};
  ctx->MainConfig().EtcdConfig = cfg;
  return ctx;
}

// NodeName stays "n1" whatever node is passed. Stored keys end in NodeName-Port, here "n1-22" for
// port 22, so a test that wants another node's key must change NodeName as well.
InnerWorkerData Agent(const std::string& id, const std::string& port,
                      const std::string& node = "node-1") {
  InnerWorkerData d;
  d.IP = "127.0.0.1";
  d.Port = port;
  d.NodeIP = "127.0.0.1";
  d.NodeName = "n1";
  d.NodeID = node;
  d.WorkerAgentID = id;
  d.AllocatableCPU = 4000;
  d.AllocatableMemory = 8192;
  return d;
}

class WorkerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext("node-1");
    view_ = std::make_unique<WorkerAgentView>(*ctx_);
    WorkerRecordsOptions o;
    // Pauses are noted rather than waited for, which lets a test assert their number and length
    // without taking the time.
    o.sleep = [this](std::chrono::nanoseconds d) { pauses_.push_back(d); };
    records_ = std::make_unique<WorkerRecords>(*view_, o);
    // Events are kept as "<event> <agent ID>". The lock covers a callback arriving on another
    // thread, and tests take it too before reading events_.
    view_->RegisterWorkerCallBack([this](std::string_view ev, const InnerWorkerData& d) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(std::string(ev) + " " + d.WorkerAgentID);
    });
    // The server is shared, so records of an earlier test could still be there; the exact size
    // checks below need an empty prefix.
    Clear();
  }
  void TearDown() override { Clear(); }
  void Clear() {
    auto c = fb::utils::GetEtcdClient(*ctx_);
    ASSERT_TRUE(c);
    (void)c->Delete(
        etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)},
        "/zd/workeragent", {etcd3::WithPrefix()});
  }
  // Raw values under the worker-agent prefix, by key.
  std::map<std::string, std::string> Stored() {
    auto r = fb::utils::GetKVFromEtcd("/zd/workeragent", {etcd3::WithPrefix()}, *ctx_);
    // EXPECT, since gtest's ASSERT macros need a function returning void. A failed read gives an
    // empty map, but the test is already marked as failed.
    EXPECT_TRUE(r);
    std::map<std::string, std::string> out;
    if (r) {
      for (auto& kv : r->kvs) out[kv.key] = kv.value;
    }
    return out;
  }
  // Goes around WorkerRecords: no earlier record of the node is cleared first. Key and JSON come
  // from the shared helpers, so the record can be looked up like a registered one.
  void PutRaw(const InnerWorkerData& d) {
    ASSERT_TRUE(fb::utils::PutValueToEtcd(fb::utils::CreateWorkerDataKey(d),
                                          taskweave::common::jsoncodec::Marshal(d), *ctx_));
  }

  // Members are destroyed in reverse order: records_ goes before the view it was built on, and the
  // view before its context.
  std::unique_ptr<fb::common::BusContext> ctx_;
  std::unique_ptr<WorkerAgentView> view_;
  std::unique_ptr<WorkerRecords> records_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

// A node keeps one record. The same agent on the same port rewrites n1-22, while wa-2 on port 23
// has a different key, so n1-22 must be removed explicitly for the size to stay 1.
TEST_F(WorkerRecordsTest, ReRegistrationAndASecondAgentLeaveOneRecord) {
  ASSERT_TRUE(records_->RegisterWorkerData(Agent("wa-1", "22")));
  ASSERT_TRUE(records_->RegisterWorkerData(Agent("wa-1", "22")));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "/zd/workeragent/business/vqk/tenant/0/defaultaz/n1-22");
  EXPECT_EQ(view_->GetAllLocalWorkerAddresses().size(), 1u);

  ASSERT_TRUE(records_->RegisterWorkerData(Agent("wa-2", "23")));
  stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "/zd/workeragent/business/vqk/tenant/0/defaultaz/n1-23");
  auto all = view_->GetAllLocalWorkerAddresses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "wa-2");
  // No pause means that no registration needed a second try.
  EXPECT_TRUE(pauses_.empty());
  std::lock_guard lock(eventsMu_);
  // The repeated registration is reported again although nothing changed, and the replacement of
  // wa-1 by wa-2 raises no deletion event.
  EXPECT_EQ(events_, (std::vector<std::string>{"WorkerAgent-Upd wa-1", "WorkerAgent-Upd wa-1",
                                               "WorkerAgent-Upd wa-2"}));
}

TEST_F(WorkerRecordsTest, UnknownIDFailsThreeTimes) {
  LogCapture capture;
  auto st = records_->UnregisterWorkerData("nobody");
  ASSERT_FALSE(st);
  const std::string text =
      "failed to get workerDataKey from etcd, error: can't get valid workerDataKey by "
      "workerAgentID: nobody";
  EXPECT_EQ(st.error().Text(), text);
  // Three pauses for three tries: one follows the last failure too.
  EXPECT_EQ(pauses_, std::vector<std::chrono::nanoseconds>(3, 100ms));
  // Tries are numbered from 0 in the log, so the lines read 0, 1 and 2, once each.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture.Count("failed to delete worker data from etcd and workerAgentView for " +
                            std::to_string(i) + " times, err: " + text),
              1);
  }
}

TEST_F(WorkerRecordsTest, UnregistrationRemovesExactlyItsKey) {
  // Another node's agent with the same port, and an agent of this node whose port 220 begins
  // with 22. Written raw: a registration would clear the node's earlier records.
  auto other = Agent("other", "22", "node-2");
  other.NodeName = "n2";
  PutRaw(other);
  PutRaw(Agent("wa-220", "220"));
  PutRaw(Agent("wa-22", "22"));

  EXPECT_FALSE(records_->UnRegister("other"));  // never found from this node
  // "n1-22" is also the beginning of "n1-220", so a deletion by prefix would take both records. Of
  // the three written, n1-220 and n2-22 must be left.
  ASSERT_TRUE(records_->UnregisterWorkerData("wa-22"));
  auto stored = Stored();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count("/zd/workeragent/business/vqk/tenant/0/defaultaz/n1-220"), 1u);
  EXPECT_EQ(stored.count("/zd/workeragent/business/vqk/tenant/0/defaultaz/n2-22"), 1u);
  std::lock_guard lock(eventsMu_);
  EXPECT_EQ(events_.back(), "WorkerAgent-Del wa-22");
}

TEST_F(WorkerRecordsTest, EmptyCustomMapIsAnObjectAndAbsentIsNull) {
  auto withEmpty = Agent("wa-1", "22");
  // emplace() makes the optional hold an empty map, which is not the same as holding none: the
  // first is written as {}, the second as null.
  withEmpty.AllocatableCustomResource.emplace();
  ASSERT_TRUE(records_->Register(withEmpty));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The full text is compared, which also fixes the field order and shows that an unset p2pPort is
  // written as an empty string.
  EXPECT_EQ(stored.begin()->second,
            R"({"ip":"127.0.0.1","port":"22","nodeIP":"127.0.0.1","p2pPort":"","nodeName":"n1",)"
            R"("nodeID":"node-1","workerAgentID":"wa-1","allocatableCPU":4000,)"
            R"("allocatableMemory":8192,"allocatableCustomResource":{}})");
  ASSERT_TRUE(records_->Register(Agent("wa-1", "22")));
  stored = Stored();
  EXPECT_NE(stored.begin()->second.find(R"("allocatableCustomResource":null)"), std::string::npos);
}

TEST_F(WorkerRecordsTest, RegistrationAfterClearingSurvives) {
  // Each registration clears the node's records (the same key) before it writes; the write
  // must never be undone by one of those deletions.
  for (int i = 0; i < 20; ++i) {
    // i % 2 alternates wa-0 and wa-1 on one port, so every round writes the key n1-22 that it has
    // just cleared.
    ASSERT_TRUE(records_->RegisterWorkerData(Agent("wa-" + std::to_string(i % 2), "22")));
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u) << i;
  }
}

TEST_F(WorkerRecordsTest, NoHeartbeatUnregistersTheViewsAgent) {
  LogCapture capture;
  // The view knows no agent yet, so the handler finds an empty ID and logs it. After the
  // registration, the same call finds wa-1 and removes it from both etcd and the view.
  scheduler::common::HandleNoHeartbeat(*records_);
  EXPECT_EQ(capture.Count("failed to get valid workerAgentID, error: workerAgentID is empty"), 1);
  ASSERT_TRUE(records_->RegisterWorkerData(Agent("wa-1", "22")));
  scheduler::common::HandleNoHeartbeat(*records_);
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(view_->GetAllLocalWorkerAddresses().empty());
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::etcdmanager
