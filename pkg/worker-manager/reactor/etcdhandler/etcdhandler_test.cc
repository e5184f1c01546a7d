/*
 * Tests the function and worker event handlers, first by calling HandleEvent with hand-built
 * events and then with events from a real etcd that pass through a reactor. Put(), Typed() and
 * WithKubeObject() build the events, Record() and WorkerRecord() the JSON values they carry.
 * Function events end in a RecordingManager that notes what it is told to add or delete; worker
 * events end in a real GenericWorkerCache. In the reactor tests the work happens in the
 * background, so they wait with Eventually() before they look at a result.
 */
#include "pkg/worker-manager/reactor/etcdhandler/etcdhandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/common/etcd3/test_util.h"
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"
#include "pkg/worker-manager/reactor/etcdhandler/functionrepohandler.h"
#include "pkg/worker-manager/reactor/etcdhandler/workerhandler.h"
#include "pkg/worker-manager/reactor/types/reactor.h"
#include "pkg/worker-manager/utils/errors.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::reactor::etcdhandler {
namespace {

using namespace std::chrono_literals;
namespace es = eventsource;
namespace etcd3 = common::etcd3;
namespace faas = apis::faasfunction;
using common::concurrency::StopSignal;
using nlohmann::json;
using test::support::Eventually;

// The handler has to arrive at kFn from this key, whose name part "0-svc-fn" splits into "svc" and
// "fn". The delete events carry no value, so there the key is the sole source.
const std::string kFnKey = "/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/1";
const cache::FunctionKey kFn{"vqk", "t1", "svc", "fn", "1"};
// Equals the zone segment of kWorkerKey below. The sources are opened for this zone, and a record
// under another one, such as "az9", must not come through.
constexpr const char* kZone = "az1";
const std::string kWorkerKey = "/zd/workeragent/business/vqk/tenant/0/az1/w1";

// Without code the storage type stays and just the bucket and object ids are missing, which is
// enough for the record to be dropped as NODEPLOY.
json Record(long long timeout, bool withCode = true) {
  json code = {{"storage_type", "s3"}};
  if (withCode) {
    code["bucketId"] = "bucket";
    code["objectId"] = "object.zip";
  }
  return {{"funcMetaData",
           {{"name", "0-svc-fn"},
            {"functionUrn", "zd:cn:vqk:t1:function:0-svc-fn"},
            {"functionVersionUrn", "zd:cn:vqk:t1:function:0-svc-fn:1"},
            {"runtime", "java8"},
            {"handler", "a::b"},
            {"timeout", timeout},
            {"version", "1"}}},
          {"codeMetaData", code},
          {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}}};
}

// Wraps an etcd watch event in the event type of the reactor. KeyRef repeats the key of the inner
// event, so a handler can still name the record when Object holds something else.
es::Event Put(const std::string& kind, const std::string& key, const std::string& value) {
  es::Event e;
  e.SourceType = es::kSourceEtcd;
  e.EventType = es::kEventAdded;
  e.Kind = kind;
  e.KeyRef = key;
  etcd3::Event w;
  w.Type = etcd3::Event::PUT;
  w.Key = key;
  w.Value = value;
  e.Object = w;
  return e;
}

// Changes the outer EventType alone; the wrapped etcd event stays a PUT. The delete cases built
// this way show that the handlers go by the outer type.
es::Event Typed(es::Event e, const char* type) {
  e.EventType = type;
  return e;
}

// Puts a JSON object where the handlers expect an etcd3::Event, to reach their branch for a value
// of the wrong type.
es::Event WithKubeObject(es::Event e) {
  e.Object = std::make_shared<const json>(json::object());
  return e;
}

// A function service manager that records what reaches it.
class RecordingManager : public functionservicemanager::FunctionServiceManager {
 public:
  Status AddFunctionService(const faas::FunctionService& fs) override {
    std::lock_guard lock(mu);
    added.push_back(fs);
    return Ok();
  }
  // Records the key before it decides on the result, so a delete that fails is noted too.
  Status DeleteFunctionService(const cache::FunctionKey& key) override {
    std::lock_guard lock(mu);
    deleted.push_back(key);
    if (failDelete) return Fail(utils::ErrFunctionNameNotFound());
    return Ok();
  }
  Result<cache::FunctionServiceObjectPtr> GetFunctionService(const cache::FunctionKey&) override {
    return Fail("unused");
  }
  Status SyncFunctionService() override { return Ok(); }

