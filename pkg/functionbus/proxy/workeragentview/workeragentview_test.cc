/*
 * Tests the worker agent view against a shared test etcd and small gRPC servers in the same
 * process. The fixture builds a context for node node-1, wipes the worker agent prefix before and
 * after each test, and keeps the view waiting on nothing else. Tests feed the view either
 * directly, through AddWorker and DeleteWorker, or by writing records into etcd that a lookup then
 * reads. They check the agent returned, the number of etcd reads, the log lines and the keys left
 * behind.
 */
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/common/etcd3/types.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::proxy::workeragentview {
namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace support = taskweave::test::support::etcd;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

// A gRPC server that answers nothing: enough for a dial to succeed.
struct Listener {
  Listener() {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port; gRPC writes the chosen number into port during
    // BuildAndStart, so Port() is usable once the constructor is done.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  // A deadline of now cancels pending calls instead of waiting for them, so an open call cannot
  // hold up the end of a test.
  ~Listener() { server->Shutdown(std::chrono::system_clock::now()); }
  std::string Port() const { return std::to_string(port); }
  // Declared before server and so destroyed after it: gRPC keeps only a pointer to the registered
  // service, which must outlive the server.
  schedule::UnimplementedWorkerAgentServiceServer service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Equal arguments give equal records, so a test can build the same record again to delete an agent
// or look up its key.
InnerWorkerData Agent(const std::string& id, const std::string& port,
                      const std::string& node = "node-1") {
  InnerWorkerData d;
  d.IP = "127.0.0.1";
  d.Port = port;
  d.NodeName = "n-" + id;
  d.NodeID = node;
  d.WorkerAgentID = id;
  return d;
}

class WorkerAgentViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::BusContextOptions opts;
    opts.env = common::Environment{"127.0.0.1", "127.0.0.1", "node", "node-1"};
    opts.etcdOptions.dialTimeout = 2s;
    ctx_ = std::make_unique<common::BusContext>(std::move(opts));
    etcd3::EtcdConfig cfg;
    cfg.Servers = {support::SharedEtcd().Endpoint()};
    ctx_->MainConfig().EtcdConfig = cfg;
    WorkerAgentViewOptions vo;
    vo.quickDialTimeout = 500ms;
    view_ = std::make_unique<WorkerAgentView>(*ctx_, vo);
    Clear();
  }
  void TearDown() override {
    // The view goes before the wipe, so that none of its own deletions is still running when the
    // next test writes its keys.
    view_.reset();  // waits for its deletions
    Clear();
  }
  // Removes the records of every node under the prefix, so tests that share this etcd must not run
  // at the same time. A failed ASSERT here returns from Clear only, not from the test.
  void Clear() {
    auto c = utils::GetEtcdClient(*ctx_);
    ASSERT_TRUE(c);
    (void)c->Delete(
        etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)},
        "/zd/workeragent", {etcd3::WithPrefix()});
  }
  void Put(const InnerWorkerData& d) {
    ASSERT_TRUE(utils::PutValueToEtcd(utils::CreateWorkerDataKey(d),
                                      taskweave::common::jsoncodec::Marshal(d), *ctx_));
  }
  // A lookup that gives no value counts as not stored, whatever the reason for it.
  bool Stored(const InnerWorkerData& d) {
    return static_cast<bool>(utils::GetValueFromEtcd(utils::CreateWorkerDataKey(d), *ctx_));
  }
  std::unique_ptr<common::BusContext> ctx_;
  std::unique_ptr<WorkerAgentView> view_;
};

TEST_F(WorkerAgentViewTest, OneKnownAgentIsServedFromMemory) {
  Listener l;
  view_->AddWorker(Agent("wa-1", l.Port()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view_->GetLocalWorkerAddr(), (WorkerAddr{"wa-1", "127.0.0.1", l.Port()}));
  }
  EXPECT_EQ(view_->EtcdReads(), 0u);
  // Two known agents: every lookup reads etcd (which has none here).
  view_->AddWorker(Agent("wa-2", l.Port()));
  EXPECT_EQ(view_->GetLocalWorkerAddr(), WorkerAddr{});
  EXPECT_EQ(view_->GetLocalWorkerAddr(), WorkerAddr{});
  // The three lookups from memory left the count at 0, so two more make 2: an empty answer is not
  // remembered, and the second lookup reads again.
  EXPECT_EQ(view_->EtcdReads(), 2u);
}

