// The domain scheduler's server over loopback gRPC with stand-in members and a stand-in global
// scheduler: registration, lineage calls and who may make them, placement up and down a tree
// of real domain schedulers, concurrent placements, a member that never answers, and stops.
#include "pkg/scheduler/domainscheduler/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/utils/file.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/standins/scheduler/globalscheduler.h"
#include "test/support/keys/environment.h"
#include "test/support/ports/ports.h"

namespace taskweave::scheduler::domainscheduler {
namespace {

namespace keys = taskweave::test::support::keys;
namespace standins = taskweave::test::standins::scheduler;
using namespace std::chrono_literals;

// Its address goes to the environment below, and gtest sets environments up before the first test.
// Until then it is null, so helpers that dereference it, such as TLSConfig, may only be called
// from test bodies and not from other static initialisers.
const keys::Fixture* fixture = nullptr;
// gtest takes ownership of the environment, so nothing here deletes it. Registering it from a
// namespace-scope initialiser gets it in before RUN_ALL_TESTS, which is when gtest needs it.
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("domainscheduler", &fixture));

config::ConfigPtr PlainConfig() {
  auto c = std::make_shared<config::DomainSchedulerConfig>();
  c->MutualTLSConfig.TLSEnable = false;
  return c;
}

// TLSEnable is not set here: the tests rest on the configuration's default having TLS on. The
// server name is the same "localhost" that Client sets as its target name.
config::ConfigPtr TLSConfig() {
  auto c = std::make_shared<config::DomainSchedulerConfig>();
  auto& t = c->MutualTLSConfig;
  t.RootCAFile = fixture->certs.caCert;
  t.ModuleCertFile = fixture->certs.serverCert;
  t.ModuleKeyFile = fixture->certs.serverKeyValue;
  t.ServerName = "localhost";
  return c;
}

// Used for two things: the address a Running binds, and, when no server is started on it, an
// address that refuses connections, for an unreachable parent or a member that is down.
std::string Loopback() { return "127.0.0.1:" + std::to_string(*test::support::ports::FreePort()); }

// A started server; stopped and waited for at the end.
struct Running {
  // All three members are initialised before the constructor's body runs, so the body can already
  // hand stop to NewServer. A test fires stop to end the periodic tasks while the server still
  // answers.
  std::unique_ptr<Server> server;
  Status outcome;
  taskweave::common::concurrency::StopSignal stop;

  // Shortens the timings so that failures show within milliseconds. The value 60 in registerTries
  // and dial.tries is read as "the test set nothing": registerTries then becomes 0, and dial gets
  // one try of 200 ms. A test that wants registration or the slow dial passes another number, as
  // with 100 and 3 below, and keeps it.
  explicit Running(std::string name, int level = 1, config::ConfigPtr conf = PlainConfig(),
                   std::string global = "127.0.0.1:1", ServerOptions o = {}) {
    o.config = std::move(conf);
    if (o.registerTries == 60) o.registerTries = 0;
    o.registerPause = 10ms;
    o.registerTimeout = 500ms;
    // Two tries is the number that the level-two test counts at its failing member.
    o.settings.forwardTries = 2;
    o.settings.forwardPause = 10ms;
    if (o.settings.dial.tries == 60) {
      o.settings.dial.tries = 1;
      o.settings.dial.dialTimeout = 200ms;
    }
    auto s = NewServer(std::move(name), Loopback(), level, std::move(global), "", stop, o);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    server = std::move(*s);
    // Start returns only when the server listens, so from here on Address has a real port and
    // tests can connect without waiting.
    outcome = server->Start();
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().Text());
  }
  ~Running() {
    // Stop has to come first: Wait returns only when serving has ended, and the stop signal alone
    // does not end it.
    server->Stop();
    server->Wait();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

std::unique_ptr<pb::DomainSchedulerService::Stub> Client(
    const std::string& address,
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials()) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return pb::DomainSchedulerService::NewStub(grpc::CreateCustomChannel(address, creds, args));
}

// With a null cert the client still verifies the server against the CA but presents no certificate
// of its own, which is the case the mutual-TLS refusal needs.
std::shared_ptr<grpc::ChannelCredentials> CertCredentials(const keys::NamedCert* cert) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = *taskweave::common::utils::ReadFile(fixture->certs.caCert);
  if (cert) {
    o.pem_cert_chain = *taskweave::common::utils::ReadFile(cert->cert);
    o.pem_private_key = *taskweave::common::utils::ReadFile(cert->key);
  }
  return grpc::SslCredentials(o);
}

