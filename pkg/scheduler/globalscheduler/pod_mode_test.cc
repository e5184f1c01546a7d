// Pod mode end to end: the fake cluster's domain-scheduler pods run as real taskweave processes
// (the pod runner); a local scheduler registers and its domain scheduler is created, killed,
// replaced under a new name, and the tree, its records and the local scheduler follow.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "globalscheduler_service.grpc.pb.h"
#include "pkg/scheduler/globalscheduler/records.h"
#include "pkg/scheduler/globalscheduler/server.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/kube/pod_runner.h"
#include "test/support/ports/ports.h"

namespace taskweave::scheduler::globalscheduler {
namespace podmode {

namespace etcd3 = taskweave::common::etcd3;
namespace k8s = taskweave::common::k8sclient;
namespace kube = taskweave::test::support::kube;
namespace standins = taskweave::test::standins::scheduler;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Made anew for each request, because its 5 s start to run as soon as it exists.
etcd3::EtcdCtxInfo Ctx() {
  return etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
}

// Tries the predicate before looking at the clock, then every 20 ms, so it runs at least once even
// with a limit of zero.
template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Returns the address of the domain scheduler the host was put under, or an empty string when the
// call fails. The 60 s deadline is long because the first registration has to wait for a pod to
// start, which may itself take up to the 30 s of readyTimeout.
std::string Register(int port, const std::string& host, const std::string& address) {
  auto stub = ::scheduler::GlobalSchedulerService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  ctx.set_wait_for_ready(true);
  ::scheduler::RegisterLocalSchedulerRequest req;
  req.set_hostname(host);
  req.set_address(address);
  ::scheduler::RegisterLocalSchedulerResponse rsp;
  auto st = stub->RegisterLocalScheduler(&ctx, req, &rsp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return rsp.leaderaddress();
}

// The level-1 records: name -> address (a replacement also stores its local schedulers').
std::map<std::string, std::string> Records(const etcd3::EtcdClient& etcd) {
  std::map<std::string, std::string> out;
  auto rsp = etcd.GetResponse(Ctx(), std::string(kTreePrefix) + "domain-1/", {etcd3::WithPrefix()});
  // A failed read looks like no records at all, so a polling caller simply tries again.
  if (!rsp) return out;
  for (const auto& kv : rsp->kvs) {
    // The name is what follows the last slash: a key ending in domain-1/d1-x gives d1-x. A record
    // without an address is kept with an empty one, which the wait for the replacement tells apart
    // from a finished record.
    out[kv.key.substr(kv.key.rfind('/') + 1)] =
        nlohmann::json::parse(kv.value).value("address", "");
  }
  return out;
}

TEST(PodModeTest, KilledDomainSchedulerIsReplacedAndTheTreeFollows) {
  const fs::path dir = fs::temp_directory_path() / ("podmode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "conf.json") << R"({"mutualTLSConfig":{"tlsEnable":false}})";
  std::ofstream(dir / "log.json") << R"({"filepath":")" << (dir / "logs").string()
                                  << R"(","level":"DEBUG"})";
  auto block = test::support::ports::PortBlock::Reserve(2);
  ASSERT_TRUE(block);
  const int globalPort = (*block)->First();
  const int podPort = globalPort + 1;

  etcd3::EtcdConfig cfg;
  cfg.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
  auto etcd = etcd3::NewEtcdWatcher(cfg);
  ASSERT_TRUE(etcd);
  // Clears the shared etcd server, since the test counts the records under this prefix.
  ASSERT_TRUE(etcd->Delete(Ctx(), kTreePrefix, {etcd3::WithPrefix()}));

  kube::FakeOptions fo;
  // The pod runner below starts the pods as real processes, so the fake server must not act out
  // the Deployments itself.
  fo.simulateDeployments = false;
  auto fake = kube::FakeApiServer::Start(fo);
  ASSERT_TRUE(fake);
  k8s::RestConfig rc;
  rc.Host = (*fake)->URL();
  auto client = k8s::Client::New(rc);
  ASSERT_TRUE(client);