  std::size_t Added() {
    std::lock_guard lock(mu);
    return added.size();
  }
  std::size_t Deleted() {
    std::lock_guard lock(mu);
    return deleted.size();
  }

  // Guards the vectors, which the reactor tests poll through Added() and Deleted() while events
  // are being handled. The table tests read them without it, since there HandleEvent has already
  // returned on the same thread.
  std::mutex mu;
  std::vector<faas::FunctionService> added;
  std::vector<cache::FunctionKey> deleted;
  bool failDelete = false;
};

// Supplies the deployment directory and the keys through fixed callbacks, so the outcome of a
// conversion depends on the record alone. The keys callback ignores its argument and returns the
// same 64 characters each time.
RepoConversion TestConversion() {
  RepoConversion c;
  c.deployDir = [] { return std::string("/dcache"); };
  c.keys = [](std::string_view) { return std::string(64, 'a'); };
  return c;
}

// Separates three outcomes. A usable put or a delete reaches the manager; a bad record is logged
// and dropped with a success result, so the caller sees nothing to retry; an event of another kind
// comes back as an error.
TEST(FunctionRepoHandlerTest, MetadataEvents) {
  struct Case {
    const char* name;
    es::Event event;
    const char* error;       // the handler's result; "" for none
    long long addedTimeout;  // -1: nothing added
    bool deleted;
    const char* log;  // a line the case writes; "" for none
  };
  const std::string runtime64(64, 'r');
  json invalid = Record(30);
  // Spoils one field of an otherwise good record; the expected log line has to name that field.
  invalid["funcMetaData"]["runtime"] = runtime64;
  // The timeouts show the range applied to a record: 30 passes unchanged, 0 becomes 900 and
  // 9000000 is cut to 8640000. Logged keys have the tenant masked as "****", so the expected lines
  // must hold the masked form.
  const Case cases[] = {
      {"put", Put(es::kKindFunctionRepo, kFnKey, Record(30).dump()), "", 30, false,
       "process function repo event, type Added, key /zd/functions/business/vqk/tenant/****/"},
      {"timeout 0 becomes the default", Put(es::kKindFunctionRepo, kFnKey, Record(0).dump()), "",
       900, false, ""},
      {"timeout above the maximum is cut",
       Put(es::kKindFunctionRepo, kFnKey, Record(9000000).dump()), "", 8640000, false, ""},
      {"no code location: dropped", Put(es::kKindFunctionRepo, kFnKey, Record(30, false).dump()),
       "", -1, false, "get repo error, err is: NODEPLOY"},
      {"not JSON: dropped", Put(es::kKindFunctionRepo, kFnKey, "{not json"), "", -1, false,
       "get repo error, err is: "},
      {"breaks the record's rules: dropped", Put(es::kKindFunctionRepo, kFnKey, invalid.dump()), "",
       -1, false, "param check error, err is: funcMetaData.runtime"},
      {"not a watch event: dropped", WithKubeObject(Put(es::kKindFunctionRepo, kFnKey, "")), "", -1,
       false,
       "funcSvc value type from etcd is invalid, key: /zd/functions/business/vqk/tenant/****/"
       "function/0-svc-fn/version/1, type: kubernetes object"},
      {"delete", Typed(Put(es::kKindFunctionRepo, kFnKey, ""), es::kEventDeleted), "", -1, true,
       ""},
      {"another kind", Put(es::kKindWorker, kFnKey, Record(30).dump()), "failed to match", -1,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::support::logging::LogCapture logs;
    RecordingManager manager;
    FunctionRepoHandler handler(&manager, TestConversion());
    auto st = handler.HandleEvent(c.event);
    // A status that converts to true is a success and is compared as the empty string.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error);
    if (c.addedTimeout < 0) {
      EXPECT_TRUE(manager.added.empty());
    } else {
      // Leaves the test at once if the count is wrong, because the next lines index the first
      // element.
      ASSERT_EQ(manager.added.size(), 1u);
      EXPECT_EQ(manager.added[0].FuncMeta, kFn);
      EXPECT_EQ(manager.added[0].Spec.Configuration.Timeout, c.addedTimeout);
    }
    if (c.deleted) {
      EXPECT_EQ(manager.deleted, std::vector<cache::FunctionKey>{kFn});
    } else {
      EXPECT_TRUE(manager.deleted.empty());
    }
    if (*c.log) {
      EXPECT_EQ(logs.Count(c.log), 1) << logs.Text();
    }
  }
}

// Unlike a bad record, a delete that the manager refuses is passed back as an error, with the
// manager's own text.
TEST(FunctionRepoHandlerTest, FailedDeleteIsReturnedForRetry) {
  RecordingManager manager;
  manager.failDelete = true;
  FunctionRepoHandler handler(&manager, TestConversion());
  auto st = handler.HandleEvent(Typed(Put(es::kKindFunctionRepo, kFnKey, ""), es::kEventDeleted));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "function name not found");
}

