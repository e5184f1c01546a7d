/*
 * Checks the instance cache from both sides: what its getters answer, and which records stand in
 * etcd afterwards. Most cases run against an etcd server started by the fixture; the thread stress
 * and the worker-removal case use an in-memory etcd instead. AddInstance and DelInstance return
 * before etcd is touched, so a test calls DrainRecordWrites before it looks at the records or the
 * failure table. Where retry timing matters, the timers hang on a fake clock that the test moves
 * itself, while the stress case runs them on real time.
 */
#include "pkg/worker-manager/cache/instancecache/instancecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/utils/errors.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::cache::instancecache {
namespace {

namespace etcd3 = common::etcd3;
using test::support::Eventually;

// The deadline counts from this call, so take a fresh context for each request; one kept across
// the steps of a test would run out.
etcd3::EtcdCtxInfo Ctx() {
  return {etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
}

// The ID has the ZONE-#-POD-#-ID form that the bus route key is cut from. Port and GrpcPort differ
// on purpose: GrpcPort ends up as the record's "port" and Port as its "p2pPort", so a mix-up
// shows. The default signature is the one the fixture computes for the function "fn"; an instance
// of another function needs its own.
FunctionInstancePtr Instance(const std::string& worker, const std::string& runtime,
                             const FunctionKey& fn, std::string sig = "sig-fn") {
  auto i = std::make_shared<FunctionInstance>();
  i->InstanceID = "defaultaz-#-" + worker + "-#-" + runtime;
  i->WorkerID = worker;
  i->IP = "10.0.0.5";
  i->NodeIP = "192.168.0.1";
  i->Port = "22668";
  i->GrpcPort = "31000";
  i->DeployNode = "node-a";
  i->Applier = "app";
  i->OwnerIP = "192.168.0.1";
  i->FuncMeta = fn;
  i->FuncSig = std::move(sig);
  i->ResourceSpec = {500, 256, {{"nvidia.com/gpu", 1}}};
  i->GroupID = "g1";
  i->StackID = "s1";
  return i;
}

const FunctionKey kFn{"vqk", "t1", "svc", "fn", "1"};

// SyncCache restores a record only if its worker is known, so the tests that synchronise add this
// worker first. Its free CPU of 4000 and memory of 4096 leave ample room for instances of 500 and
// 256.
WorkerInstancePtr PodA() {
  auto w = std::make_shared<WorkerInstance>();
  w->WorkerID = "pod-a";
  w->FreeCPU = 4000;
  w->FreeMem = 4096;
  return w;
}

// Every test gets its own server, client and clock. The option callbacks capture the fixture, so a
// cache built from them has to be gone before the fixture is; the tests keep theirs as locals.
class InstanceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KUBERNETES_IO_AVAILABLEZONE", "defaultaz", 1);
    auto s = test::support::etcd::EtcdServer::Create();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server_->Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c);
    client_ = std::make_shared<etcd3::EtcdClient>(*c);
    options_.timers = &timers_;
    options_.callTimeout = std::chrono::milliseconds(1000);
    // Strictly rising timestamps 1, 2, 3 and so on, independent of the system clock.
    options_.now = [this] { return ++now_; };
    // Events are kept as name:version:event, for example "0-svc-fn:1:addAnInstance", the form the
    // counts in the tests compare with.
    options_.metric = [this](const common::metrics::FunctionInfo& f, std::string_view e) {
      std::lock_guard lock(mu_);
      events_.push_back(f.FunctionName + ":" + f.Version + ":" + std::string(e));
    };
    options_.statusSignal = [this](const FunctionKey&) { ++signals_; };
    // The function name "unknown" plays a function that no longer exists; any other key resolves
    // to a service carrying that same key.
    options_.functionService = [](const FunctionKey& k) -> Result<FunctionServiceObjectPtr> {
      if (k.FuncName == "unknown") return Fail(utils::ErrFunctionNameNotFound());
      auto o = std::make_shared<FunctionServiceObject>();
      o->FuncSvc.FuncMeta = k;
      return o;
    };
    // Signature "sig-" plus the function name: "fn" gives "sig-fn". A record with any other
    // signature counts as outdated at the load.
    options_.signature = [](const apis::faasfunction::FunctionService& s) {
      return "sig-" + s.FuncMeta.FuncName;
    };
  }

  // The options are copied into the cache here, so later changes to options_ do not reach it.
  // Caches made by one test share the client and thus the same records.
  std::unique_ptr<GenericInstanceCache> Cache() {
    return std::make_unique<GenericInstanceCache>(client_, etcd3::EtcdConfig{}, options_);
  }
  // False when the key is absent and also when the read itself fails, so a negative result says
  // something only while the server answers.
  bool Stored(const FunctionInstance& i) {
    auto got = client_->GetResponse(Ctx(), GenerateInstanceETCDKey(i.FuncMeta, &i));
    return got && !got->kvs.empty();
  }
  // Reads by prefix, so bus routes and malformed keys under "/zd/instance" are included, not just
  // instance records. A failed read fails the test and yields an empty map.
  std::map<std::string, std::string> All() {
    std::map<std::string, std::string> out;
    auto got = client_->GetResponse(Ctx(), "/zd/instance", {etcd3::WithPrefix()});
    EXPECT_TRUE(got);
    if (got) {
      for (const auto& kv : got->kvs) out[kv.key] = kv.value;
    }
    return out;
  }

  std::unique_ptr<test::support::etcd::EtcdServer> server_;
  std::shared_ptr<etcd3::EtcdClient> client_;
  // Declared before timers_, which is constructed from it and must be destroyed first.
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  GenericInstanceCache::Options options_;
  std::atomic<std::int64_t> now_{0};
  // Guards events_, which the metric callback appends to.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> signals_{0};
};