  kube::PodRunnerOptions ro;
  ro.binary = TASKWEAVE_BINARY;
  ro.globalSchedulerAddress = "127.0.0.1:" + std::to_string(globalPort);
  ro.logConfigPath = (dir / "log.json").string();
  ro.logDir = (dir / "logs").string();
  // The pods read conf.json, which turns TLS off just as the global scheduler's own configuration
  // does below; the two have to agree.
  ro.env = {{"DOMAIN_SCHEDULER_CONFIG_PATH", (dir / "conf.json").string()},
            {"DOMAIN_SCHEDULER_REGISTER_PAUSE_MS", "50"}};
  // Works on the fake server by reference, so it is declared after it and destroyed before it.
  kube::PodRunner runner(**fake, ro);

  // Plays the local scheduler: it answers metrics pulls and records the addresses it is notified
  // of.
  auto node = standins::DomainSchedulerStandin::Start();
  ASSERT_TRUE(node);
  (*node)->SetMetrics(standins::Figures(4000, 8192));

  config::Config c;
  c.Levels = {4};
  c.DeployDomainMode = config::kDeployPod;
  c.GlobalSchedulerPort = globalPort;
  c.DomainSchedulerPort = podPort;
  c.MutualTLSConfig.TLSEnable = false;
  c.Kubernetes = {"ns", "1Gi", "1", "512Mi", "500m", "registry/domain-scheduler:1"};
  ServerOptions so;
  so.kubernetes = *client;
  so.pod.readyTimeout = 30s;
  so.pod.readyPoll = 20ms;
  // The failure limit stays at its default of 3, so a killed pod is noticed after roughly 0.3 s,
  // or later when pulls run into the 500 ms time-out.
  so.heartbeat.interval = 100ms;
  so.heartbeat.pullTimeout = 500ms;
  // The server gets a raw pointer to the etcd client, which therefore has to live until the server
  // is gone.
  auto global = New("127.0.0.1", c, &*etcd, so);
  (void)global->Start();

  const std::string first = Register(globalPort, "node-a", (*node)->Address());
  ASSERT_FALSE(first.empty());
  // No polling is needed here: by the time the registration has answered, the record is expected
  // to be stored with the same address.
  auto records = Records(*etcd);
  ASSERT_EQ(records.size(), 1u);
  const std::string oldName = records.begin()->first;
  EXPECT_EQ(records.begin()->second, first);
  EXPECT_TRUE(first.ends_with(":" + std::to_string(podPort))) << first;

  // Kill the pod: three failed pulls later it is replaced under a new name.
  runner.Kill(oldName);
  // While the replacement is under way the old name may still be there, or the new one may have no
  // address yet. All three conditions together wait for the finished state: old name gone, one
  // record, address set.
  ASSERT_TRUE(Within(60s, [&] {
    auto r = Records(*etcd);
    return r.count(oldName) == 0 && r.size() == 1 && !r.begin()->second.empty();
  })) << "records never showed the replacement";
  records = Records(*etcd);
  const std::string newName = records.begin()->first;
  const std::string second = records.begin()->second;
  EXPECT_NE(newName, oldName);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(newName.rfind("d1-", 0), 0u);
  EXPECT_NE(second, first);
  // Looks at the last notification only, as the local scheduler may have been told of other
  // addresses before.
  EXPECT_TRUE(Within(10s, [&] {
    const auto n = (*node)->Notified();
    return !n.empty() && n.back() == second;
  }));
  // The old Deployment goes after the new record is written.
  EXPECT_TRUE(Within(10s, [&] { return !(*fake)->Get("deployments", "ns", oldName); }));
  // The next registration goes under the replacement.
  EXPECT_EQ(Register(globalPort, "node-b", "127.0.0.1:1"), second);

  // Stopped and waited for before it is destroyed, and destroyed before the directory goes.
  global->Stop();
  (void)global->Wait();
  global.reset();
  fs::remove_all(dir);
}

}  // namespace podmode
}  // namespace taskweave::scheduler::globalscheduler
