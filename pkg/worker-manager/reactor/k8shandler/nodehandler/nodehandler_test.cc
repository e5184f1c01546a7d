/*
 * Runs the node event handler against a fake cluster, in-memory or real etcd and a recording
 * instance manager, and checks what events leave behind. Events built from small JSON nodes go
 * through HandleEvent; results are read back from the etcd record, the node cache, the cluster's
 * requests and pods, the recorded terminations and the log. The fixture keeps the cluster and
 * caches for a whole test, while Handler makes a new pool manager and handler over them, so the
 * previous handler must be gone by then. Pods and terminations change in background tasks, so the
 * cases drain before checking them.
 */
#include "pkg/worker-manager/reactor/k8shandler/nodehandler/nodehandler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::reactor::k8shandler::nodehandler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
namespace es = eventsource;

json Node(const std::string& name, bool ready, std::optional<json> labels = std::nullopt) {
  json n = {
      {"kind", "Node"},
      {"metadata", {{"name", name}}},
      {"status",
       {{"addresses", json::array({{{"type", "Hostname"}, {"address", name}},
                                   {{"type", "InternalIP"}, {"address", "10.0.0.5"}}})},
        {"allocatable", {{"cpu", "3500m"}, {"memory", "16Gi"}}},
        {"conditions", json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}})}}}};
  // Without labels the key is left out altogether, which is the case the record writes as
  // "label":null.
  if (labels) n["metadata"]["labels"] = *labels;
  return n;
}

// The event's kind is that of a node whatever the object is, so a case can wrap a Pod to reach the
// check of the object itself. The event gets its own copy of the JSON, so the caller may change
// its node afterwards.
es::Event NodeEvent(const std::string& type, const json& node) {
  return {es::kSourceKubernetes, type, es::kKindK8sNode, node["metadata"]["name"],
          std::make_shared<const json>(node)};
}

// Records terminations; a chosen instance fails.
class FakeInstanceManager : public instancemanager::InstanceManager {
 public:
  // The overrides from here to SyncInstanceCache are there to make the class concrete; they keep
  // no state and return empty results, and ScheduleInstance returns an error.
  Status CreateResourceGroup(const cache::ResGrpMeta&, cache::ResourceGroupObjectPtr) override {
    return Ok();
  }
  Status DeleteResourceGroup(const cache::ResGrpMeta&) override { return Ok(); }
  std::vector<cache::FunctionInstancePtr> GetAllInstances(const cache::FunctionKey&) override {
    return {};
  }
  cache::FunctionInstancePtr GetInstanceByID(const std::string&) override { return nullptr; }
  std::vector<cache::FunctionInstancePtr> GetInstanceByServiceID(const std::string&,
                                                                 const std::string&) override {
    return {};
  }
  int GetInstanceNum(const cache::FunctionKey&) override { return 0; }
  cache::ResourceGroupObjectPtr GetResourceGroup(const cache::ResGrpMeta&) override {
    return nullptr;
  }
  void HandleFunctionDelete(const cache::FunctionKey&) override {}
  Result<cache::FunctionInstancePtr> ScheduleInstance(
      apis::faasfunction::ScaleUpRequest&, const apis::faasfunction::FunctionService&) override {
    return Fail("unused");
  }
  Status SyncInstanceCache(std::optional<common::concurrency::StopSignal>) override { return Ok(); }
  std::pair<bool, Status> TerminateInstance(
      const apis::faasfunction::ScaleDownRequest& r) override {
    // The handler calls this from a background task, hence the lock around the list.
    std::lock_guard lock(mu);
    // The call is recorded before the failure is decided, so the failing instance is listed too. A
    // forced call would read "fn/i1 forced", so comparing with "fn/i1" also proves that force was
    // not used.
    terminated.push_back(r.FuncSvc.FuncMeta.FuncName + "/" + r.InstanceID +
                         (r.ForceDelete ? " forced" : ""));
    if (r.InstanceID == failing) return {false, Fail("reserved instance")};
    return {true, Ok()};
  }

  // Guards the list while tasks run. The cases read and clear it without the lock, which holds up
  // because they do so after Drain or before a handler exists.
  std::mutex mu;
  std::vector<std::string> terminated;
  // Set before the handler is made, since its tasks read it.
  std::string failing;
};

class NodeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::support::kube::FakeOptions fo;
    fo.simulateDeployments = false;  // the worker manager's own Deployment would take its pods
    cluster_.Start(fo);
    poolmanager::FillTestTemplate(settings_);
    auto& pm = settings_.containers.poolMgr;
    // The pool below is of type "vip", so it needs a runtime entry of that name to take its image
    // from.
    pm.RuntimeConfigs["vip"] = {"", "", "img/vip"};
    pm.Dynamic.WorkerImage = "img/dynamic";
    // The one configured pool is the tenant pool; its Deployment is called tenant-500-512-vip,
    // from the group, CPU, memory and type given here. The name holds no tenant, so pools of two
    // tenants on this entry would clash.
    pm.PoolList.Pool = {poolmanager::TestPoolEntry("tenant", "vip", 500, 512)};
    instances_ = std::make_unique<cache::instancecache::GenericInstanceCache>(
        memEtcd_, common::etcd3::EtcdConfig{}, InstanceOptions());
  }

  cache::instancecache::GenericInstanceCache::Options InstanceOptions() {
    cache::instancecache::GenericInstanceCache::Options o;
    // The instance cache gets the fixture's timers, which run on the fake clock, and its metric
    // and status hooks do nothing.
    o.timers = &timers_;
    o.metric = [](const auto&, std::string_view) {};
    o.statusSignal = [](const cache::FunctionKey&) {};
    return o;
  }

  // A pool manager (dynamic with functionCapability 2) and a handler over etcd.
  std::unique_ptr<NodeHandler> Handler(
      std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd, std::int64_t capability = 0) {
    // The capability is needed in two places: the pool manager reads it from the settings and the
    // handler from its Deps. Both must get the same value, or dynamic pods and the way instances
    // are removed would follow different modes. It is set before the pool manager is built from
    // the settings.
    settings_.containers.functionCapability = capability;
    poolmanager::PoolMgr::Options po;
    po.timers = &timers_;
    po.registry = &registry_;
    // Read at this moment, so a case that wants another wait must change podWait_ before it calls
    // Handler.
    po.podWait = podWait_;
    po.dynamicRetryBase = 0ms;  // the cases' dynamic pods never get ready: no back-off here
    po.removeWorker = [](const std::string&) {};
    // Assigning destroys the pool manager of an earlier call. A handler still alive would be left
    // with a dangling pointer, which is why the cases put each handler in its own scope.
    pools_ = std::make_unique<poolmanager::PoolMgr>(cluster_.client, settings_, po);
    Deps d;
    d.etcd = std::move(etcd);
    d.kubeClient = cluster_.client;
    d.instanceManager = &instanceManager_;
    d.instanceCache = instances_.get();
    d.poolManager = pools_.get();
    d.nodeCache = &nodes_;
    d.nameSpace = "ns";
    d.functionCapability = capability;
    return std::make_unique<NodeHandler>(std::move(d));
  }

  // Used where the stored bytes matter. The other cases use the in-memory etcd, whose failures can
  // be switched on and off.
  static std::shared_ptr<const common::etcd3::EtcdClientInterface> RealEtcd() {
    common::etcd3::EtcdConfig cfg;
    cfg.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
    auto client = common::etcd3::NewEtcdWatcher(cfg);
    EXPECT_TRUE(client) << client.error().Text();
    return std::make_shared<common::etcd3::EtcdClient>(*client);
  }

  // Tenants of the tenant pool Deployment created ("+t") and deleted ("-"), in order.
  std::vector<std::string> PoolChanges() {
    // Reads the requests since the last ClearRequests in the order they came. A delete carries no
    // tenant and shows as "-", so a node moving from t1 to t2 gives {"-", "+t2"}.
    std::vector<std::string> out;
    for (const auto& r : cluster_.fake->Requests()) {
      if (r.resource != "deployments") continue;
      if (r.verb == "delete") out.push_back("-");
      if (r.verb == "create") {
        // The tenant is the first value of the first required node affinity expression. If the
        // Deployment lacked it, the lookup would end in a null and get would throw, failing the
        // case.
        json d = json::parse(r.body);
        out.push_back("+" + d["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
                             ["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"]
                             [0]["matchExpressions"][0]["values"][0]
                                 .get<std::string>());
      }
    }
    return out;
  }

  // The worker ID must equal the name of the pod put into the cluster, as pod-i1 for i1, for the
  // pod to be found and deleted. DeployNode is n1 for every instance, even the one owned by
  // another node, so a clean-up that went by node name would be caught.
  void AddInstance(const std::string& id, const std::string& ownerIP) {
    auto i = std::make_shared<cache::FunctionInstance>();
    i->InstanceID = id;
    i->WorkerID = "pod-" + id;
    i->DeployNode = "n1";
    i->OwnerIP = ownerIP;
    i->FuncMeta = {"b", "t", "s", "fn", "1"};
    instances_->AddInstance(i);
  }

  // Order matters here: the clock comes before the timers built on it, and the pool manager comes
  // after what it uses, so that it is destroyed first.
  poolmanager::FakeCluster cluster_;
  poolmanager::TemplateSettings settings_;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  poolmanager::HostVolumeRegistry registry_;
  std::shared_ptr<cache::workercache::MemEtcd> memEtcd_ =
      std::make_shared<cache::workercache::MemEtcd>();
  std::unique_ptr<cache::instancecache::GenericInstanceCache> instances_;
  FakeInstanceManager instanceManager_;
  cache::nodecache::NodeCache nodes_;
  std::unique_ptr<poolmanager::PoolMgr> pools_;
  // How long a dynamic pod may take to get ready; the cases' pods never do, so it is short.
  std::chrono::milliseconds podWait_ = 50ms;
};

