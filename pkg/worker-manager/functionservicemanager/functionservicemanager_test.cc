/*
 * Exercises the manager against a real etcd server and a real function service cache, with a
 * recording double in place of the instance manager. The fixture joins them: tests publish records
 * or call the manager, drain its tasks, then look at the cached object, the status record in etcd
 * and the requests the double has collected. Time for the controller moves only when a test
 * advances the fake clock and runs the due timers. Checks on tasks must come after DrainTasks, and
 * the double's mutex must be free while manager or controller work is awaited, since that work
 * takes it too.
 */
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/worker-manager/utils/errors.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::functionservicemanager {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = common::etcd3;
namespace faas = apis::faasfunction;
using nlohmann::json;
using test::support::Eventually;

const std::string kHexKey(64, 'a');  // the worker work key of these tests
const FunctionKey kFn{"vqk", "t1", "svc", "fn", "$latest"};
// Where a lookup of kFn reads its metadata. The service "svc" and the function "fn" of the key
// appear joined as "0-svc-fn", which is also the name the published record carries.
const std::string kFnEtcdKey =
    "/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/$latest";
// The doubled slash belongs to the key; a status written by the cache is only found under exactly
// this spelling.
const std::string kStatusKey = "/repo/FunctionStatus/vqk/t1//0-svc-fn/$latest/";

// Builds a new context for each call, so every etcd request has five seconds of its own and a
// stuck server fails the test instead of hanging it.
etcd3::EtcdCtxInfo Ctx() { return {etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)}; }

// Encrypts with the same key that the fixture's lookup returns, so the manager can read the value
// back. The check is an EXPECT because ASSERT macros need a function returning void.
std::string Seal(std::string_view plain) {
  auto sealed = common::crypto::Encrypt(plain, kHexKey);
  EXPECT_TRUE(sealed);
  return sealed ? *sealed : std::string();
}

// A published metadata record in the JSON form stored in etcd. minInstance arrives in the loaded
// spec as AutoScalerConfig.MinimumScale, which the lookup test checks with 1.
json Record(const std::string& name, const std::string& version, int minInstance = 0) {
  return {{"funcMetaData",
           {{"name", name},
            {"functionUrn", "zd:cn:vqk:t1:function:" + name},
            {"functionVersionUrn", "zd:cn:vqk:t1:function:" + name + ":" + version},
            {"runtime", "java8"},
            {"handler", "a::b"},
            {"timeout", 30},
            {"version", version}}},
          {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}},
          {"extendedMetaData", {{"instance_meta_data", {{"minInstance", minInstance}}}}}};
}

// The base spec for tests that call AddFunctionService directly, without etcd. It contains an
// encrypted value, a plain value and one layer, so that the table of changes has something of each
// kind to alter.
FunctionService Service(const FunctionKey& key = kFn) {
  FunctionService fs;
  fs.FuncMeta = key;
  auto& c = fs.Spec.Configuration;
  c.FunctionName = key.FuncName;
  c.FunctionVersion = key.FuncVersion;
  c.Handler = {"a", "b", std::nullopt};
  c.Timeout = 30;
  c.Runtime.Language = "java8";
  c.Resource.CPU = 500;
  c.Resource.Memory = 256;
  // The encrypted entry has to stay first: the cases below change it as Env[0].
  c.Env = {{"ENVIRONMENT_KEY", Seal("secret"), {}}, {"PLAIN", "p", {}}};
  c.Layers = std::vector<faas::Layer>{{"app", "bkt", "obj", "http://one", "sha-1"}};
  fs.Spec.Code.Location.Nsp.ObjectID = "code-1";
  return fs;
}