// Leading zeros go, so "00012" becomes "12" and "000" leaves an empty segment ("version//az1"). A
// dotted version and "$latest" both publish as "$latest". The zone is process-wide environment,
// hence set back at the end for later tests.
TEST(InstanceRecordKey, Versions) {
  ::setenv("KUBERNETES_IO_AVAILABLEZONE", "az1", 1);
  FunctionInstance i;
  i.InstanceID = "az1-#-pod-#-rt";
  for (const auto& [version, segment] :
       std::vector<std::pair<std::string, std::string>>{{"l.s.t", "$latest"},
                                                        {"00012", "12"},
                                                        {"$latest", "$latest"},
                                                        {"3", "3"},
                                                        {"000", ""}}) {
    EXPECT_EQ(GenerateInstanceETCDKey({"b", "t", "s", "f", version}, &i),
              "/zd/instance/business/b/tenant/t/function/0-s-f/version/" + segment +
                  "/az1/az1-#-pod-#-rt")
        << version;
  }
  EXPECT_EQ(GenerateInstanceETCDKey({}, nullptr), "");
  // Same path as the record, but the last part "az1-#-pod-#-rt" shrinks to "rt".
  EXPECT_EQ(GenerateBusRouteETCDKey({"b", "t", "s", "f", "3"}, &i),
            "/zd/instance/business/b/tenant/t/function/0-s-f/version/3/az1/rt");
  // One ID has no separators and the other ends in an empty last part; neither names a route.
  for (const char* id : {"rt", "az1-#-pod-#-"}) {
    i.InstanceID = id;
    EXPECT_EQ(GenerateBusRouteETCDKey({"b", "t", "s", "f", "3"}, &i), "") << id;
  }
  ::setenv("KUBERNETES_IO_AVAILABLEZONE", "defaultaz", 1);
}