// The default of 500 CPU and 512 memory fits into any single member of the tests that use it, so a
// refusal there comes from the scripted failure or the missing member and not from lack of room.
pb::ForwardScheduleRequest Creation(std::string id, float cpu = 500, float memory = 512,
                                    std::vector<std::string> labels = {}) {
  pb::ForwardScheduleRequest r;
  auto* c = r.mutable_createreq();
  c->set_requestid(std::move(id));
  for (auto& l : labels) c->add_labels(l);
  auto& res = *c->mutable_schedulingops()->mutable_resources();
  res["CPU"] = cpu;
  res["Memory"] = memory;
  return r;
}

// The deadline is absolute and covers the whole trip, including what the server forwards. A call
// that fails in transport leaves the response at its defaults, code 0 included; pass status to
// tell that from an accepted placement.
pb::ForwardScheduleResponse Forward(pb::DomainSchedulerService::Stub& stub,
                                    const pb::ForwardScheduleRequest& req,
                                    std::chrono::milliseconds timeout = 10s,
                                    grpc::Status* status = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  pb::ForwardScheduleResponse rsp;
  auto st = stub.ForwardSchedule(&ctx, req, &rsp);
  if (status) *status = st;
  return rsp;
}

// Tests create members before the Running that uses them. Destruction goes in reverse, so the
// server has stopped pulling before its members go away.
std::unique_ptr<standins::DomainSchedulerStandin> Member(float cpu, float memory) {
  auto m = standins::DomainSchedulerStandin::Start();
  EXPECT_TRUE(m);
  (*m)->SetMetrics(standins::Figures(cpu, memory));
  return std::move(*m);
}

// The server starts first and the global scheduler only later, on a port chosen beforehand, so
// registration can succeed only by retrying. The empty name also checks the default.
TEST(DomainSchedulerServerTest, RegistersOnceTheGlobalSchedulerIsUpAndTakesItsAnswer) {
  auto member = Member(4000, 8192);
  const int globalPort = *test::support::ports::FreePort();
  ServerOptions o;
  // Other than 60, so Running leaves it alone; with 10 ms pauses the attempts outlast the 100 ms
  // in which nobody listens.
  o.registerTries = 100;
  Running ds("", 1, PlainConfig(), "127.0.0.1:" + std::to_string(globalPort), o);
  EXPECT_EQ(ds.server->Name(), "domain-scheduler");
  std::this_thread::sleep_for(100ms);  // a few attempts fail while nobody listens
  EXPECT_FALSE(ds.server->Registered());

  auto global = standins::GlobalSchedulerStandin::Start(globalPort);
  ASSERT_TRUE(global);
  pb::RegisterDomainSchedulerResponse answer;
  answer.set_leaderaddress("10.0.0.9:22771");
  auto* m = answer.add_members();
  m->set_name("node-1");
  m->set_address(member->Address());
  (*global)->SetDomainAnswer(answer);
  // Registration finishes on a background thread, so its flag is polled: 500 rounds of 10 ms,
  // about 5 s at most.
  for (int i = 0; i < 500 && !ds.server->Registered(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ds.server->Registered());
  EXPECT_EQ((*global)->DomainRequests().at(0).name(), "domain-scheduler");
  EXPECT_EQ(ds.server->Scheduler().Self().LeaderAddress, "10.0.0.9:22771");
  ds.server->Scheduler().WaitPulls();  // the first pull of a member runs as a task
  const auto added = ds.server->Scheduler().GetMember("node-1");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->HeartBeatHealthy);

  // PullMetrics and QuerySchedulersMetrics answer the figures; the two idle methods answer.
  auto stub = Client(ds.Address());
  // A ClientContext serves one call only, hence a new one for each of the four calls.
  grpc::ClientContext c1;
  pb::PullMetricsResponse pulled;
  ASSERT_TRUE(stub->PullMetrics(&c1, {}, &pulled).ok());
  // The scheduler reports its members' capacity as its own; with one member the total is that
  // member's 4000.
  EXPECT_EQ(pulled.metrics().resources().at("CPU").total(), 4000);
  grpc::ClientContext c2;
  pb::QuerySchedulersMetricsResponse all;
  ASSERT_TRUE(stub->QuerySchedulersMetrics(&c2, {}, &all).ok());
  EXPECT_EQ(all.subdomainschedulers().at("node-1").resources().at("Memory").total(), 8192);
  grpc::ClientContext c3, c4;
  pb::GetNodesResourceResponse nodes;
  pb::ReBalanceRequest rb;
  rb.set_dstnode("x");
  pb::ReBalanceResponse rbr;
  EXPECT_TRUE(stub->GetNodesResource(&c3, {}, &nodes).ok());
  EXPECT_TRUE(stub->ReBalance(&c4, rb, &rbr).ok());
}