// An instance manager double: records what the function service manager asks of it.
class FakeInstanceManager : public instancemanager::InstanceManager {
 public:
  Status CreateResourceGroup(const cache::ResGrpMeta&, cache::ResourceGroupObjectPtr) override {
    return Ok();
  }
  Status DeleteResourceGroup(const cache::ResGrpMeta&) override { return Ok(); }
  // Ignores the key and returns the list a test has set, so one list serves whichever function is
  // being cleaned.
  std::vector<cache::FunctionInstancePtr> GetAllInstances(const FunctionKey&) override {
    std::lock_guard lock(mu);
    return instances;
  }
  cache::FunctionInstancePtr GetInstanceByID(const std::string&) override { return nullptr; }
  std::vector<cache::FunctionInstancePtr> GetInstanceByServiceID(const std::string&,
                                                                 const std::string&) override {
    return {};
  }
  // Called from status tasks, so the number is an atomic and needs no lock.
  int GetInstanceNum(const FunctionKey&) override { return instanceNum.load(); }
  cache::ResourceGroupObjectPtr GetResourceGroup(const cache::ResGrpMeta&) override {
    return nullptr;
  }
  void HandleFunctionDelete(const FunctionKey& key) override {
    std::lock_guard lock(mu);
    deleted.push_back(key);
  }
  // Records the request, and a successful placement raises reserved. The fixture feeds that number
  // back to the controller, which is how a later pass knows that the minimum has been reached.
  Result<cache::FunctionInstancePtr> ScheduleInstance(instancemanager::ScaleUpRequest& req,
                                                      const FunctionService&) override {
    std::lock_guard lock(mu);
    scheduled.push_back(req);
    if (failSchedule) return Fail("no fit worker available");
    ++reserved;
    return std::make_shared<cache::FunctionInstance>();
  }
  Status SyncInstanceCache(std::optional<common::concurrency::StopSignal>) override { return Ok(); }
  // Reports success each time and leaves instances as it is, so the number of recorded requests
  // equals the number of instances the manager chose to remove.
  std::pair<bool, Status> TerminateInstance(const instancemanager::ScaleDownRequest& req) override {
    std::lock_guard lock(mu);
    terminated.push_back(req);
    return {true, Ok()};
  }

  std::mutex mu;
  std::vector<cache::FunctionInstancePtr> instances;
  std::vector<FunctionKey> deleted;
  std::vector<instancemanager::ScaleUpRequest> scheduled;
  std::vector<instancemanager::ScaleDownRequest> terminated;
  bool failSchedule = false;
  int reserved = 0;
  std::atomic<int> instanceNum{0};
};

class FunctionServiceManagerTest : public ::testing::Test {
 protected:
  // Also called by hand between table cases, so it must build a complete fresh setup: etcd
  // prefixes emptied, a new cache and a new manager.
  void SetUp() override {
    auto& server = test::support::etcd::SharedEtcd();
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server.Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // The etcd server is shared between tests, so records left by an earlier one would otherwise
    // be found by lookups and synchronisation.
    ASSERT_TRUE(client_.Delete(Ctx(), "/zd/functions", {etcd3::WithPrefix()}));
    ASSERT_TRUE(client_.Delete(Ctx(), "/repo/FunctionStatus/", {etcd3::WithPrefix()}));
    cache::functionservicecache::FunctionServiceCache::Options co;
    co.etcd = [this] { return std::optional<etcd3::EtcdClient>(client_); };
    co.deployDir = [] { return std::string("/dcache"); };
    co.keys = Keys();
    co.callTimeout = 2s;
    cache_ = std::make_unique<cache::functionservicecache::FunctionServiceCache>(co);
    // The lambda reads leads_ at every call, so a test can turn a follower into a leader without
    // building a new manager.
    manager_ = Make([this] { return leads_.load(); });
  }
  // The manager has to go before SetUp replaces cache_, because it keeps a plain pointer to the
  // cache and its tasks may still be using it.
  void TearDown() override { manager_.reset(); }

  // Answers any key name with the test key. The cache and the manager get the same lookup, so
  // signatures and decrypted values agree between them.
  static faas::WorkKeyLookup Keys() {
    return [](std::string_view) { return kHexKey; };
  }
  std::unique_ptr<GenericFunctionServiceManager> Make(std::function<bool()> isLeader) {
    GenericFunctionServiceManager::Options o;
    o.cache = cache_.get();
    o.isLeader = std::move(isLeader);
    // The controller's timers hang on the fake clock and so fire only when a test calls RunDue.
    o.controller.timers = &timers_;
    // Counts successful placements over all functions, whichever key is asked for; exact numbers
    // are therefore only checked in a test with a single function.
    o.controller.reservedNum = [this](const FunctionKey&) {
      std::lock_guard lock(instances_.mu);
      return instances_.reserved;
    };
    o.nameSpace = [] { return std::string("ns-1"); };
    o.keys = Keys();
    return std::make_unique<GenericFunctionServiceManager>(&instances_, std::move(o));
  }
  // Returns null for a function that is not cached, so tests can compare pointers to tell a kept
  // object from a replaced one.
  cache::FunctionServiceObjectPtr Cached(const FunctionKey& key = kFn) {
    auto got = cache_->GetFunctionServiceFromCache(key);
    return got ? *got : nullptr;
  }
  cache::FunctionInstancePtr InstanceWithSig(const std::string& id, const std::string& sig,
                                             bool reserved) {
    auto i = std::make_shared<cache::FunctionInstance>();
    i->InstanceID = id;
    i->FuncMeta = kFn;
    i->FuncSig = sig;
    i->Reserved = reserved;
    return i;
  }
  // Gives an empty object while the record is missing, so a polling check can read a default of 0
  // instead of failing on a parse.
  json StatusRecord() {
    auto got = client_.GetResponse(Ctx(), kStatusKey);
    return got && got->kvs.size() == 1 ? json::parse(got->kvs[0].value) : json::object();
  }