TEST_F(InstanceCacheTest, RecordsFollowTheCache) {
  auto cache = Cache();
  auto a = Instance("pod-a", "rt1", kFn);
  auto reserved = Instance("pod-a", "rt2", kFn);
  reserved->Reserved = true;
  cache->AddInstance(a);
  cache->AddInstance(reserved);
  cache->AddInstance(a);  // the same ID again replaces, counts once
  EXPECT_EQ(cache->GetInstanceNum(kFn), 2);
  EXPECT_EQ(cache->GetReservedInstancesNum(kFn), 1);
  EXPECT_EQ(cache->GetInstanceByID(a->InstanceID), a);
  // An empty function name matches every function of the service.
  EXPECT_EQ(cache->GetInstanceByServiceID("svc", "").size(), 2u);
  EXPECT_EQ(cache->GetInstanceByServiceID("svc", "other").size(), 0u);
  EXPECT_EQ(cache->GetInstancesByOwnerIP("192.168.0.1").size(), 2u);
  cache->DrainRecordWrites();

  // The record's value, and the instance read back from it with its port, group and stack.
  auto got = client_->GetResponse(Ctx(), GenerateInstanceETCDKey(kFn, a.get()));
  ASSERT_TRUE(got && got->kvs.size() == 1);
  EXPECT_EQ(got->kvs[0].value,
            R"({"ip":"10.0.0.5","port":"31000","status":"ready","p2pPort":"22668",)"
            R"("nodeIP":"192.168.0.1","nodeName":"node-a","applier":"app",)"
            R"("ownerIP":"192.168.0.1","functionSignature":"sig-fn","cpu":500,"memory":256,)"
            R"("groupID":"g1","stackID":"s1","customResources":{"nvidia.com/gpu":1}})");
  // The value carries no function, worker or instance ID; those come back from the etcd key, so
  // both halves are needed to rebuild the instance.
  common::etcdkey::WorkerInstanceKey key;
  ASSERT_TRUE(key.ParseFrom(got->kvs[0].key));
  common::types::InnerInstanceData d;
  ASSERT_TRUE(common::jsoncodec::UnmarshalInto(got->kvs[0].value, d));
  auto back = GenerateFunctionInstanceFromEtcd(key, d);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, *a);

  // The bus's route of the instance goes with its record; another instance's stays.
  const std::string route = GenerateBusRouteETCDKey(kFn, a.get());
  const std::string other = GenerateBusRouteETCDKey(kFn, Instance("pod-b", "rt9", kFn).get());
  // The test writes the routes itself, to see that DelInstance removes the one ending in rt1 and
  // leaves rt9 of the same function alone.
  ASSERT_TRUE(client_->Put(Ctx(), route, "{}"));
  ASSERT_TRUE(client_->Put(Ctx(), other, "{}"));
  cache->DelInstance(kFn, a->InstanceID);
  cache->DrainRecordWrites();
  EXPECT_EQ(All().count(route), 0u);
  EXPECT_EQ(All().count(other), 1u);
  ASSERT_TRUE(client_->Delete(Ctx(), other));
  cache->DelInstance(kFn, "nope");                     // unknown: nothing at all
  cache->DelInstance({"b", "t", "s", "f", "1"}, "x");  // unknown function
  cache->DelInstance(kFn, reserved->InstanceID);
  cache->DrainRecordWrites();
  EXPECT_FALSE(Stored(*a));
  EXPECT_FALSE(Stored(*reserved));
  EXPECT_EQ(cache->GetInstanceNum(kFn), 0);
  EXPECT_EQ(cache->GetReservedInstancesNum(kFn), 0);
  EXPECT_TRUE(cache->GetInstanceList(kFn).empty());
  std::lock_guard lock(mu_);
  // All three AddInstance calls report, the replacing one included, and so do the two deletes of
  // cached instances; the two unknown deletes report nothing. Signals follow the same count: 3 + 2
  // = 5.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "0-svc-fn:1:addAnInstance"), 3);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "0-svc-fn:1:deleteAnInstance"), 2);
  EXPECT_EQ(signals_.load(), 5);
}

// Depending on timing, a write is either skipped because its instance has already left the cache,
// or sent and then undone by the delete queued behind it. Both ways must end with no record.
TEST_F(InstanceCacheTest, DeleteRightAfterAddNeverLeavesARecord) {
  auto cache = Cache();
  std::vector<FunctionInstancePtr> all;
  for (int n = 0; n < 30; ++n) {
    auto i = Instance("pod-" + std::to_string(n), "rt", kFn);
    all.push_back(i);
    cache->AddInstance(i);
    cache->DelInstance(kFn, i->InstanceID);
  }
  cache->DrainRecordWrites();
  EXPECT_TRUE(All().empty());
}