// The two GPUs are fixed while cpu and mem vary; the checks of free and total custom resources
// below count on that 2.
std::string WorkerRecord(long long cpu, long long mem) {
  return json{{"ip", "10.0.0.5"},         {"port", "8081"},
              {"nodeIP", "192.168.0.9"},  {"p2pPort", "9000"},
              {"nodeName", "node-a"},     {"nodeID", "nid"},
              {"workerAgentID", "agent"}, {"allocatableCPU", cpu},
              {"allocatableMemory", mem}, {"allocatableCustomResource", {{"nvidia.com/gpu", 2}}}}
      .dump();
}

// No case may leave a worker in the cache, whether the event is refused with an error or, like the
// type "Updated", logged and accepted without effect. A broken value is an error here, whereas the
// function handler drops it with a success result.
TEST(WorkerHandlerTest, WorkerAgentEvents) {
  struct Case {
    const char* name;
    es::Event event;
    const char* error;
    const char* log;
  };
  // Ends in a slash, so the last segment, where kWorkerKey has "w1", is empty. Adding and deleting
  // both take the id from the key and must both refuse this one.
  const std::string emptyID = "/zd/workeragent/business/vqk/tenant/0/az1/";
  const Case cases[] = {
      {"worker key without an id", Put(es::kKindWorker, emptyID, WorkerRecord(1, 1)),
       "invalid worker key", "failed to get workerID from event key"},
      {"delete with a key without an id", Typed(Put(es::kKindWorker, emptyID, ""), "Deleted"),
       "invalid worker key", "failed to get workerID from event key"},
      {"value not JSON", Put(es::kKindWorker, kWorkerKey, "[1,"), "invalid worker data",
       "failed to unmarshal worker data from event key"},
      {"not a watch event", WithKubeObject(Put(es::kKindWorker, kWorkerKey, "")),
       "invalid worker data", "failed to get worker data from event key"},
      {"another type", Typed(Put(es::kKindWorker, kWorkerKey, WorkerRecord(1, 1)), "Updated"), "",
       "unsupported event type Updated"},
      {"another kind", Put(es::kKindFunctionRepo, kWorkerKey, WorkerRecord(1, 1)),
       "failed to match", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::support::logging::LogCapture logs;
    cache::workercache::GenericWorkerCache workers(nullptr);
    WorkerHandler handler(&workers);
    auto st = handler.HandleEvent(c.event);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error);
    EXPECT_TRUE(workers.GetAllWorkers().empty());
    if (*c.log) {
      EXPECT_EQ(logs.Count(c.log), 1) << logs.Text();
    }
  }
}