  test::support::logging::LogCapture log_;
  common::concurrency::FakeClock clock_;
  // Built from clock_, which therefore has to be declared before it.
  common::concurrency::TimerService timers_{clock_};
  etcd3::EtcdClient client_;
  std::unique_ptr<cache::functionservicecache::FunctionServiceCache> cache_;
  FakeInstanceManager instances_;
  std::atomic<bool> leads_{true};
  // Declared last and so destroyed first, while the cache, the double, the timers and leads_ that
  // it refers to still exist.
  std::unique_ptr<GenericFunctionServiceManager> manager_;
};

// A second delivery creates, updates or leaves alone by comparing function service specs; an
// update removes the instances whose signature is not the new one.
TEST_F(FunctionServiceManagerTest, AddUpdatesOnlyWhatChanged) {
  // updated tells whether the cached object is replaced, terminates whether instances are removed
  // as well. The two differ for the code location and for a tag: the spec changes, the signature
  // does not.
  struct Case {
    std::string name;
    std::function<void(FunctionService&)> change;
    bool updated;
    bool terminates;  // the configuration, and so the signature, changed
  };
  const std::vector<Case> cases = {
      {"the same spec", [](FunctionService&) {}, false, false},
      {"a value encrypted again",
       [](FunctionService& fs) { fs.Spec.Configuration.Env[0].Value = Seal("secret"); }, false,
       false},
      {"a layer's bucket URL and digest",
       [](FunctionService& fs) {
         (*fs.Spec.Configuration.Layers)[0].BucketURL = "http://two";
         (*fs.Spec.Configuration.Layers)[0].Sha256 = "sha-2";
       },
       false, false},
      {"empty tags instead of none", [](FunctionService& fs) { fs.Spec.Tags = {}; }, false, false},
      {"an encrypted value's plain text",
       [](FunctionService& fs) { fs.Spec.Configuration.Env[0].Value = Seal("other"); }, true, true},
      {"a layer added",
       [](FunctionService& fs) {
         fs.Spec.Configuration.Layers->push_back({"app", "bkt", "obj2", "", ""});
       },
       true, true},
      {"the code location",
       [](FunctionService& fs) { fs.Spec.Code.Location.Nsp.ObjectID = "code-2"; }, true, false},
      {"a tag", [](FunctionService& fs) { fs.Spec.Tags["team"] = "a"; }, true, false},
      {"the handler", [](FunctionService& fs) { fs.Spec.Configuration.Handler.Entry = "c"; }, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the setup gtest has already made; each later one rebuilds it, so no
    // cached function carries over. The double is a fixture member that survives the rebuild,
    // which is why its list is cleared by hand.
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
      std::lock_guard lock(instances_.mu);
      instances_.terminated.clear();
    }
    const FunctionService base = Service();
    ASSERT_TRUE(manager_->AddFunctionService(base));
    auto first = Cached();
    ASSERT_NE(first, nullptr);
    {
      std::lock_guard lock(instances_.mu);
      // Both instances carry the first signature. If the change yields a new one, both are
      // outdated and two terminations are expected; if not, none.
      instances_.instances = {InstanceWithSig("i-1", first->FunctionSignature, false),
                              InstanceWithSig("i-2", first->FunctionSignature, true)};
    }
    FunctionService next = base;
    c.change(next);
    ASSERT_TRUE(manager_->AddFunctionService(next));
    // Old instances are removed in a task, so without draining, the check for an empty list could
    // pass too early. The lock is taken only afterwards because that task needs it.
    manager_->DrainTasks();
    auto now = Cached();
    ASSERT_NE(now, nullptr);
    // Pointer identity shows whether the object was replaced, even where the visible fields would
    // look the same.
    EXPECT_EQ(now != first, c.updated);
    std::lock_guard lock(instances_.mu);
    if (!c.updated) {
      EXPECT_TRUE(instances_.terminated.empty());
      continue;
    }
    EXPECT_EQ(now->FuncSvc.Spec.Configuration.Handler.Entry, next.Spec.Configuration.Handler.Entry);
    EXPECT_EQ(now->FuncSvc.Spec.Code.Location.Nsp.ObjectID, next.Spec.Code.Location.Nsp.ObjectID);
    // The function keeps its context and status slot.
    EXPECT_FALSE(now->Ctx.Done());
    // Cancelling through the old object must end the new one's context: both share it, and the
    // running status task depends on that.
    first->CancelFunc();
    EXPECT_TRUE(now->Ctx.Done());
    if (!c.terminates) {
      EXPECT_EQ(now->FunctionSignature, first->FunctionSignature);
      EXPECT_TRUE(instances_.terminated.empty());
      continue;
    }
    EXPECT_NE(now->FunctionSignature, first->FunctionSignature);
    ASSERT_EQ(instances_.terminated.size(), 2u);  // the reserved one too: forced
    for (const auto& t : instances_.terminated) {
      EXPECT_TRUE(t.ForceDelete);
      EXPECT_EQ(t.Applier, "worker-manager");
    }
  }
}