TEST_F(InstanceCacheTest, StoppedEtcdFillsTheFailureTableUntilTheRetry) {
  auto cache = Cache();
  auto stays = Instance("pod-a", "rt1", kFn);
  // Its function is gone by the leader start, so the load does not bring it back.
  auto goes = Instance("pod-a", "rt2", {"vqk", "t1", "svc", "unknown", "1"}, "sig-unknown");
  // Its record has to be in etcd before the server stops, so that the later delete has something
  // to remove.
  cache->AddInstance(goes);
  cache->DrainRecordWrites();
  ASSERT_TRUE(Stored(*goes));

  server_->Stop();
  test::support::logging::LogCapture logs;
  // Both calls still change the cache with etcd away; only the queued write and delete fail, one
  // filed for each instance.
  cache->AddInstance(stays);
  cache->DelInstance(goes->FuncMeta, goes->InstanceID);
  cache->DrainRecordWrites();
  EXPECT_EQ(cache->FailedRecords(), 2u);
  EXPECT_EQ(logs.Count("failed to add instance " + stays->InstanceID), 1);
  EXPECT_EQ(logs.Count("failed to delete instance " + goes->InstanceID), 1);

  ASSERT_TRUE(server_->Restart());
  // While the server was away the client's channel has spaced its reconnects further and
  // further apart (past the waits below after a slow restart on a loaded machine): the cache's
  // client, idle now, gets a fresh connection, as a process started anew would have.
  {
    // The new client is assigned into the object behind client_, because the cache holds its own
    // shared pointer to that object and would not notice a replaced pointer.
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server_->Endpoint()};
    auto fresh = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    *client_ = *fresh;
  }
  common::concurrency::StopSignal stop;
  // The retry task starts with SyncCache; the first pass runs at once.
  ASSERT_TRUE(Eventually([&] {
    // SyncCache loads this same prefix, so wait until such a read succeeds before calling it.
    auto got = client_->GetResponse(Ctx(), "/zd/instance", {etcd3::WithPrefix()});
    return static_cast<bool>(got);
  }));
  workercache::GenericWorkerCache workers(client_, {&timers_, std::chrono::milliseconds(60000),
                                                    std::chrono::milliseconds(1000), nullptr});
  workers.AddWorker(PodA());
  ASSERT_TRUE(cache->SyncCache(&workers, stop));
  // The first pass runs at once. A pass that still meets etcd unready (a write past the call
  // time-out on a loaded machine) keeps its records for the next pass, a period later.
  ASSERT_TRUE(Eventually([&] {
    // The retry runs on the cache's write queue, so draining after RunDue waits for it and the
    // failure count is read once it has finished.
    timers_.RunDue();
    cache->DrainRecordWrites();
    if (cache->FailedRecords() == 0) return true;
    clock_.Advance(options_.retryPeriod);
    return false;
  }));
  EXPECT_TRUE(Stored(*stays));
  EXPECT_FALSE(Stored(*goes));
  stop.Stop();
}

