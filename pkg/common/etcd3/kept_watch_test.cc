#include "pkg/common/etcd3/kept_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/common/concurrency/one_shot.h"

namespace taskweave::common::etcd3 {
namespace {

Event Put(const std::string& k, const std::string& v) { return Event{Event::PUT, k, v, "", 1}; }
Event Del(const std::string& k) { return Event{Event::DELETE, k, "", "", 1}; }
Event Synced() { return Event{Event::SYNCED, "", "t", "", 0}; }

// Each round is a list of events; after each SYNCED the tracker's extra DELETEs are checked.
TEST(ResyncTrackerTest, SweepsOnlyAfterARelisting) {
  struct Step {
    bool newRound;
    Event ev;
    std::vector<std::string> sweptKeys;  // DELETEs delivered before ev
  };
  const std::vector<Step> steps = {
      {true, Put("/a", "1"), {}},     {false, Put("/b", "1"), {}},
      {false, Synced(), {}},           // first listing: nothing known before
      {false, Put("/c", "1"), {}},     // live change
      {false, Del("/a"), {}},          // live deletion: forgotten at once
      {true, Put("/b", "2"), {}},      // re-listing holds only /b
      {false, Synced(), {"/c"}},       // /c was deleted while no watch was open
      {false, Put("/d", "1"), {}},     // live again
      {false, Synced(), {}},           // a stray SYNCED outside a listing sweeps nothing
      {true, Synced(), {"/b", "/d"}},  // an empty re-listing forgets everything
  };
  ResyncTracker t;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].newRound) t.BeginRound();
    auto out = t.Apply(steps[i].ev);
    ASSERT_EQ(out.size(), steps[i].sweptKeys.size() + 1) << "step " << i;
    for (std::size_t j = 0; j < steps[i].sweptKeys.size(); ++j) {
      EXPECT_EQ(out[j].Type, Event::DELETE) << "step " << i;
      EXPECT_EQ(out[j].Key, steps[i].sweptKeys[j]) << "step " << i;
    }
    EXPECT_EQ(out.back().Type, steps[i].ev.Type) << "step " << i;
  }
  EXPECT_EQ(t.KnownKeys(), 0u);
}

TEST(ResyncTrackerTest, SweptDeleteCarriesTheLastValue) {
  ResyncTracker t;
  t.BeginRound();
  t.Apply(Put("/x", "old"));
  t.Apply(Put("/x", "last"));
  t.Apply(Synced());
  t.BeginRound();
  auto out = t.Apply(Synced());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].PrevValue, "last");
  EXPECT_EQ(out[0].Value, "");
}

// The handler runs on the keeper's task: stopping or destroying the keeper there must neither
// join that task from itself nor deliver anything more.
TEST(KeptWatchTest, HandlerMayStopOrDestroyIt) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    EtcdWatchChan::Queue q(8);
    q.Push(Put("/a", "1"));
    q.Push(Put("/b", "1"));
    KeptWatch::Options opts;
    opts.reopenDelay = std::chrono::milliseconds(1);
    opts.opener = [q](const Context&) { return EtcdWatchChan::FromQueue(q); };
    std::unique_ptr<KeptWatch> kw;
    std::atomic<int> calls{0};
    concurrency::OneShot<bool> handled;
    std::mutex mu;
    std::unique_lock started(mu);
    kw = KeptWatch::Start(
        EtcdClient(), Context::Background(), "/", true,
        [&](const Event&) {
          std::lock_guard g(mu);  // kw is assigned
          ++calls;
          if (destroy) {
            kw.reset();
          } else {
            kw->Stop();
          }
          handled.Set(true);
        },
        opts);
    started.unlock();
    ASSERT_TRUE(handled.WaitFor(std::chrono::seconds(5)));
    std::lock_guard g(mu);
    if (kw) kw->Stop();  // joins the task
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace taskweave::common::etcd3