// Takes one node through add, update and delete, comparing the whole record text, so a change in
// field order or number format fails as well.
TEST_F(NodeHandlerTest, NodeRecordsInEtcd) {
  auto etcd = RealEtcd();
  auto h = Handler(etcd);
  const std::string key = "/zd/node/business/vqk/tenant/0/node/ns/node-a";
  // An empty string stands for an absent key, which is how the deletion is checked below; a failed
  // request is reported separately by the expectation.
  auto value = [&]() -> std::string {
    auto r = etcd->GetResponse(
        common::etcd3::CreateEtcdCtxInfo(common::etcd3::Context::Background()), key);
    EXPECT_TRUE(r);
    return r && !r->kvs.empty() ? r->kvs[0].value : std::string();
  };

  ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("node-a", true))));
  // 3500m is 3.5 cores and rounds up to 4; 16Gi is 16 * 1024^3 = 17179869184 bytes. The node
  // states no ephemeral storage, which gives 0.
  EXPECT_EQ(value(), R"({"nodeIP":"10.0.0.5","allocatableCPU":4,"allocatableMemory":17179869184,)"
                     R"("allocatableStorage":0,"label":null})");
  ASSERT_NE(nodes_.GetNodeInfo("node-a"), nullptr);

  // The labels are given with zone first, but the record must list them sorted by key. 100Mi is
  // 100 * 1048576 = 104857600 bytes, and 1500m is 1.5 bytes, which becomes 2.
  json labelled = Node("node-a", true, json{{"zone", "z1"}, {"disk", "ssd"}});
  labelled["status"]["allocatable"]["ephemeral-storage"] = "100Mi";
  labelled["status"]["allocatable"]["memory"] = "1500m";  // a fraction of a byte rounds up
  ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", labelled)));
  EXPECT_EQ(value(), R"({"nodeIP":"10.0.0.5","allocatableCPU":4,"allocatableMemory":2,)"
                     R"("allocatableStorage":104857600,"label":{"disk":"ssd","zone":"z1"}})");

  ASSERT_TRUE(h->HandleEvent(NodeEvent("Deleted", labelled)));
  EXPECT_EQ(value(), "");
  EXPECT_EQ(nodes_.GetNodeInfo("node-a"), nullptr);
}

// An etcd failure must come back as a failed event, since that is what makes the reactor try it
// again.
TEST_F(NodeHandlerTest, FailuresThatTheReactorRetries) {
  auto h = Handler(memEtcd_);
  memEtcd_->fail = true;
  test::support::logging::LogCapture logs;
  auto added = h->HandleEvent(NodeEvent("Added", Node("n1", true)));
  ASSERT_FALSE(added);
  EXPECT_EQ(logs.Count("failed to update node /zd/node/business/vqk/tenant/0/node/ns/n1 in etcd"),
            1);
  ASSERT_FALSE(h->HandleEvent(NodeEvent("Deleted", Node("n1", true))));
  EXPECT_EQ(logs.Count("failed to delete node /zd/node/business/vqk/tenant/0/node/ns/n1 in etcd"),
            1);
  // A retried add finds the node cached and only warns.
  memEtcd_->fail = false;
  ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("n1", true))));
  ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("n1", true))));
  // Two adds, one warning: the failed delete left no n1 in the node cache, so the first add is new
  // and the second finds it.
  EXPECT_EQ(logs.Count("node n1 already exists in node list"), 1);

  // Three events that are refused for different reasons: a foreign kind, a Pod inside a node
  // event, and an unknown event type. Etcd works again by now, so the errors come from these
  // checks.
  es::Event other = NodeEvent("Added", Node("n1", true));
  other.Kind = es::kKindK8sPod;
  EXPECT_EQ(h->HandleEvent(other).error().Text(), "failed to match");
  es::Event pod = NodeEvent("Added", json{{"kind", "Pod"}, {"metadata", {{"name", "p"}}}});
  EXPECT_EQ(h->HandleEvent(pod).error().Text(), "invalid resource type: Pod");
  es::Event odd = NodeEvent("Bookmark", Node("n1", true));
  EXPECT_EQ(h->HandleEvent(odd).error().Text(), "unsupported event type");
  EXPECT_EQ(logs.Count("unsupported event type Bookmark"), 1);
}