TEST_F(InstanceCacheTest, SyncCacheLoadsAndReconcilesOnce) {
  // What etcd holds at leader start.
  auto loaded = Instance("pod-a", "rt1", kFn);
  // Differs from the computed "sig-fn", so it must be neither restored nor kept in etcd.
  auto staleSig = Instance("pod-a", "rt2", kFn, "old-signature");
  auto unknownFn = Instance("pod-a", "rt3", {"vqk", "t1", "svc", "unknown", "1"}, "sig-unknown");
  auto noWorker = Instance("pod-gone", "rt4", kFn);
  // Tenant "0": unlike the other records that do not match the cache, this one must survive the
  // reconciliation.
  auto tenant0 = Instance("pod-a", "rt5", {"vqk", "0", "svc", "fn", "1"});
  for (const auto& i : {loaded, staleSig, unknownFn, noWorker, tenant0}) {
    ASSERT_TRUE(client_->Put(Ctx(), GenerateInstanceETCDKey(i->FuncMeta, i.get()),
                             common::jsoncodec::Marshal(InstanceRecord(*i))));
  }
  // Lies under the prefix but does not parse as an instance key. It must be logged and left in
  // place without ending the load.
  const std::string malformed = "/zd/instance/business/vqk/tenant/t1/bus-record";
  ASSERT_TRUE(client_->Put(Ctx(), malformed, "{}"));

  auto cache = Cache();
  // Cached before the synchronisation: one not in etcd, one whose record differs.
  auto fresh = Instance("pod-a", "rt6", kFn);
  cache->AddInstance(fresh);
  cache->DrainRecordWrites();
  // Takes the record away behind the cache's back. The drain before it matters: a write still
  // queued could otherwise land after this delete.
  ASSERT_TRUE(client_->Delete(Ctx(), GenerateInstanceETCDKey(kFn, fresh.get())));

  workercache::GenericWorkerCache workers(client_, {&timers_, std::chrono::milliseconds(60000),
                                                    std::chrono::milliseconds(1000), nullptr});
  workers.AddWorker(PodA());

  test::support::logging::LogCapture logs;
  // The log capture already runs here, so the two malformed-key messages counted below also show
  // that this refused call read no records.
  EXPECT_EQ(cache->SyncCache(nullptr, common::concurrency::StopSignal()).error().Text(),
            "failed to get worker cache");
  common::concurrency::StopSignal stop;
  ASSERT_TRUE(cache->SyncCache(&workers, stop));
  cache->DrainRecordWrites();

  EXPECT_NE(cache->GetInstance(kFn, loaded->InstanceID), nullptr);
  EXPECT_EQ(*cache->GetInstance(kFn, loaded->InstanceID), *loaded);  // restored whole
  EXPECT_EQ(cache->GetInstance(kFn, staleSig->InstanceID), nullptr);
  EXPECT_EQ(cache->GetInstance(kFn, noWorker->InstanceID), nullptr);
  // The load also enters instances in the worker's own records: of the kFn records naming pod-a,
  // only the accepted one is there.
  EXPECT_EQ(workers.GetWorker("pod-a")->FuncInsRecord.at(kFn).size(), 1u);
  EXPECT_EQ(logs.Count("invalid worker instance key: failed to parse etcd key from " + malformed),
            2);  // at the load and at the reconciliation, both going on

  const auto after = All();
  EXPECT_TRUE(after.contains(GenerateInstanceETCDKey(kFn, loaded.get())));
  EXPECT_TRUE(after.contains(GenerateInstanceETCDKey(kFn, fresh.get())));      // written
  EXPECT_FALSE(after.contains(GenerateInstanceETCDKey(kFn, staleSig.get())));  // deleted
  EXPECT_FALSE(after.contains(GenerateInstanceETCDKey(unknownFn->FuncMeta, unknownFn.get())));
  EXPECT_FALSE(after.contains(GenerateInstanceETCDKey(kFn, noWorker.get())));
  EXPECT_TRUE(after.contains(GenerateInstanceETCDKey(tenant0->FuncMeta, tenant0.get())));
  EXPECT_TRUE(after.contains(malformed));
  stop.Stop();

  // SyncCache starts the periodic retry, and without a stop signal it refuses.
  auto other = Cache();
  EXPECT_EQ(other->SyncCache(&workers, std::nullopt).error().Text(), "stop ch is nil");
}

// One token a second, a burst of one, and at most one second of waiting.
TEST(WaitLimiterTest, WaitsOrFailsAtOnce) {
  common::concurrency::FakeClock clock;
  std::vector<std::chrono::nanoseconds> slept;
  // The sleep only notes the duration and leaves the clock alone, so the second call's token is
  // still a second away when the third call asks.
  WaitLimiter limiter(1, 1, std::chrono::seconds(1), clock, [&](auto d) {
    slept.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  });
  ASSERT_TRUE(limiter.Wait());  // the burst
  ASSERT_TRUE(limiter.Wait());  // its token comes within 1 s: waits
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], std::chrono::seconds(1));
  auto third = limiter.Wait();  // 2 s away: fails without waiting
  ASSERT_FALSE(third);
  EXPECT_EQ(slept.size(), 1u);
  // The refused call must not keep a token. At 2 s the token due then is free for this call; had
  // the third call held on to it, the next would come at 3 s and a second sleep would be noted.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(limiter.Wait());
  EXPECT_EQ(slept.size(), 1u);
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::instancecache

