// The global scheduler over loopback with a real etcd: the process provider's port pool, the
// tree grown by registrations with in-process domain schedulers, its rebuild by the next leader,
// and the ties of a registration to its first caller.
#include "pkg/scheduler/globalscheduler/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "globalscheduler_service.grpc.pb.h"
#include "pkg/common/utils/file.h"
#include "pkg/scheduler/globalscheduler/records.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/ports/ports.h"
#include "test/support/wait/scale.h"

namespace taskweave::scheduler::globalscheduler {
namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace pb = ::scheduler;
namespace keys = taskweave::test::support::keys;
namespace standins = taskweave::test::standins::scheduler;
using namespace std::chrono_literals;

// Each server test plays one or more leaders in this process and calls them the way a scheduler on
// a node would. Etcd empties the tree prefix first, because the etcd server is shared and the next
// Server would rebuild whatever an earlier test left there. Global couples a started Server with a
// thread in Wait, and RegisterLocal is the client side, with plain or certificate credentials. A
// test declares its etcd client before the Global that holds a bare pointer to it, so the client
// is destroyed last. The fixture is filled in by the environment registered below, so it can be
// read only while tests run.
const keys::Fixture* fixture = nullptr;
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("globalscheduler", &fixture));

// The five seconds start when the context is made, so make a new one for each etcd operation
// instead of keeping one for a whole test.
etcd3::EtcdCtxInfo Call() {
  return etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
}

std::unique_ptr<etcd3::EtcdClient> Etcd() {
  etcd3::EtcdConfig cfg;
  cfg.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
  auto c = etcd3::NewEtcdWatcher(cfg);
  EXPECT_TRUE(c);
  auto client = std::make_unique<etcd3::EtcdClient>(std::move(*c));
  EXPECT_TRUE(client->Delete(Call(), kTreePrefix, {etcd3::WithPrefix()}));
  return client;
}

TEST(ProcessProviderTest, PortPool) {
  config::Config c;
  c.MutualTLSConfig.TLSEnable = false;
  {
    ProcessResourceProvider p("127.0.0.1", c);
    const auto ports = p.Ports();
    // The pool is a closed range: 22771 + 200 - 1 = 22970. The server's own port, 22770, lies just
    // below it and is not handed out.
    EXPECT_EQ(ports.size(), 200u);
    EXPECT_EQ(ports.begin()->first, 22771);
    EXPECT_EQ(ports.rbegin()->first, 22970);
    EXPECT_EQ(p.ServerPort(), 22770);
  }
  {
    test::support::logging::LogCapture logs;
    // Ports end at 65535, so a pool starting at 65500 is cut to 65535 - 65500 + 1 = 36 entries,
    // and one warning reports it.
    c.DomainSchedulerPort = 65500;
    ProcessResourceProvider p("127.0.0.1", c);
    EXPECT_EQ(p.Ports().size(), 36u);
    EXPECT_EQ(logs.Count("exceeded port number limit. num is 42765"), 1);
  }
  {
    c.DomainSchedulerPort = 30000;
    c.DomainSchedulerPoolSize = 2;
    ProcessProviderOptions o;
    o.checkport = [](const std::string& hostPort) { return hostPort != "127.0.0.1:30000"; };
    ProcessResourceProvider p("127.0.0.1", c, o);
    // 30000 is taken by someone else: 30001 is handed out (the server then fails to listen,
    // which its own retries report, not the provider).
    const auto ports = p.Ports();
    // Listing the ports does not apply the check: the refused 30000 still counts, so the pool
    // keeps its size of 2.
    EXPECT_EQ(ports.size(), 2u);
    // With each port refused, the creation itself fails, and no domain scheduler is started.
    o.checkport = [](const std::string&) { return false; };
    ProcessResourceProvider none("127.0.0.1", c, o);
    EXPECT_EQ(none.CreateDomainScheduler("d1-x", 1).error().Text(), "no port available");
  }
}