// Each step lists the pool requests it must cause. When the tenant changes, the delete has to come
// before the create, because both tenants' pools use the same Deployment name.
TEST_F(NodeHandlerTest, TenantPoolsFollowTheTenantLabel) {
  struct Step {
    const char* type;
    std::optional<json> labels;
    std::vector<std::string> changes;  // of this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const json t1 = {{"tenant_id", "t1"}};
  const json t2 = {{"tenant_id", "t2"}};
  const json other = {{"zone", "z"}};
  const Case cases[] = {
      {"added without labels, then labelled",
       {{"Added", std::nullopt, {}}, {"Updated", t1, {"+t1"}}}},
      {"added with a tenant, tenant changed",
       {{"Added", t1, {"+t1"}}, {"Updated", t2, {"-", "+t2"}}}},
      {"labels dropped", {{"Added", t1, {"+t1"}}, {"Updated", std::nullopt, {"-"}}}},
      {"same tenant, other labels",
       {{"Added", t1, {"+t1"}}, {"Updated", json{{"tenant_id", "t1"}, {"zone", "z"}}, {}}}},
      {"tenant label removed, others kept", {{"Added", t1, {"+t1"}}, {"Updated", other, {"-"}}}},
      {"tenant added beside other labels", {{"Added", other, {}}, {"Updated", t2, {"+t2"}}}},
      {"deleted", {{"Added", t2, {"+t2"}}, {"Deleted", t2, {"-"}}}},
      // The reactor keeps a key's latest event: an update can stand for the add before it.
      {"first seen in an update", {{"Updated", t1, {"+t1"}}, {"Updated", t2, {"-", "+t2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node cache outlives each case's handler. Without this the next case would start with n1
    // already known, and its first add would not count as new. The Deployment is removed after the
    // steps for the same reason.
    nodes_.DeleteNode(Node("n1", true));
    auto h = Handler(memEtcd_);
    for (const Step& s : c.steps) {
      // Keeps the requests of earlier steps out of this step's list.
      cluster_.fake->ClearRequests();
      ASSERT_TRUE(h->HandleEvent(NodeEvent(s.type, Node("n1", true, s.labels))));
      // Compared without a drain, so the pool requests must have been made by the time HandleEvent
      // returns.
      EXPECT_EQ(PoolChanges(), s.changes) << s.type;
    }
    (void)cluster_.fake->Remove("deployments", "ns", "tenant-500-512-vip");
  }
}

TEST_F(NodeHandlerTest, DynamicPodOfALabelledReadyNode) {
  // The pods must outlive the checks below: one deleted for not getting ready would be made again.
  // (2 s was too short for the checks on 2 busy cores; the test lasts about this long.)
  podWait_ = 6s;
  // Counts over the whole namespace, including pods left by an earlier handler of this test.
  auto dynamicPods = [&] {
    int n = 0;
    for (const auto& p : cluster_.fake->List("pods", "ns")) n += k8s::Label(p, "type") == "dynamic";
    return n;
  };
  // Hides the helper of the same name, hence the qualified call inside, and adds the ephemeral
  // storage that the helper leaves out.
  auto Node = [](const std::string& name, bool ready, std::optional<json> labels = std::nullopt) {
    json n = nodehandler::Node(name, ready, std::move(labels));
    n["status"]["allocatable"]["ephemeral-storage"] = "100Gi";
    return n;
  };
  {
    auto h = Handler(memEtcd_, 2);
    // Each of these two nodes misses one condition: the first is ready but has no labels, the
    // second has labels but is not ready.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("bare", true))));
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("sick", false, json{{"zone", "z"}}))));
    // Pods are created in the background, so a count of 0 would prove nothing before the tasks are
    // done.
    h->Drain();
    EXPECT_EQ(dynamicPods(), 0);
    // Turning ready makes it.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", Node("sick", true, json{{"zone", "z"}}))));
    h->Drain();
    EXPECT_EQ(dynamicPods(), 1);
    // A node that already runs one gets no second.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("sick", true, json{{"zone", "z"}}))));
    h->Drain();
    EXPECT_EQ(dynamicPods(), 1);
  }
  {
    nodes_.DeleteNode(Node("n2", true));
    auto h = Handler(memEtcd_, 0);  // not dynamic
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("n2", true, json{{"zone", "z"}}))));
    h->Drain();
    // The one pod is still that of node "sick" from the block above; n2 is ready and labelled but
    // gets none.
    EXPECT_EQ(dynamicPods(), 1);
  }
}