namespace taskweave::worker_manager::cache::instancecache {
namespace {

// Caches made, used from several threads with their retry task running, and destroyed.
TEST(InstanceCacheStress, StartUseStop) {
  auto etcd = std::make_shared<workercache::MemEtcd>();
  common::concurrency::TimerService timers;
  timers.Start();
  for (int round = 0; round < 10; ++round) {
    GenericInstanceCache::Options o;
    o.timers = &timers;
    o.retryPeriod = std::chrono::milliseconds(1);
    // Left empty, these two would fall back to the process's own metric and status signal.
    o.metric = [](const auto&, std::string_view) {};
    o.statusSignal = [](const FunctionKey&) {};
    auto workers = std::make_unique<workercache::GenericWorkerCache>(
        etcd, workercache::GenericWorkerCache::Options{&timers, std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(100), nullptr});
    auto cache = std::make_unique<GenericInstanceCache>(etcd, etcd3::EtcdConfig{}, o);
    common::concurrency::StopSignal stop;
    ASSERT_TRUE(cache->SyncCache(workers.get(), stop));
    ASSERT_TRUE(workers->SyncCache(stop));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < 50; ++n) {
          // Each thread uses its own pod name, so instance IDs never collide within a round, yet
          // all threads change the entry of one function.
          auto i = Instance("pod-" + std::to_string(t), std::to_string(n), kFn);
          // True for n = 0, 7, 14 up to 49. The switch is shared, so it also hits operations of
          // the other threads, filing failures while the 1 ms retry is running.
          etcd->fail = n % 7 == 0;
          cache->AddInstance(i);
          // Odd n stay cached, 25 for each thread, so the cache is destroyed with 100 instances in
          // it.
          if (n % 2 == 0) cache->DelInstance(kFn, i->InstanceID);
          (void)cache->GetInstanceNum(kFn);
        }
      });
    }
    for (auto& t : threads) t.join();
    etcd->fail = false;
    // Even rounds stop the retry first; odd rounds leave it to the destructor to end it.
    if (round % 2 == 0) stop.Stop();
    // The cache goes before the worker cache, whose raw pointer SyncCache was given.
    cache.reset();
    workers.reset();
  }
  timers.Stop();
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::instancecache

namespace taskweave::worker_manager::cache::instancecache {
namespace {

// A removed worker's instances leave the instance cache through the delete-instance handler.
TEST(InstanceCacheWithWorkers, DelWorkerDeletesItsInstances) {
  auto etcd = std::make_shared<workercache::MemEtcd>();
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers(clock);
  workercache::GenericWorkerCache workers(
      etcd, {&timers, std::chrono::milliseconds(60000), std::chrono::milliseconds(100), nullptr});
  GenericInstanceCache::Options o;
  o.timers = &timers;
  o.metric = [](const auto&, std::string_view) {};
  o.statusSignal = [](const FunctionKey&) {};
  GenericInstanceCache cache(etcd, etcd3::EtcdConfig{}, o);
  // The link under test: the worker cache knows nothing of the instance cache except through this
  // handler.
  workers.RegisterDelInstanceHandler(
      [&](const FunctionKey& k, const std::string& id) { cache.DelInstance(k, id); });
  workers.AddWorker(PodA());
  auto a = Instance("pod-a", "rt1", kFn);
  auto b = Instance("pod-a", "rt2", kFn);
  for (const auto& i : {a, b}) {
    // Both sides must know the instance: this call makes the record, the next enters it under its
    // worker, where DelWorker finds it.
    cache.AddInstance(i);
    workers.AddInstanceToWorker(*i, false);
  }
  cache.DrainRecordWrites();
  // Shows that both records existed, so the empty store at the end is the work of DelWorker.
  EXPECT_EQ(etcd->kv.size(), 2u);
  workers.DelWorker("pod-a");
  cache.DrainRecordWrites();
  EXPECT_EQ(cache.GetInstanceNum(kFn), 0);
  EXPECT_TRUE(etcd->kv.empty());
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::instancecache
