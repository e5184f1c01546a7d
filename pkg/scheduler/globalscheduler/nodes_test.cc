// Two `taskweave --module functiontask` processes under the global scheduler in process mode,
// with mutual TLS between the global scheduler, its domain scheduler and both nodes' local
// schedulers (certificates of the test key fixture): both register, the tree joins them under
// one domain scheduler, a creation that node A cannot hold lands on node B's worker agent, and
// the next leader rebuilds the tree on the same etcd with its domain scheduler at a new address,
// which a third node's registration is given.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/utils/file.h"
#include "pkg/scheduler/globalscheduler/records.h"
#include "pkg/scheduler/globalscheduler/server.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/environment.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"
#include "test/support/wait/scale.h"

namespace taskweave::scheduler::globalscheduler {
namespace {

namespace fs = std::filesystem;
namespace etcd3 = taskweave::common::etcd3;
namespace pb = ::scheduler;
namespace keys = taskweave::test::support::keys;
namespace process = taskweave::test::support::process;
namespace wa = taskweave::test::standins::workeragent;
using namespace std::chrono_literals;

// Filled in through the environment below. Dial and Node read it without a null check, so they may
// only be used once the tests are running.
const keys::Fixture* fixture = nullptr;
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// environment and deletes it.
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("gsnodes", &fixture));

// Polls every 20 ms and tries once more after the time-out, so a condition that comes true during
// the last sleep still counts.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A file that cannot be read gives an empty string. Polling a log that does not exist yet
// therefore simply finds no match.
std::string Read(const fs::path& p) {
  auto r = taskweave::common::utils::ReadFile(p.string());
  return r ? *r : std::string();
}

// The 5 s run from the moment the context is made, so each etcd request takes a new one instead of
// sharing it.
etcd3::EtcdCtxInfo Call() {
  return etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
}

// Presents the client certificate, as mutual TLS asks for. The name override makes gRPC check the
// server's certificate against localhost, although the address dialled is a 127.0.0.x one.
std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = Read(fixture->certs.caCert);
  o.pem_cert_chain = Read(fixture->certs.clientCert);
  o.pem_private_key = Read(fixture->certs.clientKey);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(o), args);
}