// Covers both ways of removing instances, and checks that it happens on the change from ready to
// not ready.
TEST_F(NodeHandlerTest, InstancesOfALostNodeAreRemoved) {
  AddInstance("i1", "10.0.0.5");
  AddInstance("i2", "10.0.0.5");
  AddInstance("elsewhere", "10.0.0.6");
  for (const char* id : {"i1", "i2", "elsewhere"}) {
    cluster_.fake->Put("pods",
                       {{"metadata", {{"name", std::string("pod-") + id}, {"namespace", "ns"}}}});
  }
  {
    // One pod per instance: the instances' pods go.
    auto h = Handler(memEtcd_, 0);
    // The ready add sets the state from which the next event is a loss, and by itself must delete
    // nothing.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Added", Node("n1", true))));
    h->Drain();
    EXPECT_EQ(cluster_.fake->CountRequests("delete", "pods"), 0);
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", Node("n1", false))));
    h->Drain();
    EXPECT_FALSE(cluster_.fake->Get("pods", "ns", "pod-i1"));
    EXPECT_FALSE(cluster_.fake->Get("pods", "ns", "pod-i2"));
    EXPECT_TRUE(cluster_.fake->Get("pods", "ns", "pod-elsewhere"));
    // Again (the informer's resync hands every node over every 30 min): a node that was not
    // ready before is not cleaned again.
    const int deletes = cluster_.fake->CountRequests("delete", "pods");
    // Capturing starts after the first clean-up, so the counts below cover later events alone.
    test::support::logging::LogCapture logs;
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", Node("n1", false))));
    h->Drain();
    EXPECT_EQ(logs.Count("start to clean worker on node n1"), 0);
    EXPECT_EQ(cluster_.fake->CountRequests("delete", "pods"), deletes);
    // Ready, then lost again: cleaned again.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", Node("n1", true))));
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Updated", Node("n1", false))));
    h->Drain();
    EXPECT_EQ(logs.Count("start to clean worker on node n1"), 1);
  }
  {
    // Shared pods: terminated through the instance manager, not forced; a failure is logged.
    nodes_.DeleteNode(Node("n1", true));
    instanceManager_.failing = "i2";
    auto h = Handler(memEtcd_, 2);
    test::support::logging::LogCapture logs;
    // A deletion cleans up even though the node's last state is ready and the cache no longer
    // knows it.
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Deleted", Node("n1", true))));
    h->Drain();
    // The order in which instances are terminated is not part of the check.
    std::sort(instanceManager_.terminated.begin(), instanceManager_.terminated.end());
    // i2 failed, yet i1 and i2 were both tried, so one failure does not stop the rest.
    EXPECT_EQ(instanceManager_.terminated, (std::vector<std::string>{"fn/i1", "fn/i2"}));
    EXPECT_EQ(logs.Count("failed to clean instance pod-i2 on node n1, err: reserved instance"), 1);
  }
  {
    // A node without an address owns nothing.
    instanceManager_.terminated.clear();
    // The empty owner would equal the empty IP of the node below if the two were simply compared;
    // nothing may be terminated.
    AddInstance("no-owner", "");
    json node = Node("n3", false);
    node["status"]["addresses"] = json::array();
    auto h = Handler(memEtcd_, 2);
    ASSERT_TRUE(h->HandleEvent(NodeEvent("Deleted", node)));
    h->Drain();
    EXPECT_TRUE(instanceManager_.terminated.empty());
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor::k8shandler::nodehandler