TEST_F(FunctionServiceManagerTest, CreateRegistersAndWritesTheStatus) {
  // The record starts at 0 instances and "unavailable", so seeing 2 and "available" later proves
  // that the status task has written it.
  ASSERT_TRUE(client_.Put(Ctx(), kStatusKey, R"({"Status":"unavailable","InstanceNum":0})"));
  instances_.instanceNum = 2;
  ASSERT_TRUE(manager_->AddFunctionService(Service()));
  EXPECT_TRUE(manager_->ReservedInstanceController().Registered(kFn));
  // The status is written by a task in the background, hence the polling.
  ASSERT_TRUE(Eventually([&] { return StatusRecord().value("InstanceNum", 0) == 2; }));
  EXPECT_EQ(StatusRecord()["Status"], "available");

  // Deletion: out of the cache and the controller, context cancelled, instances removed.
  auto object = Cached();
  ASSERT_TRUE(manager_->DeleteFunctionService(kFn));
  EXPECT_EQ(Cached(), nullptr);
  EXPECT_TRUE(object->Ctx.Done());
  EXPECT_FALSE(manager_->ReservedInstanceController().Registered(kFn));
  // HandleFunctionDelete is called from a task, so the list is complete only after draining.
  manager_->DrainTasks();
  {
    std::lock_guard lock(instances_.mu);
    ASSERT_EQ(instances_.deleted.size(), 1u);
    EXPECT_EQ(instances_.deleted[0], kFn);
  }
  // A status signal after the deletion is dropped; the status task has ended.
  cache_->UpdateFunctionStatus(kFn);
  ASSERT_TRUE(
      Eventually([&] { return log_.Count("no longer need to update function status") == 1; }));
  // A repeated deletion fails on the cache lookup, before any task is started, so the double still
  // holds a single entry below.
  auto again = manager_->DeleteFunctionService(kFn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "function name not found");
  std::lock_guard lock(instances_.mu);
  EXPECT_EQ(instances_.deleted.size(), 1u);
}