TEST(WorkerHandlerTest, AddKeepsKnownWorkerAndDeleteHandsOverItsInstances) {
  cache::workercache::GenericWorkerCache workers(nullptr);
  std::vector<std::string> handedOver;
  // Has to be registered before the worker is deleted, since the cache reports the instances of a
  // removed worker through this callback.
  workers.RegisterDelInstanceHandler(
      [&](const cache::FunctionKey&, const std::string& id) { handedOver.push_back(id); });
  WorkerHandler handler(&workers);
  ASSERT_TRUE(handler.HandleEvent(Put(es::kKindWorker, kWorkerKey, WorkerRecord(4000, 8192))));
  // This is the live entry of the cache and not a copy, so the reads after AcquireWorkerResource
  // see the changed amounts.
  auto w = workers.GetWorker("w1");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->IP, "10.0.0.5");
  EXPECT_EQ(w->Port, "8081");
  EXPECT_EQ(w->NodeIP, "192.168.0.9");
  EXPECT_EQ(w->NodeID, "nid");
  EXPECT_EQ(w->P2pPort, "9000");
  EXPECT_EQ(w->DeployNode, "node-a");
  EXPECT_EQ(w->Namespace, "");
  EXPECT_EQ(w->TotalCPU, 4000);
  EXPECT_EQ(w->FreeCPU, 4000);
  EXPECT_EQ(w->TotalMem, 8192);
  EXPECT_EQ(w->FreeMem, 8192);

  // Taking resources lowers the free amounts only.
  {
    // The snapshot is held until the block ends, so the resources are taken while it exists.
    // Taking 1000 of 4000 CPU leaves 3000 free, and 1 of 2 GPUs leaves 1.
    auto snap = workers.TakeWorkerSnapshot({});
    workers.AcquireWorkerResource("w1", cache::Resource{1000, 1024, {{"nvidia.com/gpu", 1}}});
  }
  EXPECT_EQ(w->FreeCustomResource.at("nvidia.com/gpu"), 1);
  EXPECT_EQ(w->TotalCustomResource.at("nvidia.com/gpu"), 2);
  EXPECT_EQ(w->FreeCPU, 3000);
  EXPECT_EQ(w->TotalCPU, 4000);

  // A put for a cached worker leaves its entry as it is.
  ASSERT_TRUE(handler.HandleEvent(Put(es::kKindWorker, kWorkerKey, WorkerRecord(16000, 1))));
  // Compares pointers: the entry must be the same object, not an equal one. Had the second record
  // been applied, TotalCPU would be 16000.
  EXPECT_EQ(workers.GetWorker("w1"), w);
  EXPECT_EQ(w->TotalCPU, 4000);

  // Gives the worker an instance, so that its deletion has something to hand over; WorkerID ties
  // the instance to "w1".
  cache::FunctionInstance ins;
  ins.InstanceID = "ins-1";
  ins.WorkerID = "w1";
  ins.FuncMeta = kFn;
  workers.AddInstanceToWorker(ins, true);
  ASSERT_TRUE(handler.HandleEvent(Typed(Put(es::kKindWorker, kWorkerKey, ""), "Deleted")));
  EXPECT_EQ(workers.GetWorker("w1"), nullptr);
  EXPECT_EQ(handedOver, std::vector<std::string>{"ins-1"});
  // Deleting a worker that is not cached is not an error.
  EXPECT_TRUE(handler.HandleEvent(Typed(Put(es::kKindWorker, kWorkerKey, ""), "Deleted")));
}

// The sources on a real etcd through a reactor into the handlers.
class EtcdHandlerThroughReactor : public ::testing::Test {
 protected:
  // The etcd server is shared, so records left under "/zd/" by an earlier test would be listed by
  // the new source and upset what this test counts.
  void SetUp() override {
    auto c = etcd3::testing::Connect(test::support::etcd::SharedEtcd().Endpoint());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    ASSERT_TRUE(client_.Delete(Ctx(), "/zd/", {etcd3::WithPrefix()}));
  }
  static etcd3::EtcdCtxInfo Ctx() { return etcd3::testing::Call(); }
  // The zone matters for the worker records, whose keys have a zone segment; function keys have
  // none and come through with the same options.
  es::etcdevents::Provisioner::Options SourceOptions() {
    es::etcdevents::Provisioner::Options o;
    o.zone = kZone;
    o.reopenDelay = 50ms;
    o.metrics = nullptr;
    return o;
  }