// Runs each operation as each caller against a fresh server. Within one server the operations
// build on each other, so the order of the table matters: the first DELETE needs the ADD, and the
// second must find the member gone.
TEST(DomainSchedulerServerTest, LineageOperationsByCaller) {
  auto member = Member(1000, 1000);
  // Both certificates come from the same CA and the same key settings and differ in their name, so
  // the different outcomes below can only come from the caller's identity, not from the handshake.
  const auto global =
      keys::MintCert(fixture->certs, fixture->dir, "worker-manager", fixture->ConfigWorkKey());
  const auto other =
      keys::MintCert(fixture->certs, fixture->dir, "intruder", fixture->ConfigWorkKey());
  ASSERT_TRUE(global && other);

  struct Caller {
    std::string name;
    bool tls;
    const keys::NamedCert* cert;
    bool allowed;
  };
  const Caller callers[] = {
      {"the global scheduler's certificate", true, &*global, true},
      {"another certificate of the same CA", true, &*other, false},
      {"TLS off: no identity to check", false, nullptr, true},
  };
  struct Op {
    pb::NotifySchedulerLineageRequest::type type;
    std::string name;
    std::string address;
    grpc::StatusCode code;
    std::string message;
  };
  // The last row casts a number to the enum type to reach the handler's branch for operations it
  // does not know.
  const Op ops[] = {
      {pb::NotifySchedulerLineageRequest::ADD, "m", member->Address(), grpc::StatusCode::OK, ""},
      {pb::NotifySchedulerLineageRequest::UPDATE, "", "10.1.1.1:22771", grpc::StatusCode::OK, ""},
      {pb::NotifySchedulerLineageRequest::DELETE, "m", "", grpc::StatusCode::OK, ""},
      {pb::NotifySchedulerLineageRequest::DELETE, "m", "", grpc::StatusCode::UNKNOWN,
       "member isn't exist"},
      {static_cast<pb::NotifySchedulerLineageRequest::type>(7), "m", "", grpc::StatusCode::UNKNOWN,
       "unknown operation"},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    Running ds("ds", 1, caller.tls ? TLSConfig() : PlainConfig());
    auto stub = Client(ds.Address(), caller.tls ? CertCredentials(caller.cert)
                                                : grpc::InsecureChannelCredentials());
    for (const auto& op : ops) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      pb::NotifySchedulerLineageRequest req;
      req.set_operationtype(op.type);
      req.set_name(op.name);
      req.set_address(op.address);
      pb::NotifySchedulerLineageResponse rsp;
      const auto st = stub->NotifySchedulerLineage(&ctx, req, &rsp);
      // The refusal is expected for every row, even those that would fail anyway with UNKNOWN, so
      // the identity check has to come before the operation is looked at.
      if (!caller.allowed) {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(st.error_message(), "caller is not the global scheduler");
        continue;
      }
      EXPECT_EQ(st.error_code(), op.code) << st.error_message();
      EXPECT_EQ(st.error_message(), op.message);
      // Looked up without WaitPulls: the member has to be listed as soon as the ADD is answered,
      // whether or not its first pull has ended.
      if (op.type == pb::NotifySchedulerLineageRequest::ADD) {
        EXPECT_TRUE(ds.server->Scheduler().GetMember("m"));
      }
      if (op.type == pb::NotifySchedulerLineageRequest::UPDATE) {
        EXPECT_EQ(ds.server->Scheduler().Self().LeaderAddress, "10.1.1.1:22771");
      }
    }
    // A refused ADD must leave no trace, not merely return an error.
    if (!caller.allowed) {
      EXPECT_FALSE(ds.server->Scheduler().GetMember("m"));
    }
    // Other methods serve every caller the CA trusts.
    grpc::ClientContext ctx;
    pb::PullMetricsResponse pulled;
    EXPECT_TRUE(stub->PullMetrics(&ctx, {}, &pulled).ok());
  }
  // With TLS on, a caller without a certificate is refused at the handshake.
  Running ds("ds", 1, TLSConfig());
  auto bare = Client(ds.Address(), CertCredentials(nullptr));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::PullMetricsResponse pulled;
  EXPECT_FALSE(bare->PullMetrics(&ctx, {}, &pulled).ok());
}

