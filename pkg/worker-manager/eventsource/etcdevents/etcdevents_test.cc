/*
 * Tests the etcd source at three depths: the key-shape predicates alone, processWatchEvent called
 * on a source that was never started, and running watches fed by an etcd server or by an opener of
 * the test's own. What the source queues lands in a RecordingSink and what it logs in a
 * LogCapture; the log is how the tests see metrics being created or deleted and events being
 * skipped. A running source delivers from its own task, so the tests poll with Eventually before
 * they compare. Sinks and log captures are set up before the source and so outlive it.
 */
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <atomic>
#include <mutex>

#include "pkg/common/etcd3/test_util.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/worker-manager/metrics/metrics.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::eventsource::etcdevents {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = common::etcd3;
using common::concurrency::StopSignal;
using test::support::Eventually;
using test::support::etcd::EtcdServer;

constexpr const char* kZone = "az1";
const std::string kFnKey = "/zd/functions/business/b1/tenant/t1/function/0-svc-fn/version/1";
constexpr const char* kFnValue =
    R"({"funcMetaData":{"revisionId":"rev1","created":"2026-12-15 00:00:00.000"}})";

// What the source queued.
class RecordingSink : public EventSink {
 public:
  void Add(Event e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The queued events as "type key".
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.EventType + " " + e.KeyRef);
    return out;
  }
  bool Has(const std::string& text) const {
    auto t = Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Gives each test a registry and a function table of its own, apart from the process's metrics.
// Members are initialized in declaration order, so metrics, which is built from the other two, has
// to stay last.
struct OwnMetrics {
  prometheus::Registry registry;
  common::metrics::FunctionRegistry functions;
  metrics::WorkerManagerMetrics metrics{registry, functions};
};

etcd3::Event Watched(int type, std::string key, std::string value = "") {
  etcd3::Event ev;
  ev.Type = type;
  ev.Key = std::move(key);
  ev.Value = std::move(value);
  return ev;
}

TEST(EtcdEventsKeys, KeyShapes) {
  struct Case {
    std::string key;
    bool function, repo, worker, instance, cron;
  };
  // kFnKey splits into 11 parts, the empty part 0 included, with "function" at 7, "version" at 9
  // and "1" at 10, so it has both function shapes. A trailing slash still gives 11 parts but
  // leaves part 10 empty, which isFunction accepts and isFunctionRepo refuses. The repo shape
  // ignores the parts before 7, hence the matches for "aliases" and "other". Worker keys have 9
  // parts with the zone at 7, instance keys 13 with the zone at 11; another zone fails both.
  const Case cases[] = {
      {kFnKey, true, true, false, false, false},
      {"/zd/functions/business/b/tenant/t/function/f/version/", true, false, false, false, false},
      {"/zd/functions/business/b/tenant/t/function/f/version/v/x", false, false, false, false,
       false},
      {"/zd/aliases/business/b/tenant/t/function/f/version/v", false, true, false, false, false},
      {"/zd/functions/business/b/other/t/function/f/version/v", false, true, false, false, false},
      {"/zd/workeragent/business/vqk/tenant/0/az1/w1", false, false, true, false, false},
      {"/zd/workeragent/business/vqk/tenant/0/az2/w1", false, false, false, false, false},
      {"/zd/workeragent/business/vqk/tenant/0/az1/w1/x", false, false, false, false, false},
      {"/zd/instance/business/b/tenant/t/function/f/version/v/az1/i1", false, false, false, true,
       false},
      {"/zd/instance/business/b/tenant/t/function/f/version/v/az2/i1", false, false, false, false,
       false},
      {"/zd/triggers/business/b/tenant/t/x/y/function/f/version/v/c", false, false, false, false,
       true},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isFunction(c.key), c.function);
    EXPECT_EQ(isFunctionRepo(c.key), c.repo);
    EXPECT_EQ(isWorker(c.key, kZone), c.worker);
    EXPECT_EQ(isNativeInstance(c.key, kZone), c.instance);
    EXPECT_EQ(isCronTrigerRepo(c.key), c.cron);
  }
}