  etcd3::EtcdClient client_;
};

TEST_F(EtcdHandlerThroughReactor, FunctionPutChangedAndDeleted) {
  // Declared ahead of the reactor and so destroyed after it, because the handler works on a bare
  // pointer to this object.
  RecordingManager manager;
  types::Reactor reactor(8);
  reactor.RegisterEventSource(std::make_shared<es::etcdevents::Provisioner>(
                                  client_, std::string(es::etcdevents::kFunctionPrefix),
                                  reactor.Sink(), es::kKindFunctionRepo, SourceOptions()),
                              es::kKindFunctionRepo);
  // Registered directly, which allows the handler to be given TestConversion().
  reactor.RegisterEventHandler(std::make_shared<FunctionRepoHandler>(&manager, TestConversion()),
                               es::kKindFunctionRepo);
  // Known before the start: listed as a put.
  ASSERT_TRUE(client_.Put(Ctx(), kFnKey, Record(30).dump()));
  StopSignal stop;
  reactor.Run(stop);
  // Waits for the first add before changing the record. A listing yields the latest value of a
  // key, so with both puts done earlier the add with timeout 30 could be missing.
  ASSERT_TRUE(Eventually([&] { return manager.Added() == 1; }));
  ASSERT_TRUE(client_.Put(Ctx(), kFnKey, Record(60).dump()));
  ASSERT_TRUE(Eventually([&] { return manager.Added() == 2; }));
  ASSERT_TRUE(client_.Delete(Ctx(), kFnKey));
  ASSERT_TRUE(Eventually([&] { return manager.Deleted() == 1; }));
  stop.Stop();
  reactor.Stop();
  // Held for the direct reads of the vectors below. std::mutex is not recursive, so Added() and
  // Deleted() must not be called from here on.
  std::lock_guard lock(manager.mu);
  EXPECT_EQ(manager.added[0].Spec.Configuration.Timeout, 30);
  EXPECT_EQ(manager.added[1].Spec.Configuration.Timeout, 60);
  EXPECT_EQ(manager.added[1].FuncMeta, kFn);
  EXPECT_EQ(manager.deleted, std::vector<cache::FunctionKey>{kFn});
}

TEST_F(EtcdHandlerThroughReactor, WorkerAgentRecordsReachTheWorkerCache) {
  // Owned here and declared ahead of the reactor, so the raw pointer given to the handler stays
  // valid until the reactor is gone.
  auto cache = std::make_unique<cache::workercache::GenericWorkerCache>(
      std::make_shared<etcd3::EtcdClient>(client_));
  auto* workers = cache.get();
  ASSERT_NE(workers, nullptr);
  types::Reactor reactor(8);
  PrepareEventSourceAndHandler(reactor, client_, workers, SourceOptions());
  // Both lists must name the kind: with a null cache the source would be there without its
  // handler.
  EXPECT_EQ(reactor.SourceNames(), std::vector<std::string>{"Worker"});
  EXPECT_EQ(reactor.HandlerKinds(), std::vector<std::string>{"Worker"});
  StopSignal stop;
  reactor.Run(stop);
  ASSERT_TRUE(client_.Put(Ctx(), kWorkerKey, WorkerRecord(2000, 4096)));
  // Another zone's worker is not this manager's.
  ASSERT_TRUE(
      client_.Put(Ctx(), "/zd/workeragent/business/vqk/tenant/0/az9/w9", WorkerRecord(2000, 4096)));
  ASSERT_TRUE(Eventually([&] { return workers->GetWorker("w1") != nullptr; }));
  EXPECT_EQ(workers->GetWorker("w1")->FreeMem, 4096);
  ASSERT_TRUE(client_.Delete(Ctx(), kWorkerKey));
  ASSERT_TRUE(Eventually([&] { return workers->GetWorker("w1") == nullptr; }));
  // A watch delivers events in revision order, and w9 was put before w1 was deleted. Once the
  // removal of w1 shows, the put of w9 has already reached the source, so its absence is not a
  // mere delay.
  EXPECT_EQ(workers->GetWorker("w9"), nullptr);
  stop.Stop();
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor::etcdhandler