// Covers the two places where a slow dial could block others: the ADD call, which must answer at
// once, and the shutdown, which must cut the dial short.
TEST(DomainSchedulerServerTest, AMemberThatIsDownIsAddedAtOnceAndItsDialEndsWithTheStop) {
  const auto global =
      keys::MintCert(fixture->certs, fixture->dir, "worker-manager", fixture->ConfigWorkKey());
  ASSERT_TRUE(global);
  ServerOptions o;
  // Any value but 60 also keeps Running from cutting the dial timeout to 200 ms; with that cut the
  // dial could be over before the test looks at it.
  o.settings.dial.tries = 3;  // with TLS on, each try waits up to 30 s for a connection
  // Held by pointer so that the test can destroy it at a chosen moment and time the stop.
  auto ds = std::make_unique<Running>("ds", 1, TLSConfig(), "127.0.0.1:1", o);
  auto stub = Client(ds->Address(), CertCredentials(&*global));
  const std::string down = Loopback();  // nothing listens there
  grpc::ClientContext ctx;
  // Longer than the 1 s bound checked below, so an ADD that waits for the dial fails the status or
  // the time check and cannot hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  pb::NotifySchedulerLineageRequest req;
  req.set_operationtype(pb::NotifySchedulerLineageRequest::ADD);
  req.set_name("down");
  req.set_address(down);
  pb::NotifySchedulerLineageResponse rsp;
  const auto start = std::chrono::steady_clock::now();
  const auto st = stub->NotifySchedulerLineage(&ctx, req, &rsp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const auto member = ds->server->Scheduler().GetMember("down");
  ASSERT_TRUE(member);
  EXPECT_TRUE(member->pulling);  // its first dial still waits
  // The stop does not wait for the dial.
  const auto stopping = std::chrono::steady_clock::now();
  // Runs Stop and then Wait. The default grace period of 500 ms fits within the 2 s bound; a dial
  // waiting out its timeout would not.
  ds.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST(DomainSchedulerServerTest, UnusableCertificateOrLevelFailsNewServer) {
  // A copy is made because the shared configuration is not meant to be edited; only the
  // certificate path changes, so the missing file is the sole reason for the first failure.
  auto c = std::make_shared<config::DomainSchedulerConfig>(*TLSConfig());
  c->MutualTLSConfig.ModuleCertFile = fixture->dir + "/missing.pem";
  ServerOptions o;
  o.config = c;
  EXPECT_FALSE(NewServer("ds", Loopback(), 1, "127.0.0.1:1", "", {}, o));
  // The options still carry the missing certificate, yet the level's message is expected, so the
  // level has to be checked before the certificates are loaded.
  EXPECT_EQ(NewServer("ds", Loopback(), 0, "127.0.0.1:1", "", {}, o).error().Text(),
            "level must be 1 or greater");
}

// With no members a request can only go up. The two halves differ just in the parent: set but
// unreachable, then empty.
TEST(DomainSchedulerServerTest, ParentRoadOverTheWire) {
  // No members and an unreachable parent: 3002 naming the parent; without a parent: 3003.
  const std::string parent = Loopback();
  Running ds("ds");
  ds.server->Scheduler().updateSelfLeader(parent);
  auto stub = Client(ds.Address());
  auto rsp = Forward(*stub, Creation("r1"));
  EXPECT_EQ(rsp.code(), 3002);
  EXPECT_TRUE(rsp.message().ends_with(", address: " + parent)) << rsp.message();
  EXPECT_TRUE(rsp.message().starts_with("rpc error: code = Unavailable")) << rsp.message();

  // Clearing the address takes the parent away on the running server, so the next request has
  // nowhere to go and must be answered locally.
  ds.server->Scheduler().updateSelfLeader("");
  rsp = Forward(*stub, Creation("r2"));
  EXPECT_EQ(rsp.code(), 3003);
  EXPECT_EQ(rsp.message(), "no available member, requestID: r2");
  EXPECT_TRUE(rsp.has_confirmedmetrics());
}

// Builds top over d1 and d2, with m1 under d1 and m2 under d2. A request entering at d1 fails at
// m1, climbs to top, and comes down through d2 to m2.
TEST(DomainSchedulerServerTest, LevelTwoPassesARequestUpAndDownTheOtherBranch) {
  auto m1 = Member(2000, 4096);
  auto m2 = Member(8000, 16384);
  m1->FailNext(1000);  // m1's ForwardSchedule always fails in transport
  Running top("top", 2);
  Running d1("d1");
  Running d2("d2");
  ASSERT_TRUE(d1.server->Scheduler().addMember("m1", m1->Address()));
  ASSERT_TRUE(d2.server->Scheduler().addMember("m2", m2->Address()));
  // The lower level has to have its figures before top pulls it; otherwise top would read empty
  // totals and have nothing to place on. Once both levels are pulled, top's total is 2000 + 8000 =
  // 10000.
  d1.server->Scheduler().WaitPulls();
  d2.server->Scheduler().WaitPulls();
  ASSERT_TRUE(top.server->Scheduler().addMember("d1", d1.Address()));
  ASSERT_TRUE(top.server->Scheduler().addMember("d2", d2.Address()));
  top.server->Scheduler().WaitPulls();
  d1.server->Scheduler().updateSelfLeader(top.Address());
  d2.server->Scheduler().updateSelfLeader(top.Address());
  EXPECT_EQ(top.server->Scheduler().Self().Metrics.Resources.CPU.Total, 10000);

  auto stub = Client(d1.Address());
  const auto rsp = Forward(*stub, Creation("r1"));
  EXPECT_EQ(rsp.code(), 0) << rsp.message();
  ASSERT_EQ(m2->Requests().size(), 1u);
  const auto seen = m2->Requests()[0];
  // Four names for four hops: d1 down to m1, d1 up to top, top down to d2, d2 down to m2. The
  // value 1 checked next is the level of d1 and d2, not top's 2.
  EXPECT_EQ(seen.createreq().requestid(), "r1:d1:d1:top:d2");
  EXPECT_EQ(seen.sourcelevel(), 1);
  EXPECT_EQ(m1->Requests().size(), 2u);  // both tries of the one attempt
}

// CPU is the limit: 3000 / 300 = 10 placements a member, while 10000 memory would hold 19 of 512.
// Three accepting members therefore take 30 of the 64 requests, whatever the interleaving.
TEST(DomainSchedulerServerTest, ConcurrentPlacementsNeverOverCommitAndGiveBackMarks) {
  // Four members with room for 10 placements each; one of them refuses every placement.
  std::vector<std::unique_ptr<standins::DomainSchedulerStandin>> members;
  ServerOptions o;
  o.settings.pullMetricsInterval = 1h;  // the pre-allocations stay for the whole test
  Running ds("ds", 1, PlainConfig(), "127.0.0.1:1", o);
  for (int i = 0; i < 4; ++i) {
    members.push_back(Member(3000, 10000));
    standins::ForwardAnswer a;
    // The delay keeps calls in flight together, so that later choices must count the
    // pre-allocations of calls not yet answered.
    a.delay = 5ms;
    if (i == 0) a.code = 1002;
    members.back()->SetAnswer(a);
    ASSERT_TRUE(
        ds.server->Scheduler().addMember("m" + std::to_string(i), members.back()->Address()));
  }
  ds.server->Scheduler().WaitPulls();
  std::atomic<int> accepted{0};
  std::vector<std::thread> callers;
  // 64 callers exceed the 40 places of all four members, so capacity is sure to run out.
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      auto stub = Client(ds.Address());
      if (Forward(*stub, Creation("r" + std::to_string(i), 300, 512, {"blue"})).code() == 0) {
        ++accepted;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted.load(), 30);
  auto& sched = ds.server->Scheduler();
  for (int i = 1; i < 4; ++i) {
    const auto m = sched.GetMember("m" + std::to_string(i));
    EXPECT_EQ(members[i]->Requests().size(), 10u) << i;
    EXPECT_EQ(m->Metrics.Resources.CPU.PreAllocated, 3000) << i;
    EXPECT_EQ(m->Metrics.LabelInfo.PreMarkedLabel.at("blue"), 10) << i;
  }
  // The refusing member got its marks back; its pre-allocations wait for its next figures.
  const auto refusing = sched.GetMember("m0");
  // How often m0 is tried depends on the interleaving, so its pre-allocation is checked against
  // the count: 300 a try, at most 10 tries.
  const auto tried = static_cast<float>(members[0]->Requests().size());
  // Without at least one refusal the check for returned marks would prove nothing.
  EXPECT_GE(tried, 1);
  EXPECT_EQ(refusing->Metrics.LabelInfo.PreMarkedLabel.at("blue"), 0);
  EXPECT_EQ(refusing->Metrics.Resources.CPU.PreAllocated, 300 * tried);
  EXPECT_LE(refusing->Metrics.Resources.CPU.PreAllocated, 3000);
}

// The client gives up after 300 ms by itself, so its status alone says little about the server.
// The pause before the request count gives a wrongly repeated call time to reach the member.
TEST(DomainSchedulerServerTest, MemberThatNeverAnswersEndsAtTheCallersDeadline) {
  auto silent = Member(4000, 8192);
  standins::ForwardAnswer a;
  a.noAnswer = true;
  silent->SetAnswer(a);
  ServerOptions o;
  o.settings.forwardTries = 60;
  Running ds("ds", 1, PlainConfig(), "127.0.0.1:1", o);
  ASSERT_TRUE(ds.server->Scheduler().addMember("silent", silent->Address()));
  ds.server->Scheduler().WaitPulls();
  auto stub = Client(ds.Address());
  const auto start = std::chrono::steady_clock::now();
  grpc::Status st;
  (void)Forward(*stub, Creation("r1"), 300ms, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(silent->Requests().size(), 1u);  // no retries past the deadline
}

// Looks for hangs and crashes when shutdown meets pulls running every millisecond; little is
// asserted beyond that. Levels 1 and 2 alternate to cover both kinds of member.
TEST(DomainSchedulerServerTest, StartAndStopUnderPulls) {
  auto member = Member(1000, 1000);
  for (int i = 0; i < 15; ++i) {
    ServerOptions o;
    o.settings.pullMetricsInterval = 1ms;
    Running ds("ds", 1 + i % 2, PlainConfig(), "127.0.0.1:1", o);
    ASSERT_TRUE(ds.server->Scheduler().addMember("m", member->Address()));
    // In rounds 0, 3, 6, 9 and 12 the signal ends the periodic tasks before the destructor calls
    // Stop, so both orders of shutdown are exercised.
    if (i % 3 == 0) ds.stop.Stop();
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace
}  // namespace taskweave::scheduler::domainscheduler
