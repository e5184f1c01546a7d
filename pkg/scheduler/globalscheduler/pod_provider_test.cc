// The pod and manual providers against the fake cluster API: the objects sent, updates of
// objects that already exist, a domain scheduler that never gets ready, owner references, the
// manual Service, and a replacement handed to the tree's supervisor.
#include "pkg/scheduler/globalscheduler/pod_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/support/kube/fake_apiserver.h"

namespace taskweave::scheduler::globalscheduler {
namespace {

namespace k8s = taskweave::common::k8sclient;
namespace kube = taskweave::test::support::kube;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A fake API server with a client connected to it. Members are destroyed in reverse order, so the
// cluster lets go of its client before the server ends. The checks are EXPECT because gtest's
// ASSERT macros return from the function and cannot be used in a constructor.
struct Cluster {
  std::unique_ptr<kube::FakeApiServer> fake;
  std::shared_ptr<k8s::Client> client;
  explicit Cluster(kube::FakeOptions o = {}) {
    auto f = kube::FakeApiServer::Start(o);
    EXPECT_TRUE(f);
    fake = std::move(*f);
    k8s::RestConfig rc;
    rc.Host = fake->URL();
    auto c = k8s::Client::New(rc);
    EXPECT_TRUE(c);
    client = *c;
  }
};

// A port of 0 selects the provider's default. The Kubernetes settings are filled by position, so
// adding or moving a member of that struct shifts the values; "4Gi" must land in the memory limit,
// which the first test checks.
config::Config PodConfig(bool tls, int port = 0) {
  config::Config c;
  c.DomainSchedulerPort = port;
  c.MutualTLSConfig.TLSEnable = tls;
  c.MutualTLSConfig.SecretName = "module-secret";
  c.Kubernetes = {"ns", "4Gi", "2", "1Gi", "500m", "registry/domain-scheduler:1"};
  return c;
}

// Short enough that a pod that never gets ready costs a test about 2 s instead of the default
// three minutes.
PodProviderOptions Quick() {
  PodProviderOptions o;
  o.readyTimeout = 2s;
  o.readyPoll = 20ms;
  return o;
}

// Covers plain, TLS and custom-port settings by looking at the built objects directly; only the
// last check goes through a creation.
TEST(PodProviderTest, DeploymentAndServiceAsSent) {
  Cluster k;
  struct Case {
    bool tls;
    int port;
    std::vector<std::string> args;
    // Without TLS there is just log-config. With TLS it is 1 + conf.json + module Secret + 5
    // resource files = 8.
    std::size_t volumes;
  };
  const Case cases[] = {
      {false, 0, {"--name", "d1-ab12", "--level", "1"}, 1},
      {true, 0, {"--name", "d1-ab12", "--level", "1"}, 8},
      {false,
       30000,
       {"--name", "d1-ab12", "--level", "1", "--listen-address", "$(POD_IP):30000"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    PodResourceProvider p(k.client, PodConfig(c.tls, c.port), Quick());
    auto d = p.Deployment("d1-ab12", 1);
    ASSERT_TRUE(d);
    // Repeats the provider's fallback, so a changed default port has to be changed here as well.
    const int port = c.port ? c.port : 22771;
    const auto& pod = (*d)["spec"]["template"]["spec"];
    const auto& box = pod["containers"][0];
    EXPECT_EQ((*d)["metadata"]["labels"], (json{{"app", "domain-scheduler"}, {"name", "d1-ab12"}}));
    EXPECT_EQ((*d)["spec"]["replicas"], 1);
    EXPECT_EQ(box["args"], json(c.args));
    EXPECT_EQ(box["image"], "registry/domain-scheduler:1");
    EXPECT_EQ(box["ports"][0]["containerPort"], port);
    EXPECT_EQ(box["readinessProbe"]["tcpSocket"]["port"], port);
    EXPECT_EQ(box["resources"]["limits"]["memory"], "4Gi");
    EXPECT_EQ(pod["automountServiceAccountToken"], false);
    EXPECT_EQ(pod["volumes"].size(), c.volumes);
    // Goes over whatever mounts exist, so one added later without readOnly fails here.
    for (const auto& m : box["volumeMounts"]) EXPECT_EQ(m["readOnly"], true) << m.dump();
    if (c.tls) {
      // Configuration and key material come from a Secret, readable by the owner only.
      EXPECT_EQ(pod["volumes"][1]["secret"]["secretName"], "domain-scheduler-config");
      EXPECT_EQ(pod["volumes"][1]["secret"]["defaultMode"], 256);
      EXPECT_EQ(pod["volumes"][2]["secret"]["secretName"], "module-secret");
      // Index 7 is the last entry: log-config is 0, conf.json 1, the module Secret 2, apple to dog
      // 3 to 6, and wdo 7. Volumes and mounts are appended in step, so the same index fits both.
      EXPECT_EQ(pod["volumes"][7]["name"], "wdo");
      EXPECT_EQ(box["volumeMounts"][7]["mountPath"], "/home/zd/resource/wdo");
    }
    const auto s = p.Service("d1-ab12");
    EXPECT_EQ(s["spec"]["ports"][0]["port"], port);
    EXPECT_EQ(s["spec"]["selector"]["name"], "d1-ab12");
  }
  // "lots" is no Kubernetes quantity, so the creation fails while the Deployment is being built
  // and never reaches the wait.
  auto bad = PodConfig(false);
  bad.Kubernetes.LimitMem = "lots";
  PodResourceProvider p(k.client, bad, Quick());
  EXPECT_FALSE(p.CreateDomainScheduler("d1-x", 1));
}

// The case without an owner has to run first: both share one cluster, and the worker manager's
// Deployment stays there once it is put in.
TEST(PodProviderTest, CreatesWaitsAndAnswersTheClusterIP) {
  Cluster k;
  // Owner: the worker manager's Deployment, when there is one.
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner);
    if (owner) {
      k.fake->Put("deployments", {{"apiVersion", "apps/v1"},
                                  {"kind", "Deployment"},
                                  {"metadata", {{"name", "worker-manager"}, {"namespace", "ns"}}},
                                  {"spec", {{"replicas", 0}}}});
    }
    PodResourceProvider p(k.client, PodConfig(false), Quick());
    const std::string name = owner ? "d1-own" : "d1-free";
    auto address = p.CreateDomainScheduler(name, 1);
    ASSERT_TRUE(address) << address.error().Text();
    auto svc = k.fake->Get("services", "ns", name);
    ASSERT_TRUE(svc);
    // The expected address is built from the IP the fake server stored, which shows that the
    // provider answers the Service's address and not a pod's.
    EXPECT_EQ(*address, (*svc)["spec"]["clusterIP"].get<std::string>() + ":22771");
    auto d = k.fake->Get("deployments", "ns", name);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["metadata"].contains("ownerReferences"), owner);
    if (owner) {
      EXPECT_EQ((*d)["metadata"]["ownerReferences"][0]["name"], "worker-manager");
    }
  }
  // Both exist already: both are updated and the Service keeps its cluster IP.
  PodResourceProvider p(k.client, PodConfig(false), Quick());
  // Taken before the second creation, because afterwards the stored Service could no longer show
  // whether its IP had changed.
  const std::string ip = (*k.fake->Get("services", "ns", "d1-own"))["spec"]["clusterIP"];
  auto again = p.CreateDomainScheduler("d1-own", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ip + ":22771");
  // An unchanged address alone would not prove that anything was updated, so the requests are
  // counted too.
  EXPECT_GE(k.fake->CountRequests("update", "deployments"), 1);
  EXPECT_GE(k.fake->CountRequests("update", "services"), 1);
}

// readyReplicas never reaches 1, so the wait runs its full 2 s, after which the provider has to
// clean up what it created.
TEST(PodProviderTest, NotReadyInTimeDeletesBoth) {
  kube::FakeOptions o;
  o.kubeletDelay.reset();  // pods never get ready
  Cluster k(o);
  PodResourceProvider p(k.client, PodConfig(false), Quick());
  auto address = p.CreateDomainScheduler("d1-slow", 1);
  EXPECT_FALSE(address);
  EXPECT_FALSE(k.fake->Get("deployments", "ns", "d1-slow"));
  EXPECT_FALSE(k.fake->Get("services", "ns", "d1-slow"));
}

// Starts from a running domain scheduler, so that there is something to remove, and plays the
// supervisor's part on a second thread.
TEST(PodProviderTest, ReplacementSendsNameThenAddressAndRemovesTheOld) {
  Cluster k;
  PodResourceProvider p(k.client, PodConfig(false), Quick());
  ASSERT_TRUE(p.CreateDomainScheduler("d2-old1", 2));
  ReplacementChannel ch;
  std::vector<Replacement> got;
  // Needs its own thread because an offer waits for its receiver; taking on the test's thread
  // after the call would come too late. The 5 s limit lets the thread end, and the join return,
  // even if no address comes.
  std::thread supervisor([&] {
    while (auto r = ch.TakeFor(5s)) {
      got.push_back(*r);
      if (r->kind == Replacement::kAddress) break;
    }
  });
  ASSERT_TRUE(p.OnDssHeartbeatFailure("d2-old1", 2, ch));
  // got is filled by the other thread without a lock, so it may be read only after this join.
  supervisor.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Replacement::kName);
  EXPECT_EQ(got[0].text.rfind("d2-", 0), 0u);
  // Three characters of "d2-" and four random ones.
  EXPECT_EQ(got[0].text.size(), 7u);
  EXPECT_EQ(got[1].text,
            (*k.fake->Get("services", "ns", got[0].text))["spec"]["clusterIP"].get<std::string>() +
                ":22771");
  EXPECT_FALSE(k.fake->Get("deployments", "ns", "d2-old1"));
}