TEST_F(WorkerAgentViewTest, UnreachableSecondOfThreeIsDroppedWithItsKey) {
  Listener first, third;
  // Nothing listens on this port, so a dial to wa-b fails while the other two succeed.
  auto freePort = support::FreePort();
  ASSERT_TRUE(freePort);
  const auto a = Agent("wa-a", first.Port());
  const auto b = Agent("wa-b", std::to_string(*freePort));
  const auto c = Agent("wa-c", third.Port());
  Put(a);
  Put(b);
  Put(c);
  // Shares its port with wa-c and would accept a dial, so only the ID in the expected address
  // shows that the record of another node was passed over.
  Put(Agent("foreign", third.Port(), "node-2"));
  LogCapture capture;
  EXPECT_EQ(view_->GetLocalWorkerAddr(), (WorkerAddr{"wa-c", "127.0.0.1", third.Port()}));
  EXPECT_EQ(capture.Count("failed to connect to worker(ip: 127.0.0.1, port: " + b.Port + ")"), 1);
  // The key is deleted in the background after the lookup has returned, so the test polls for up
  // to 100 x 20 ms = 2 s.
  for (int i = 0; i < 100 && Stored(b); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Stored(b));
  EXPECT_TRUE(Stored(a));
  EXPECT_TRUE(Stored(c));
  // The found agent is now the only one known, and answers from memory.
  const auto reads = view_->EtcdReads();
  EXPECT_EQ(view_->GetLocalWorkerAddr().ID, "wa-c");
  EXPECT_EQ(view_->EtcdReads(), reads);
}

TEST_F(WorkerAgentViewTest, MissingAgentMessagesAppearOncePerOutage) {
  LogCapture capture;
  // Three lookups in a row find etcd empty, yet each message below may be counted only once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view_->GetLocalWorkerAddr(), WorkerAddr{});
  EXPECT_EQ(capture.Count("failed to get worker agent addresses"), 1);
  EXPECT_EQ(capture.Count("worker agent is not equal to 1, get worker agent addresses from etcd"),
            1);
  // Only an unreachable agent: the second message, once, and only after a success again.
  auto freePort = support::FreePort();
  ASSERT_TRUE(freePort);
  Listener l;
  view_->AddWorker(Agent("wa-1", l.Port()));
  (void)view_->GetLocalWorkerAddr();  // sets the latch
  // With the agent gone from memory, the next lookup has to go to etcd again, where it now finds
  // only the dead one.
  view_->DeleteWorker(Agent("wa-1", l.Port()));
  Put(Agent("dead", std::to_string(*freePort)));
  (void)view_->GetLocalWorkerAddr();
  // A failed dial also drops the agent's key, so the record is written again; otherwise the second
  // lookup could find no record at all, which is a different message.
  Put(Agent("dead", std::to_string(*freePort)));
  (void)view_->GetLocalWorkerAddr();
  EXPECT_EQ(capture.Count("failed to get valid address of worker agent"), 1);
  // Still 1, from the empty lookups at the start: the later ones did find a record, only not a
  // reachable one.
  EXPECT_EQ(capture.Count("failed to get worker agent addresses"), 1);
}

TEST_F(WorkerAgentViewTest, EventsInstancesAndOtherNodes) {
  std::vector<std::string> events;
  // The vector is read without a lock right after each call, so the test relies on the callback
  // having run before AddWorker or DeleteWorker returns.
  view_->RegisterWorkerCallBack([&](std::string_view ev, const InnerWorkerData& d) {
    events.push_back(std::string(ev) + " " + d.WorkerAgentID);
  });
  view_->AddWorker(Agent("foreign", "1", "node-2"));
  view_->DeleteWorker(Agent("foreign", "1", "node-2"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(view_->GetAllLocalWorkerAddresses().empty());

  view_->AddWorker(Agent("wa-1", "7001"));
  view_->SetInstanceWorkerMap("ins-1", "wa-1");
  // The mapping is accepted although no such agent is known; the lookup by instance then gives an
  // empty IP, just as for ins-3, which was never mapped.
  view_->SetInstanceWorkerMap("ins-2", "gone");
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-1"), "127.0.0.1");
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-2"), "");
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-3"), "");
  view_->DelInstanceWorkerMap("ins-1");
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-1"), "");
  view_->DeleteWorker(Agent("wa-1", "7001"));
  EXPECT_EQ(events, (std::vector<std::string>{"WorkerAgent-Upd wa-1", "WorkerAgent-Del wa-1"}));

  // An empty map adopts the node's records without dialling.
  Put(Agent("wa-x", "7002"));
  Put(Agent("foreign", "7003", "node-2"));
  auto all = view_->GetAllLocalWorkerAddresses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("wa-x"), (WorkerAgent{"wa-x", "127.0.0.1", "7002"}));
  view_->ClearOldWorkerAgents();
  // Checked without polling, unlike a key dropped after a failed dial: the deletion must be done
  // when ClearOldWorkerAgents returns.
  EXPECT_FALSE(Stored(Agent("wa-x", "7002")));
  EXPECT_TRUE(Stored(Agent("foreign", "7003", "node-2")));
}

TEST_F(WorkerAgentViewTest, TlsWithAnEmptySettingNeverDialsPlain) {
  taskweave::common::tls::MutualTLSConfig tls;
  tls.TLSEnable = true;  // no files, no server name
  ctx_->MainConfig().MutualTLSConfig = tls;
  Listener l;  // a plain server: a plain dial would succeed
  Put(Agent("wa-1", l.Port()));
  Put(Agent("wa-2", l.Port()));
  // Both records lead to a plain server that would accept the connection, so a non-empty address
  // here would mean that the view had dialled without TLS.
  EXPECT_EQ(view_->GetLocalWorkerAddr(), WorkerAddr{});
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::workeragentview