TEST(EtcdEventsProcessing, WatchEventsBecomeQueuedEventsAndMetrics) {
  test::support::logging::LogCapture logs;
  OwnMetrics m;
  RecordingSink sink;
  Provisioner::Options o;
  o.zone = kZone;
  o.metrics = &m.metrics;
  // Never started, so no watch is opened through the default-constructed client and
  // processWatchEvent runs on the test's own thread: the sink can be read right after each call,
  // without polling.
  Provisioner p(etcd3::EtcdClient(), std::string(kFunctionPrefix), sink, kKindFunctionRepo, o);

  p.processWatchEvent(Watched(etcd3::Event::PUT, kFnKey, kFnValue));
  EXPECT_EQ(logs.Count("create metrics of function 0-svc-fn-"), 1);
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SourceType, "ETCD");
  EXPECT_EQ(events[0].EventType, "Added");
  EXPECT_EQ(events[0].Kind, "FunctionRepo");
  EXPECT_EQ(events[0].KeyRef, kFnKey);
  ASSERT_TRUE(std::holds_alternative<etcd3::Event>(events[0].Object));
  EXPECT_EQ(std::get<etcd3::Event>(events[0].Object).Value, kFnValue);

  // The delete carries no value, so the details of the function have to come from what the put
  // above stored.
  p.processWatchEvent(Watched(etcd3::Event::DELETE, kFnKey));
  EXPECT_EQ(logs.Count("deleted metrics of function 0-svc-fn-"), 1);
  EXPECT_EQ(sink.Texts().back(), "Deleted " + kFnKey);
  // A delete of a function without metrics: logged, and still queued.
  const std::string other = "/zd/functions/business/b1/tenant/tenant42/function/0-svc-x/version/2";
  p.processWatchEvent(Watched(etcd3::Event::DELETE, other));
  // The tenant is masked in the log line: "tenant42" keeps its first three and last three
  // characters and becomes "ten****t42".
  EXPECT_EQ(logs.Count("processing event /zd/functions/business/b1/tenant/ten****t42/function/"
                       "0-svc-x/version/2 error: cannot find the stored info"),
            1)
      << logs.Text();
  EXPECT_EQ(sink.Events().size(), 3u);

  // Keys of no known shape, the synced mark and error events queue nothing.
  const std::string skipped = "skipped the event that was not a chain/repo/native instance/cron";
  sink.Clear();
  p.processWatchEvent(Watched(etcd3::Event::PUT, kFnKey + "/extra", "{}"));
  p.processWatchEvent(Watched(etcd3::Event::PUT, "/zd/workeragent/business/vqk/tenant/0/az2/w"));
  p.processWatchEvent(Watched(etcd3::Event::SYNCED, ""));
  p.processWatchEvent(Watched(etcd3::Event::ERROR, "", "lost"));
  EXPECT_TRUE(sink.Events().empty());
  // One warning for each of the four calls: a key with a part too many, a worker of another zone,
  // the synced mark and the error.
  EXPECT_EQ(logs.Count(skipped), 4);
  p.processWatchEvent(Watched(etcd3::Event::PUT, "/zd/workeragent/business/vqk/tenant/0/az1/w"));
  EXPECT_EQ(sink.Texts(),
            std::vector<std::string>{"Added /zd/workeragent/business/vqk/tenant/0/az1/w"});
}

class EtcdEventsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = EtcdServer::Create();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    Connect();
  }
  void Connect() {
    auto c = etcd3::testing::Connect(server_->Endpoint());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  static etcd3::EtcdCtxInfo Ctx() { return etcd3::testing::Call(); }
  std::string WorkerKey(const std::string& id) {
    return std::string(kWorkerAgentPrefix) + "business/vqk/tenant/0/" + kZone + "/" + id;
  }
  Provisioner::Options Options(std::chrono::milliseconds reopen) {
    Provisioner::Options o;
    o.zone = kZone;
    o.metrics = &metrics_.metrics;
    o.reopenDelay = reopen;
    return o;
  }
  // Gives the first queued event of that type and key, or null. The pointer leads into last_,
  // which each call replaces, so it is good only until the next Find.
  const etcd3::Event* Find(const std::string& type, const std::string& key) {
    last_ = sink_.Events();
    for (const auto& e : last_) {
      if (e.EventType == type && e.KeyRef == key) return &std::get<etcd3::Event>(e.Object);
    }
    return nullptr;
  }

  std::unique_ptr<EtcdServer> server_;
  etcd3::EtcdClient client_;
  OwnMetrics metrics_;
  RecordingSink sink_;
  std::vector<Event> last_;
};