TEST_F(FunctionServiceManagerTest, LookupLoadsFromEtcdOnDemand) {
  auto absent = manager_->GetFunctionService(kFn);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Code(), 4024);
  // A failed lookup must leave nothing behind, or the record published next would never be loaded.
  EXPECT_EQ(Cached(), nullptr);

  ASSERT_TRUE(client_.Put(Ctx(), kFnEtcdKey, Record("0-svc-fn", "$latest", 1).dump()));
  // Concurrent first lookups create the function service once.
  std::vector<cache::FunctionServiceObjectPtr> got(8);
  {
    std::vector<std::jthread> readers;
    // Each thread writes a slot of its own, and the jthreads are joined at the end of the block,
    // so got needs no lock when it is read.
    for (auto& slot : got) {
      readers.emplace_back([&] {
        auto r = manager_->GetFunctionService(kFn);
        if (r) slot = *r;
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->FuncSvc.Spec.Configuration.AutoScalerConfig.MinimumScale, 1);
  // Equal pointers alone could hide a second creation that was overwritten; the log count rules
  // that out.
  EXPECT_EQ(log_.Count("create function service"), 1);
  EXPECT_TRUE(manager_->ReservedInstanceController().Registered(kFn));
}

// A replica that does not lead only caches what it loads; leading later gives the function its
// controller entry and status task.
TEST_F(FunctionServiceManagerTest, FollowerOnlyCaches) {
  // Set before the lookup, since leadership is asked for at the moment the object is created.
  leads_ = false;
  ASSERT_TRUE(client_.Put(Ctx(), kFnEtcdKey, Record("0-svc-fn", "$latest", 2).dump()));
  ASSERT_TRUE(client_.Put(Ctx(), kStatusKey, R"({"Status":"unavailable","InstanceNum":0})"));
  instances_.instanceNum = 3;
  auto got = manager_->GetFunctionService(kFn);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(manager_->ReservedInstanceController().Registered(kFn));
  // A forced pass gives the controller its chance: with a minimum of 2 it would place instances
  // now if the function were registered.
  manager_->ReservedInstanceController().Pass();
  manager_->ReservedInstanceController().WaitIdle();
  // Something that must not happen cannot be polled for, so the test leaves a status task some
  // time in which it would have written.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StatusRecord()["InstanceNum"], 0);  // no status task wrote it
  {
    std::lock_guard lock(instances_.mu);
    EXPECT_TRUE(instances_.scheduled.empty());
  }

  // Another function loaded meanwhile and then unpublished.
  FunctionKey gone = kFn;
  gone.FuncVersion = "7";
  const std::string goneKey = "/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/7";
  ASSERT_TRUE(client_.Put(Ctx(), goneKey, Record("0-svc-fn", "7").dump()));
  ASSERT_TRUE(manager_->GetFunctionService(gone));
  // Removes the record without telling the manager, so version 7 stays cached until a
  // synchronisation finds it unpublished.
  ASSERT_TRUE(client_.Delete(Ctx(), goneKey));

  leads_ = true;
  // As leader, the manager finds only "$latest" published. That function is activated and keeps
  // its object, while version 7 is dropped from the cache.
  ASSERT_TRUE(manager_->SyncFunctionService());
  EXPECT_EQ(Cached(gone), nullptr);
  EXPECT_EQ(Cached(), *got);  // the same spec: not replaced
  EXPECT_TRUE(manager_->ReservedInstanceController().Registered(kFn));
  ASSERT_TRUE(Eventually([&] { return StatusRecord().value("InstanceNum", 0) == 3; }));
}

TEST_F(FunctionServiceManagerTest, SyncAddsEveryUsableFunction) {
  ASSERT_TRUE(client_.Put(Ctx(), kFnEtcdKey, Record("0-svc-fn", "$latest").dump()));
  ASSERT_TRUE(client_.Put(Ctx(), "/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/1",
                          Record("0-svc-fn", "1").dump()));
  json broken = Record("0-svc-fn", "2");
  // A timeout of 0 makes this record unusable. It is left out on loading, and the synchronisation
  // still succeeds for the other two.
  broken["funcMetaData"]["timeout"] = 0;
  ASSERT_TRUE(client_.Put(Ctx(), "/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/2",
                          broken.dump()));
  ASSERT_TRUE(manager_->SyncFunctionService());
  FunctionKey v1 = kFn;
  v1.FuncVersion = "1";
  FunctionKey v2 = kFn;
  v2.FuncVersion = "2";
  EXPECT_NE(Cached(kFn), nullptr);
  EXPECT_NE(Cached(v1), nullptr);
  EXPECT_EQ(Cached(v2), nullptr);
  // The same metadata delivered again (the watch's first events) changes nothing.
  auto object = Cached(kFn);
  // Read from etcd again, so an equal but separate copy is delivered, much as a watch would do.
  auto again = cache_->GetFunctionServiceFromEtcd(kFn);
  ASSERT_TRUE(again);
  ASSERT_TRUE(manager_->AddFunctionService(*again));
  manager_->DrainTasks();
  EXPECT_EQ(Cached(kFn), object);
  std::lock_guard lock(instances_.mu);
  EXPECT_TRUE(instances_.terminated.empty());
}

// The controller tops the function up to its minimum through AddReservedInstance.
TEST_F(FunctionServiceManagerTest, ReservedInstancesUpToTheMinimum) {
  FunctionService fs = Service();
  fs.Spec.Configuration.AutoScalerConfig.MinimumScale = 2;
  fs.Spec.Configuration.Resource.CustomResources = R"({"nvidia.com/gpu":1})";
  fs.Spec.Configuration.UserType = "vip";
  ASSERT_TRUE(manager_->AddFunctionService(fs));
  auto& controller = manager_->ReservedInstanceController();
  controller.Run();
  // Moves the fake time on and runs the timers by hand, then waits for the placements they start,
  // so the count below is exact.
  clock_.Advance(50ms);
  timers_.RunDue();
  controller.WaitIdle();
  {
    std::lock_guard lock(instances_.mu);
    // None reserved and a minimum of 2 make two placements.
    ASSERT_EQ(instances_.scheduled.size(), 2u);
    for (const auto& r : instances_.scheduled) {
      EXPECT_TRUE(r.Reserved);
      EXPECT_TRUE(r.ForceDeploy);
      EXPECT_EQ(r.Applier, "worker-manager");
      EXPECT_EQ(r.Namespace, "ns-1");
      EXPECT_EQ(r.Language, "java8");
      EXPECT_EQ(r.FuncKey, kFn);
      EXPECT_EQ(r.FuncSig, Cached()->FunctionSignature);
      EXPECT_EQ(r.ResourceSpec, (faas::Resource{500, 256, {{"nvidia.com/gpu", 1}}}));
    }
  }
  // The double now reports 2 reserved instances, which equals the minimum, so this pass adds none.
  controller.Pass();  // at the minimum now
  controller.WaitIdle();
  {
    std::lock_guard lock(instances_.mu);
    EXPECT_EQ(instances_.scheduled.size(), 2u);
  }
  // Raising the minimum places the difference; an ordinary user type is not forced.
  fs.Spec.Configuration.AutoScalerConfig.MinimumScale = 3;
  fs.Spec.Configuration.UserType = "";
  ASSERT_TRUE(manager_->AddFunctionService(fs));
  controller.Pass();
  controller.WaitIdle();
  {
    std::lock_guard lock(instances_.mu);
    // With 2 in place and a minimum of 3, one request is added to the two already recorded.
    ASSERT_EQ(instances_.scheduled.size(), 3u);
    EXPECT_FALSE(instances_.scheduled.back().ForceDeploy);
  }
  // Custom resources that are not a JSON object of integers fail before any placement.
  fs.Spec.Configuration.Resource.CustomResources = "gpu=1";
  fs.Spec.Configuration.AutoScalerConfig.MinimumScale = 4;
  ASSERT_TRUE(manager_->AddFunctionService(fs));
  // Called directly, without the controller in between, so that the returned failure can be
  // checked.
  EXPECT_FALSE(manager_->AddReservedInstance(kFn));
  EXPECT_EQ(log_.Count("failed to parse custom resource gpu=1 with error"), 1);
  std::lock_guard lock(instances_.mu);
  EXPECT_EQ(instances_.scheduled.size(), 3u);
}

// Managers made and destroyed while functions come and go, their tasks and loops running.
TEST_F(FunctionServiceManagerTest, StartStopStress) {
  for (int round = 0; round < 20; ++round) {
    // No leadership function is given, so this manager always leads. It shares the cache with the
    // fixture's own manager.
    auto m = Make(nullptr);
    m->ReservedInstanceController().Run();
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        FunctionKey k = kFn;
        // The cache outlives the rounds, so names contain round and thread, as in "fn3-1", and no
        // thread meets another's function.
        k.FuncName = "fn" + std::to_string(round) + "-" + std::to_string(t);
        FunctionService fs = Service(k);
        fs.Spec.Configuration.AutoScalerConfig.MinimumScale = 1;
        (void)m->AddFunctionService(fs);
        fs.Spec.Configuration.Handler.Entry = "changed";
        (void)m->AddFunctionService(fs);
        // Threads 0 and 2 delete their function, 1 and 3 leave theirs active, so the destructor
        // meets both kinds.
        if (t % 2 == 0) (void)m->DeleteFunctionService(k);
      });
    }
    clock_.Advance(50ms);
    timers_.RunDue();
    // Joins the threads, so that no call into the manager is under way when it is destroyed at the
    // end of the round.
    workers.clear();
    // Destroyed with status tasks and placements possibly running.
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::functionservicemanager