// A started server; done once it has ended (its Wait returned).
struct Global {
  std::unique_ptr<Server> server;
  std::thread waiter;
  // Written by the constructor and then by the waiter, in both cases before done is set, so read
  // it only once done is true or the waiter is joined.
  Status outcome;
  std::atomic<bool> done{false};
  Global(config::Config c, const etcd3::EtcdClientInterface* etcd, ServerOptions o = {}) {
    server = New("127.0.0.1", std::move(c), etcd, std::move(o));
    outcome = server->Start();
    // A failed Start leaves nothing to wait for: done is set at once and no thread is made, which
    // is why the destructor asks joinable().
    if (!outcome) {
      done = true;
      return;
    }
    // Wait blocks for as long as the server serves, so it needs a thread of its own.
    waiter = std::thread([this] {
      outcome = server->Wait();
      done = true;
    });
  }
  ~Global() {
    // Stop has to come before the join, since the waiter sits in Wait until serving ends. The
    // other order would hang on a healthy server.
    server->Stop();
    if (waiter.joinable()) waiter.join();
  }
};

// Returns the response even when the call failed, and then it carries no usable address. Pass
// status wherever the outcome matters, because a failure is otherwise silent.
pb::RegisterLocalSchedulerResponse RegisterLocal(
    int port, const std::string& host, const std::string& address, grpc::Status* status = nullptr,
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials()) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = pb::GlobalSchedulerService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  // The call queues until the channel connects instead of failing at once, and the 30 second
  // deadline bounds both that and the server's rebuild.
  ctx.set_wait_for_ready(true);
  pb::RegisterLocalSchedulerRequest req;
  req.set_hostname(host);
  req.set_address(address);
  pb::RegisterLocalSchedulerResponse rsp;
  auto st = stub->RegisterLocalScheduler(&ctx, req, &rsp);
  if (status) *status = st;
  return rsp;
}

config::Config ProcessMode(int globalPort, int firstDomainPort) {
  config::Config c;
  c.Levels = {2, 2};
  c.DeployDomainMode = config::kDeployProcess;
  c.GlobalSchedulerPort = globalPort;
  c.DomainSchedulerPort = firstDomainPort;
  c.DomainSchedulerPoolSize = 20;
  c.MutualTLSConfig.TLSEnable = false;
  return c;
}