TEST_F(EtcdEventsWatch, ListsThenFollowsChanges) {
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(client_.Put(Ctx(), WorkerKey("w1"), R"({"ip":"10.0.0.1"})"));
  Provisioner p(client_, std::string(kWorkerAgentPrefix), sink_, kKindWorker, Options(1000ms));
  StopSignal stop;
  ASSERT_TRUE(p.Start(stop));
  ASSERT_TRUE(Eventually([&] { return sink_.Has("Added " + WorkerKey("w1")); }));
  // The listing ends with the synced mark, which only gives the skip warning.
  ASSERT_TRUE(Eventually([&] { return logs.Count("skipped the event that was not") == 1; }));
  // The changes wait for the end of the listing, so both reach the source as watched changes and
  // the sink shows them in the order of these calls.
  ASSERT_TRUE(client_.Put(Ctx(), WorkerKey("w2"), R"({"ip":"10.0.0.2"})"));
  ASSERT_TRUE(client_.Delete(Ctx(), WorkerKey("w1")));
  ASSERT_TRUE(Eventually([&] { return sink_.Texts().size() == 3; }));
  EXPECT_EQ(sink_.Texts(),
            (std::vector<std::string>{"Added " + WorkerKey("w1"), "Added " + WorkerKey("w2"),
                                      "Deleted " + WorkerKey("w1")}));
  EXPECT_EQ(std::get<etcd3::Event>(sink_.Events()[1].Object).Value, R"({"ip":"10.0.0.2"})");
  stop.Stop();
  // Counted without polling, which holds only if the line is logged before Stop returns, as by a
  // stop callback run on the calling thread.
  EXPECT_EQ(logs.Count("stop channel may be closed"), 1);
}

TEST_F(EtcdEventsWatch, DeleteWhileEtcdRestartsArrivesAsDeletion) {
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(client_.Put(Ctx(), kFnKey, kFnValue));
  const std::string kept = "/zd/functions/business/b1/tenant/t1/function/0-svc-kept/version/1";
  ASSERT_TRUE(client_.Put(Ctx(), kept, kFnValue));
  // A long pause before the watch is reopened, so that the delete falls into it.
  Provisioner p(client_, std::string(kFunctionPrefix), sink_, kKindFunctionRepo, Options(3000ms));
  StopSignal stop;
  ASSERT_TRUE(p.Start(stop));
  // The source must know both keys before the restart: the deletion is found later as a known key
  // that the new listing lacks.
  ASSERT_TRUE(Eventually([&] { return sink_.Texts().size() == 2; }));

  ASSERT_TRUE(server_->Restart());
  Connect();
  // The restarted server may not answer at once, so the delete is repeated until it succeeds. It
  // has to do so within the 3 s pause, or an open watch would see it.
  ASSERT_TRUE(Eventually([&] { return client_.Delete(Ctx(), kFnKey).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return Find("Deleted", kFnKey) != nullptr; }, 15s))
      << ::testing::PrintToString(sink_.Texts());
  // It came from the listing of the reopened watch: no revision of a watched delete.
  EXPECT_EQ(Find("Deleted", kFnKey)->Rev, 0);
  EXPECT_EQ(logs.Count("it's going to reconnect as ResultChan may closed"), 1);
  EXPECT_EQ(logs.Count("deleted metrics of function 0-svc-fn-"), 1);
  // The record that stayed is listed again, and not deleted.
  EXPECT_EQ(Find("Deleted", kept), nullptr);
  int addsOfKept = 0;
  for (const auto& t : sink_.Texts()) addsOfKept += t == "Added " + kept;
  // One from the first listing and one from the reopened watch: a record that was already reported
  // is queued again.
  EXPECT_EQ(addsOfKept, 2);
  stop.Stop();
}

TEST(EtcdEventsReopen, WatchThatClosesAtOnceIsReopenedAfterThePause) {
  test::support::logging::LogCapture logs;
  std::atomic<int> opened{0};
  RecordingSink sink;
  Provisioner::Options o;
  o.zone = kZone;
  o.reopenDelay = 100ms;
  // Each round's queue is closed before it is handed over, so the watch ends without an event and
  // only the pause limits how often the opener runs. The lambda refers to opened, which is
  // declared before p and so outlives it.
  o.opener = [&](const etcd3::Context&) {
    ++opened;
    etcd3::EtcdWatchChan::Queue q(4);
    q.Close();
    return etcd3::EtcdWatchChan::FromQueue(q);
  };
  Provisioner p(etcd3::EtcdClient(), std::string(kFunctionPrefix), sink, kKindFunctionRepo, o);
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Start(stop));
  ASSERT_TRUE(Eventually([&] { return opened.load() >= 4; }));
  const auto took = std::chrono::steady_clock::now() - start;
  stop.Stop();
  // Openings come about 100 ms apart, at 0, 100, 200 and 300 ms. The count is read after the stop,
  // so the limit of 5 allows for one more opening between the fourth and the stop.
  const int n = opened.load();
  // Three pauses at least between four openings, and no burst of openings.
  EXPECT_GE(took, 300ms);
  EXPECT_LE(n, 5);
  // Three and not four, as the end of the latest round may not be logged yet.
  EXPECT_GE(logs.Count("it's going to reconnect as ResultChan may closed"), 3);
  EXPECT_TRUE(sink.Events().empty());
}

}  // namespace
}  // namespace taskweave::worker_manager::eventsource::etcdevents