// One functiontask process whose local scheduler registers with the global scheduler on
// 127.0.0.1:globalPort, with the fixture's server certificate.
class Node {
 public:
  // Writes the three configuration files and spawns the process, but does not wait for it to come
  // up; callers wait for a log line before they rely on the registration.
  Node(const fs::path& dir, std::string ip, std::string id, int globalPort)
      : dir_(dir), ip_(std::move(ip)), id_(std::move(id)) {
    fs::create_directories(dir_ / "logs");
    // The ports are chosen first because the configuration file, the command line and the
    // environment below all carry them.
    for (int* p : {&grpcPort, &schedulerPort, &metricsPort, &healthPort}) {
      *p = *test::support::ports::FreePort();
    }
    const auto& c = fixture->certs;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // process is spawned. moduleKeyFile gets serverKeyValue, not serverKey, the path that Agent
    // reads as PEM.
    std::ofstream(dir_ / "config.json")
        << R"({"etcd":{"servers":[")" << test::support::etcd::SharedEtcd().Endpoint()
        << R"("]},"metrics":{"metricsport":")" << metricsPort
        << R"("},"workerManager":{"serviceName":"127.0.0.1","port":")" << globalPort
        << R"("},"mutualTLSConfig":{"tlsEnable":true,"rootCAFile":")" << c.caCert
        << R"(","moduleCertFile":")" << c.serverCert << R"(","moduleKeyFile":")" << c.serverKeyValue
        << R"(","serverName":"localhost"}})";
    std::ofstream(dir_ / "conf.json") << R"({"busstorageconfig":{"storagetype":"none"}})";
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
    std::vector<std::string> argv = {TASKWEAVE_BINARY,
                                     "--module",
                                     "functiontask",
                                     "--config_path",
                                     (dir_ / "config.json").string(),
                                     "--storage_config_path",
                                     (dir_ / "conf.json").string(),
                                     "--log_config_path",
                                     (dir_ / "log.json").string(),
                                     "--grpc_port",
                                     std::to_string(grpcPort),
                                     "--local_scheduler_port",
                                     std::to_string(schedulerPort),
                                     "--global_scheduler_port",
                                     std::to_string(globalPort),
                                     "--health_enable=false"};
    process::SpawnOptions so;
    so.logPath = (dir_ / "output").string();
    // With the environment replaced, what the process needs is listed here; that is why the
    // fixture's variables and TSAN_OPTIONS are added by hand below.
    so.replaceEnv = true;
    so.env = {{"PATH", "/usr/bin:/bin"},
              {"HOST_IP", ip_},
              {"POD_IP", ip_},
              {"HOSTNAME", "host-" + id_},
              {"NODE_ID", id_},
              {"FUNCTIONTASK_HEALTH_PORT", std::to_string(healthPort)},
              {"FUNCTIONTASK_DELAY_EXIT_MS", "0"},
              {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "5000"}};
    for (const auto& kv : fixture->Environment()) so.env.push_back(kv);
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) so.env.emplace_back("TSAN_OPTIONS", tsan);
    pid_ = process::Spawn(argv, so);
  }
  // The process lives as long as this object, which also ends it when a failed ASSERT leaves the
  // test early.
  ~Node() { process::Kill(pid_); }

  // Joins the process's output with its run log, so a message is found in either. Both files are
  // read again in full on each call.
  std::string All() const {
    return Read(dir_ / "output") + Read(dir_ / "logs" / "functionbus-run.log");
  }
  // Matches text from the whole life of the process, not just from now on. A line logged before
  // the call satisfies it at once, so the text has to be specific to the event awaited.
  bool WaitLog(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return Eventually([&] { return All().find(text) != std::string::npos; }, timeout);
  }
  std::string SchedulerAddress() const { return ip_ + ":" + std::to_string(schedulerPort); }

  // Registers a worker-agent stand-in with `cpu` millicores; both ways are mutual TLS.
  std::unique_ptr<wa::WorkerAgentStandin> Agent(float cpu) const {
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = Read(fixture->certs.caCert);
    tls.pem_key_cert_pairs.push_back(
        {Read(fixture->certs.serverKey), Read(fixture->certs.serverCert)});
    // Port 0 leaves the choice to the system; the registration below reports the port that was
    // really taken.
    auto agent = wa::WorkerAgentStandin::Start(0, grpc::SslServerCredentials(tls));
    EXPECT_TRUE(agent) << agent.error().Text();
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so this return keeps the code below from dereferencing an error.
    if (!agent) return nullptr;
    (*agent)->SetSystemMetrics({{"CPU", {cpu, 0}}, {"Memory", {8192, 0}}});
    pb::RegisterWorkerRequest reg;
    reg.set_ip("127.0.0.1");
    reg.set_port(std::to_string((*agent)->Port()));
    reg.set_nodeip(ip_);
    reg.set_nodename(id_);
    reg.set_nodeid(id_);
    reg.set_workeragentid("worker-" + id_);
    reg.set_allocatablecpu(cpu);
    reg.set_allocatablememory(8192);
    auto stub = pb::LocalSchedulerService::NewStub(Dial(SchedulerAddress()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    // The node may not be listening yet. With wait-for-ready the call waits for the connection
    // instead of failing at once, and the 10 s deadline bounds that wait.
    ctx.set_wait_for_ready(true);
    pb::RegisterWorkerResponse rsp;
    const auto st = stub->RegisterWorker(&ctx, reg, &rsp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.code(), 0) << rsp.message();
    // Holds the caller back until the node has logged its resources, so the steps that follow do
    // not race with the registration's effects.
    EXPECT_TRUE(WaitLog("now NodeResources: ")) << All();
    return std::move(*agent);
  }

  int grpcPort = 0, schedulerPort = 0, metricsPort = 0, healthPort = 0;

 private:
  fs::path dir_;
  std::string ip_, id_;
  pid_t pid_ = -1;
};

// Ties a running global scheduler to a scope: the destructor stops it and waits for its end, so a
// successor can take over the same port afterwards. The etcd client is a raw pointer and must
// outlive this object.
struct Global {
  std::unique_ptr<Server> server;
  Global(config::Config c, const etcd3::EtcdClientInterface* etcd) {
    server = New("127.0.0.1", std::move(c), etcd);
    (void)server->Start();
  }
  ~Global() {
    server->Stop();
    (void)server->Wait();
  }
};

TEST(GlobalSchedulerNodesTest, TwoNodesUnderOneDomainSchedulerOverMutualTLS) {
  etcd3::EtcdConfig ec;
  ec.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
  auto client = etcd3::NewEtcdWatcher(ec);
  ASSERT_TRUE(client);
  etcd3::EtcdClient etcd(std::move(*client));
  // The etcd server is shared, and the checks below expect exactly one record under this prefix,
  // so records left by other tests must go first.
  ASSERT_TRUE(etcd.Delete(Call(), kTreePrefix, {etcd3::WithPrefix()}));
  ASSERT_TRUE(etcd.Delete(Call(), "/zd/", {etcd3::WithPrefix()}));
  // The function the creation names: the nodes read its resources and deploy request.
  ASSERT_TRUE(etcd.Put(Call(), "/zd/functions/business/vqk/tenant/t1/function/fn/version/v1",
                       R"({"funcMetaData":{"functionVersionUrn":"zd:cn:vqk:t1:function:fn:v1",)"
                       R"("runtime":"python3.9","handler":"main.handler"},)"
                       R"("codeMetaData":{"storage_type":"s3","objectId":"obj"},)"
                       R"("resourceMetaData":{"cpu":500,"memory":256}})"));

  // The global scheduler (and so its in-process domain schedulers) holds a certificate named
  // as the identity domain schedulers accept lineage calls from.
  auto wm =
      keys::MintCert(fixture->certs, fixture->dir, "worker-manager", fixture->ConfigWorkKey());
  ASSERT_TRUE(wm);
  // Room for every offset used below: with a first port of 30000, the global scheduler takes
  // 30000, the first domain scheduler 30001 and the one after the change of leader 30012, all
  // below the block's end at 30023.
  auto block = test::support::ports::PortBlock::Reserve(24);
  ASSERT_TRUE(block);
  const int globalPort = (*block)->First();
  config::Config c;
  // Under these levels two nodes, and later a third, share one domain scheduler; the single record
  // checked below depends on it.
  c.Levels = {3, 2};
  c.DeployDomainMode = config::kDeployProcess;
  c.GlobalSchedulerPort = globalPort;
  c.DomainSchedulerPort = globalPort + 1;
  c.DomainSchedulerPoolSize = 20;
  auto& t = c.MutualTLSConfig;
  t.TLSEnable = true;
  t.RootCAFile = fixture->certs.caCert;
  t.ModuleCertFile = wm->cert;
  t.ModuleKeyFile = wm->keyValue;
  t.ServerName = "localhost";

  const fs::path dir = fs::path(::testing::TempDir()) / ("gsnodes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Locals are destroyed in reverse order, so this has to be declared before the nodes that write
  // into the directory. As a destructor it also runs when an ASSERT returns early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};  // after the nodes are gone
  std::string domain;
  // Held by pointer so that the leader can be stopped in the middle of the test while the nodes
  // run on.
  auto g = std::make_unique<Global>(c, &etcd);
  Node a(dir / "a", "127.0.0.2", "node-a", globalPort);
  Node b(dir / "b", "127.0.0.3", "node-b", globalPort);
  {
    // The tree may only be counted after both nodes have logged their registration, since the
    // constructors return earlier.
    ASSERT_TRUE(a.WaitLog("succeed to register global scheduler, leader address ")) << a.All();
    ASSERT_TRUE(b.WaitLog("succeed to register global scheduler, leader address ")) << b.All();
    EXPECT_EQ(g->server->NodeTree().LeafNodeCount(), 2);
    auto first = etcd.GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
    // One record that names both nodes means that they were joined under the same domain
    // scheduler.
    ASSERT_EQ(first->kvs.size(), 1u);
    const std::string record = first->kvs[0].value;
    EXPECT_NE(record.find("\"node-a\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"node-b\""), std::string::npos) << record;
    const auto at = record.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << record;
    domain = record.substr(at, record.find('"', at) - at);

    // Node A gets 100 millicores and node B 4000, so a request for 500 fits on B alone.
    auto agentA = a.Agent(100);
    auto agentB = b.Agent(4000);
    ASSERT_TRUE(agentA && agentB);
    // The domain scheduler pulls both nodes over TLS; then a creation of 500 millicores goes
    // to node B, the only one with room.
    auto stub = pb::DomainSchedulerService::NewStub(Dial(domain));
    ASSERT_TRUE(Eventually([&] {
      // A gRPC client context serves one call only, so each attempt makes a new one.
      grpc::ClientContext ctx;
      pb::QuerySchedulersMetricsResponse all;
      if (!stub->QuerySchedulersMetrics(&ctx, {}, &all).ok()) return false;
      int withCPU = 0;
      for (const auto& [name, m] : all.subdomainschedulers()) {
        auto it = m.resources().find("CPU");
        if (it != m.resources().end() && it->second.total() > 0) ++withCPU;
      }
      // Both nodes must be known with their CPU before the creation is sent. Otherwise B might be
      // chosen just because A's figures had not arrived yet.
      return withCPU == 2;
    }));
    pb::ForwardScheduleRequest req;
    auto* cr = req.mutable_createreq();
    cr->set_requestid("req-big");
    // Tenant, function and version of the key stored in etcd above, whose record also asks for 500
    // CPU and 256 memory. Both nodes have memory to spare, so CPU alone decides.
    cr->set_function("t1/fn/v1");
    cr->set_traceid("job-1-trace-req-big");
    (*cr->mutable_schedulingops()->mutable_resources())["CPU"] = 500;
    (*cr->mutable_schedulingops()->mutable_resources())["Memory"] = 256;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + taskweave::test::support::Scaled(10s));
    pb::ForwardScheduleResponse placed;
    const auto st = stub->ForwardSchedule(&ctx, req, &placed);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(placed.code(), 0) << placed.message();
    // Checked on both sides: nothing was tried on A, and B got the creation exactly once.
    EXPECT_EQ(agentA->Deploys().size(), 0u);
    EXPECT_EQ(agentB->Deploys().size(), 1u);
  }
  // The leader stops while the nodes run on; the next one rebuilds the tree from etcd and
  // brings the domain scheduler back at a new address, which a new node's registration is given.
  g.reset();
  // A port other than the first leader's globalPort + 1, so an address left over from the old
  // leader cannot pass for the new one.
  c.DomainSchedulerPort = globalPort + 12;
  // Uses the same global port, which is free because the reset above waited for the old server to
  // end.
  Global next(c, &etcd);
  Node n(dir / "c", "127.0.0.4", "node-c", globalPort);
  ASSERT_TRUE(n.WaitLog("succeed to register global scheduler, leader address 127.0.0.1:" +
                        std::to_string(globalPort + 12)))
      << n.All();
  // Node A and node B carried over from the old leader, plus the newly registered node C.
  EXPECT_EQ(next.server->NodeTree().LeafNodeCount(), 3);
  auto rsp = etcd.GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
  // Still a single record: the new address has replaced the old one under the same domain
  // scheduler instead of adding a second entry.
  ASSERT_EQ(rsp->kvs.size(), 1u);
  EXPECT_NE(rsp->kvs[0].value.find("127.0.0.1:" + std::to_string(globalPort + 12)),
            std::string::npos)
      << rsp->kvs[0].value;
  EXPECT_NE(rsp->kvs[0].value.find("\"node-c\""), std::string::npos) << rsp->kvs[0].value;
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