TEST(GlobalSchedulerTest, ProcessModeGrowsTheTreeAndTheNextLeaderRebuildsIt) {
  auto etcd = Etcd();
  auto block = test::support::ports::PortBlock::Reserve(24);
  ASSERT_TRUE(block);
  const int globalPort = (*block)->First();
  const int domainPort = globalPort + 1;
  // The domain scheduler pulls metrics from the addresses given at registration, so something has
  // to answer at both of them.
  auto nodeA = standins::DomainSchedulerStandin::Start();
  auto nodeB = standins::DomainSchedulerStandin::Start();
  ASSERT_TRUE(nodeA && nodeB);
  (*nodeA)->SetMetrics(standins::Figures(4000, 8192));
  (*nodeB)->SetMetrics(standins::Figures(4000, 8192));

  std::string first;
  {
    // The inner scope is the first leader's term. Leaving it stops the server and the domain
    // schedulers it runs, which frees globalPort for the second leader.
    Global g(ProcessMode(globalPort, domainPort), etcd.get());
    grpc::Status st;
    auto a = RegisterLocal(globalPort, "node-a", (*nodeA)->Address(), &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
    first = a.leaderaddress();
    EXPECT_EQ(first.rfind("127.0.0.1:", 0), 0u);
    auto b = RegisterLocal(globalPort, "node-b", (*nodeB)->Address(), &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Both nodes get the same leader: the first registration created the domain scheduler, and the
    // second found room under it.
    EXPECT_EQ(b.leaderaddress(), first);
    // The in-process domain scheduler knows both nodes and pulls them.
    auto stub = pb::DomainSchedulerService::NewStub(
        grpc::CreateChannel(first, grpc::InsecureChannelCredentials()));
    pb::QuerySchedulersMetricsResponse all;
    // The pulls run on their own schedule, so the test polls, with pauses adding up to about two
    // seconds (200 times 10 ms). A gRPC client context serves one call only, hence a new one each
    // round.
    for (int i = 0; i < 200; ++i) {
      grpc::ClientContext ctx;
      all.Clear();
      ASSERT_TRUE(stub->QuerySchedulersMetrics(&ctx, {}, &all).ok());
      if (all.subdomainschedulers_size() == 2) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(all.subdomainschedulers_size(), 2);
    // The record names the domain scheduler and both leaves.
    auto rsp = etcd->GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
    // One key for three schedulers: the local schedulers have no records of their own and appear
    // inside their domain scheduler's value.
    ASSERT_EQ(rsp->kvs.size(), 1u);
    EXPECT_NE(rsp->kvs[0].value.find("\"node-b\""), std::string::npos);
  }
  // The next leader: the same tree, its domain scheduler back at a new address.
  Global g(ProcessMode(globalPort, domainPort + 10), etcd.get());
  grpc::Status st;
  auto again = RegisterLocal(globalPort, "node-a", (*nodeA)->Address(), &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The second pool starts ten ports higher, which gives the recreated domain scheduler a
  // different port.
  EXPECT_NE(again.leaderaddress(), first);
  // node-b has not registered with this leader, so a count of 2 shows that the leaves came from
  // etcd and that node-a was recognised, not added twice.
  EXPECT_EQ(g.server->NodeTree().LeafNodeCount(), 2);
  auto rsp = etcd->GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
  ASSERT_EQ(rsp->kvs.size(), 1u);
  // The new address replaced the old one under the same key. A rebuild that kept it only in memory
  // would fail here.
  EXPECT_NE(rsp->kvs[0].value.find(again.leaderaddress()), std::string::npos);
}

// Supplies a client certificate and key besides the root, so that the server can tell its callers
// apart.
std::shared_ptr<grpc::ChannelCredentials> CertCredentials(const keys::NamedCert& cert) {
  auto read = [](const std::string& p) { return *taskweave::common::utils::ReadFile(p); };
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = read(fixture->certs.caCert);
  o.pem_cert_chain = read(cert.cert);
  o.pem_private_key = read(cert.key);
  return grpc::SslCredentials(o);
}

TEST(GlobalSchedulerTest, ARebuildWithALocalSchedulerDownOverTLSDoesNotWaitForIt) {
  auto etcd = Etcd();
  // The identity the in-process domain schedulers accept lineage calls from.
  auto wm =
      keys::MintCert(fixture->certs, fixture->dir, "worker-manager", fixture->ConfigWorkKey());
  ASSERT_TRUE(wm);
  auto block = test::support::ports::PortBlock::Reserve(24);
  ASSERT_TRUE(block);
  const int globalPort = (*block)->First();
  config::Config c = ProcessMode(globalPort, globalPort + 1);
  auto& t = c.MutualTLSConfig;
  t.TLSEnable = true;
  t.RootCAFile = fixture->certs.caCert;
  t.ModuleCertFile = wm->cert;
  t.ModuleKeyFile = wm->keyValue;
  t.ServerName = "localhost";
  // The records of the last leader: one domain scheduler over a local scheduler that is down.
  auto loopback = [] { return "127.0.0.1:" + std::to_string(*test::support::ports::FreePort()); };
  Node domain;
  domain.Level = 1;
  domain.Name = "d1-a1b2";
  // This address belonged to the last leader's domain scheduler and need not answer: the rebuild
  // creates the scheduler again and stores its new address.
  domain.Address = "127.0.0.1:1";
  domain.Children.emplace();
  auto down = std::make_shared<Node>();
  down->Name = "node-down";
  down->Address = loopback();  // nothing listens there
  (*domain.Children)[down->Name] = down;
  // Stored before the server starts, because its task reads the records at the beginning of its
  // run.
  ASSERT_TRUE(TreeRecords(etcd.get()).updateEtcd({&domain}));

  const auto start = std::chrono::steady_clock::now();
  Global g(c, etcd.get());
  // A registration is served once the rebuild is done.
  grpc::Status st;
  const auto rsp = RegisterLocal(globalPort, "node-new", loopback(), &st, CertCredentials(*wm));
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The clock covers start, rebuild and registration. The default lineage timeout is 10 seconds,
  // so a rebuild that sat out one call to the dead node would miss the 3 second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, taskweave::test::support::Scaled(3s));
  EXPECT_FALSE(g.done);  // the server did not end
  // The two leaves are node-down, kept although it does not answer, and node-new.
  EXPECT_EQ(g.server->NodeTree().LeafNodeCount(), 2);
  const auto record = etcd->GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
  // Still one record: node-new joined the restored domain scheduler instead of getting one of its
  // own.
  ASSERT_EQ(record->kvs.size(), 1u);
  EXPECT_NE(record->kvs[0].value.find(rsp.leaderaddress()), std::string::npos);
}

TEST(GlobalSchedulerTest, RegistrationIsTiedToItsFirstCaller) {
  auto etcd = Etcd();
  auto x = keys::MintCert(fixture->certs, fixture->dir, "node-x", fixture->ConfigWorkKey());
  auto y = keys::MintCert(fixture->certs, fixture->dir, "node-y", fixture->ConfigWorkKey());
  ASSERT_TRUE(x && y);
  config::Config c;
  c.Levels = {2};
  c.GlobalSchedulerPort = *test::support::ports::FreePort();
  auto& t = c.MutualTLSConfig;
  t.RootCAFile = fixture->certs.caCert;
  t.ModuleCertFile = fixture->certs.serverCert;
  t.ModuleKeyFile = fixture->certs.serverKeyValue;
  t.ServerName = "localhost";
  Global g(c, etcd.get());  // pod mode without a Kubernetes client: creations fail
  auto creds = [](const keys::NamedCert& cert) {
    auto read = [](const std::string& p) { return *taskweave::common::utils::ReadFile(p); };
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = read(fixture->certs.caCert);
    o.pem_cert_chain = read(cert.cert);
    o.pem_private_key = read(cert.key);
    return grpc::SslCredentials(o);
  };
  struct Step {
    const keys::NamedCert* cert;
    std::string error;
  };
  // The order matters. The second step shows that another certificate is refused before the tree
  // is asked, since it would otherwise get the client error too. The third shows that x still
  // passes the tie after its own failure and y's attempt.
  const Step steps[] = {
      {&*x, "failed to get client"},  // binds node-1 to x; the tree then fails
      {&*y, "registration of node-1 does not match its first caller"},
      {&*x, "failed to get client"},
  };
  for (const auto& s : steps) {
    grpc::Status st;
    RegisterLocal(c.GlobalSchedulerPort, "node-1", "127.0.0.1:1", &st, creds(*s.cert));
    // Both kinds of failure arrive as UNKNOWN, so only the message tells them apart.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), s.error);
  }
}

TEST(GlobalSchedulerTest, StartRefusesIncompleteTLSAndAMissingEtcdClientEndsIt) {
  config::Config c;  // TLS on by default, no settings
  c.GlobalSchedulerPort = *test::support::ports::FreePort();
  // The etcd client is missing here as well, yet the TLS error is the one reported: the settings
  // are checked in Start, the client only later by the task.
  auto s = New("127.0.0.1", c, nullptr);
  EXPECT_EQ(s->Start().error().Text(),
            "mutualTLSConfig.rootCAFile is required when TLS is on (set \"tlsEnable\": false for "
            "plain text)");
  c.MutualTLSConfig.TLSEnable = false;
  auto plain = New("127.0.0.1", c, nullptr);
  // Start succeeds because listening does not need etcd. The missing client ends the task, and its
  // error comes out of Wait.
  ASSERT_TRUE(plain->Start());
  EXPECT_EQ(plain->Wait().error().Text(), "etcd client is nil");
  // The listener is closed again: the port can be taken at once.
  auto again = New("127.0.0.1", c, nullptr);
  // The earlier server object still exists, so the port was released by the failed task and not by
  // a destructor.
  ASSERT_TRUE(again->Start());
  EXPECT_EQ(again->Wait().error().Text(), "etcd client is nil");
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