// The objects sent, whole, against the files under testdata/.
TEST(PodProviderTest, ObjectsMatchTheirGoldenFiles) {
  // The comparison is between parsed values, so key order and spacing in the files do not matter,
  // but the order of array entries such as volumes and mounts does. Any intended change to a
  // template needs the files changed with it.
  Cluster k;
  auto golden = [](const std::string& file) {
    std::ifstream in(std::string(GLOBALSCHEDULER_TESTDATA) + "/" + file);
    return json::parse(in);
  };
  PodResourceProvider plain(k.client, PodConfig(false), Quick());
  EXPECT_EQ(*plain.Deployment("d1-ab12", 1), golden("deployment.json"));
  EXPECT_EQ(plain.Service("d1-ab12"), golden("service.json"));
  PodResourceProvider tls(k.client, PodConfig(true), Quick());
  EXPECT_EQ(*tls.Deployment("d1-ab12", 1), golden("deployment_tls.json"));
}

// Without the Service a creation fails; once it exists, different names get the same address.
TEST(ManualProviderTest, EveryNodeGetsTheOneServicesAddress) {
  Cluster k;
  ManualResourceProvider none(k.client, PodConfig(false));
  EXPECT_FALSE(none.CreateDomainScheduler("d1-a", 1));
  // The Service has no ports here, so 30001 in the expected address can only come from the
  // configuration.
  k.fake->Put("services", {{"apiVersion", "v1"},
                           {"kind", "Service"},
                           {"metadata", {{"name", "domain-scheduler"}, {"namespace", "ns"}}},
                           {"spec", {{"clusterIP", "10.9.9.9"}}}});
  ManualResourceProvider p(k.client, PodConfig(false, 30001));
  EXPECT_EQ(*p.CreateDomainScheduler("d1-a", 1), "10.9.9.9:30001");
  EXPECT_EQ(*p.CreateDomainScheduler("d1-b", 1), "10.9.9.9:30001");
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
