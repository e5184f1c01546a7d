/*
 * Runs the informer against a fake API server and checks what its handlers hear, what its cache
 * holds and which requests it sends. A Recorder turns handler calls, which come from the
 * reflector, the timer service or the thread adding the handler, into texts a test can wait for or
 * count. The server's counts of list and watch requests show whether the reflector resumed a watch
 * or listed again. Faults, forced closes and compaction bring about the failures.
 */
#include "pkg/common/k8sclient/informer/informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/support/kube/fake_apiserver.h"

namespace taskweave::common::k8sclient::informer {
namespace {

using nlohmann::json;
using test::support::kube::FakeApiServer;
using test::support::kube::FakeOptions;
using namespace std::chrono_literals;

// Records what the handlers were told, as "add a/p1", "update ...", "delete ...",
// "tombstone ...".
class Recorder {
 public:
  ResourceEventHandler Handler() {
    return {[this](const ObjectPtr& o) { Record("add " + SharedInformer::KeyOf(*o)); },
            [this](const ObjectPtr&, const ObjectPtr& n) {
              Record("update " + SharedInformer::KeyOf(*n));
            },
            [this](const ObjectPtr& o, bool unknown) {
              Record((unknown ? "tombstone " : "delete ") + SharedInformer::KeyOf(*o));
            }};
  }
  // Waits until the text has been recorded (true) or 10 s have passed.
  bool WaitFor(const std::string& text) {
    // Searches everything recorded so far, so a text that came earlier satisfies the wait at once.
    // It cannot wait for a second event with the same text.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::find(events_.begin(), events_.end(), text) != events_.end();
    });
  }
  int Count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    // The prefixes passed end in a space and name one kind of event; "delete " does not count
    // tombstones.
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const auto& e) { return e.starts_with(prefix); }));
  }

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The server is declared before the client, so it is destroyed after it. Tests declare the fixture
// first, so it also outlives their informers.
struct Fixture {
  std::unique_ptr<FakeApiServer> fake;
  std::shared_ptr<Client> client;
  Fixture() {
    FakeOptions o;
    o.simulateKubelet = false;
    o.watchHold = 100ms;
    auto f = FakeApiServer::Start(o);
    // The streamed error text is evaluated only when the check fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(f) << f.error().Text();
    fake = std::move(*f);
    RestConfig config;
    config.Host = fake->URL();
    config.QPS = 0;
    client = *Client::New(config);
  }
  void Pod(const std::string& ns, const std::string& name) {
    fake->Put("pods", {{"metadata", {{"name", name}, {"namespace", ns}}}});
  }
};

TEST(KubeInformer, ListThenWatch) {
  Fixture f;
  f.Pod("a", "p1");
  f.Pod("b", "p2");
  SharedInformer inf(f.client, kPods);
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  EXPECT_FALSE(inf.HasSynced());
  inf.Run();
  ASSERT_TRUE(inf.WaitForCacheSync(10s));
  // No wait is needed: the first list's adds are delivered before the informer reports itself
  // synced.
  EXPECT_EQ(rec.Count("add "), 2);
  ASSERT_NE(inf.GetByKey("a/p1"), nullptr);

  f.Pod("a", "p3");
  EXPECT_TRUE(rec.WaitFor("add a/p3"));
  f.fake->Modify("pods", "a", "p1", [](json& o) { o["spec"]["x"] = 1; });
  EXPECT_TRUE(rec.WaitFor("update a/p1"));
  f.fake->Remove("pods", "b", "p2");
  EXPECT_TRUE(rec.WaitFor("delete b/p2"));
  // The cache is changed before handlers are called, so once the delete is recorded the key is
  // already gone. The same holds for the new spec read next.
  EXPECT_EQ(inf.GetByKey("b/p2"), nullptr);
  EXPECT_EQ((*inf.GetByKey("a/p1"))["spec"]["x"], 1);

  // A forced close: the reflector watches again from where it was, without a relist.
  int lists = f.fake->CountRequests("list", "pods");
  f.fake->CloseWatches();
  f.Pod("a", "p4");
  EXPECT_TRUE(rec.WaitFor("add a/p4"));
  EXPECT_EQ(f.fake->CountRequests("list", "pods"), lists);
  EXPECT_EQ(rec.Count("tombstone "), 0);
  // The add of a/p4 was the last write, and Apply stores an event's version before it tells the
  // handlers, so both versions must now agree.
  EXPECT_EQ(inf.LastSyncResourceVersion(), std::to_string(f.fake->ResourceVersion()));
}

// Over a watch that stays open, each change reaches the handler at once: no new list and no
// new watch per change.
TEST(KubeInformer, ChangesArriveOverOneOpenWatch) {
  FakeOptions o;
  o.simulateKubelet = false;
  auto fake = *FakeApiServer::Start(o);
  RestConfig config;
  config.Host = fake->URL();
  config.QPS = 0;
  auto client = *Client::New(config);
  fake->Put("pods", {{"metadata", {{"name", "p"}, {"namespace", "a"}}}});
  Recorder rec;  // before the informer: it outlives the informer's thread
  SharedInformer inf(client, kPods);
  inf.AddEventHandler(rec.Handler());
  inf.Run();
  ASSERT_TRUE(inf.WaitForCacheSync(10s));
  auto until = std::chrono::steady_clock::now() + 10s;
  // Sync is reported after the list, before the watch is opened. Without this wait the watch count
  // taken below could miss that first watch.
  while (fake->OpenWatches() != 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fake->OpenWatches(), 1);
  int lists = fake->CountRequests("list", "pods");
  int watches = fake->CountRequests("watch", "pods");
  for (int i = 1; i <= 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    fake->Modify("pods", "a", "p", [&](json& obj) { obj["spec"]["n"] = i; });
    ASSERT_TRUE(rec.WaitFor("update a/p"));
    // From the second round on, WaitFor is satisfied by the first round's update, so the value in
    // the cache is what shows that change i has arrived.
    while ((*inf.GetByKey("a/p"))["spec"].value("n", 0) != i) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
      std::this_thread::yield();
    }
    // Covers the whole way from the write to the cache.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  }
  EXPECT_EQ(fake->CountRequests("list", "pods"), lists);
  EXPECT_EQ(fake->CountRequests("watch", "pods"), watches);
}

TEST(KubeInformer, ExpiredVersionRelistsWithTombstone) {
  Fixture f;
  f.Pod("a", "keep");
  f.Pod("a", "gone");
  InformerOptions o;
  o.backoff = 10ms;
  SharedInformer inf(f.client, kPods, o);
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Run();
  ASSERT_TRUE(inf.WaitForCacheSync(10s));

  // The next watch hangs; meanwhile a pod goes and the history is compacted away.
  int watches = f.fake->CountRequests("watch", "pods");
  f.fake->InjectFault({"watch", "pods", 1, 0, true});
  // Ends the stream now open, so the reflector sends the watch that will hang. The loop below
  // waits until that request is counted, so the changes fall where no stream reports them.
  f.fake->CloseWatches();
  while (f.fake->CountRequests("watch", "pods") <= watches) std::this_thread::sleep_for(1ms);
  f.fake->Remove("pods", "a", "gone");
  f.Pod("a", "new");
  // Comes after the removal and the add, so the version the hung watch asked for is older than the
  // history that is left. When released, it must lead to a new list.
  f.fake->Compact();
  f.fake->ReleaseHung();

  EXPECT_TRUE(rec.WaitFor("tombstone a/gone"));
  EXPECT_TRUE(rec.WaitFor("add a/new"));
  // The pod's end was noticed only by comparing lists, so it is told as a tombstone and not as a
  // plain delete.
  EXPECT_EQ(rec.Count("delete "), 0);
  EXPECT_EQ(inf.GetByKey("a/gone"), nullptr);
  EXPECT_GE(f.fake->CountRequests("list", "pods"), 2);
}

TEST(KubeInformer, ResyncAndLateHandler) {
  Fixture f;
  f.Pod("a", "p1");
  f.Pod("a", "p2");
  // Clock and timers are declared before the informer, which keeps a reference to the service, and
  // so outlive it.
  concurrency::FakeClock clock;
  concurrency::TimerService timers(clock);
  InformerOptions o;
  o.ns = "a";
  o.resync = 30s;
  o.timers = &timers;
  SharedInformer inf(f.client, kPods, o);
  Recorder early;
  inf.AddEventHandler(early.Handler());
  inf.Run();
  ASSERT_TRUE(inf.WaitForCacheSync(10s));
  EXPECT_EQ(early.Count("update "), 0);
  clock.Advance(30s);
  timers.RunDue();
  // One resync gives one update per object and handler: 2 pods times 1 handler. After the second,
  // the early handler has 4 and the late one 2.
  EXPECT_EQ(early.Count("update "), 2);

  // A handler added now hears of every cached object first.
  Recorder late;
  inf.AddEventHandler(late.Handler());
  // The replay runs inside AddEventHandler on the calling thread, so the adds can be counted at
  // once.
  EXPECT_EQ(late.Count("add "), 2);
  clock.Advance(30s);
  timers.RunDue();
  EXPECT_EQ(late.Count("update "), 2);
  EXPECT_EQ(early.Count("update "), 4);
}

TEST(KubeInformer, StopEndsAWatchTheServerHolds) {
  Fixture f;
  f.fake->InjectFault({"watch", "pods", 1000, 0, true});
  SharedInformer inf(f.client, kPods);
  inf.Run();
  ASSERT_TRUE(inf.WaitForCacheSync(10s));
  while (f.fake->CountRequests("watch", "pods") == 0) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  // Stop reaches the reflector through the token given to Watch and Next, and through the watcher
  // once there is one. The bound of 2 s is far below the default watch time-out of 300 s.
  inf.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(KubeInformer, SelectorsAndStopStress) {
  Fixture f;
  f.fake->Put("pods",
              {{"metadata", {{"name", "w"}, {"namespace", "a"}, {"labels", {{"app", "web"}}}}}});
  f.Pod("a", "other");
  for (int i = 0; i < 20; ++i) {
    InformerOptions o;
    o.labelSelector = "app=web";
    SharedInformer inf(f.client, kPods, o);
    Recorder rec;
    inf.AddEventHandler(rec.Handler());
    inf.Run();
    // Even rounds stop a synced informer; odd ones stop right after Run, when the first list may
    // still be under way.
    if (i % 2 == 0) {
      ASSERT_TRUE(inf.WaitForCacheSync(10s));
      // Only "w" carries the label app=web; "other" must not reach the cache.
      EXPECT_EQ(inf.List().size(), 1u);
    }
    inf.Stop();
  }
}

// Stops from several threads at once (the owner's stop beside a destructor, say): one joins the
// reflector, each returns only after it has ended, and no handler runs after any of them. A
// resync timer is running too.
TEST(KubeInformer, ConcurrentStops) {
  Fixture f;
  f.Pod("a", "p1");
  for (int round = 0; round < 10; ++round) {
    InformerOptions o;
    o.resync = 1ms;
    SharedInformer inf(f.client, kPods, o);
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    // Counts handler calls made after some Stop has returned. The null OnDelete is allowed, since
    // the informer tests each callback before calling it.
    inf.AddEventHandler(
        {[&](const ObjectPtr&) { late += stopped.load() ? 1 : 0; },
         [&](const ObjectPtr&, const ObjectPtr&) { late += stopped.load() ? 1 : 0; }, nullptr});
    inf.Run();
    ASSERT_TRUE(inf.WaitForCacheSync(10s));
    std::vector<std::jthread> stoppers;
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&] {
        inf.Stop();
        // Set by whichever Stop returns first, so the check also covers the time in which the
        // other three are still inside theirs.
        stopped = true;
      });
    }
    stoppers.clear();  // joins
    EXPECT_EQ(late.load(), 0) << round;
  }
}

// While the list keeps failing, the cache wait ends with Stop rather than its time-out; an
// informer once stopped does not start again.
TEST(KubeInformer, StopEndsTheCacheWait) {
  Fixture f;
  f.fake->InjectFault({"list", "pods", 1000000, 500});
  InformerOptions o;
  o.backoff = 10ms;
  SharedInformer inf(f.client, kPods, o);
  inf.Run();
  // Waits for a second list request, so at least one list has failed and the reflector is in its
  // retry cycle when Stop comes.
  std::jthread stopper([&] {
    while (f.fake->CountRequests("list", "pods") < 2) std::this_thread::sleep_for(1ms);
    inf.Stop();
  });
  auto start = std::chrono::steady_clock::now();
  // False because no list ever succeeded; the 10 s bound below shows that Stop, not the 60 s
  // time-out, ended the wait.
  EXPECT_FALSE(inf.WaitForCacheSync(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stopper.join();
  const int lists = f.fake->CountRequests("list", "pods");
  inf.Run();
  // Five backoff periods of 10 ms, enough for a restarted reflector to show itself by another list
  // request.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.fake->CountRequests("list", "pods"), lists);
}

}  // namespace
}  // namespace taskweave::common::k8sclient::informer
