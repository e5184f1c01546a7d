/*
 * Checks the elector's configuration rules, then runs live elections against a fake API server.
 * Each Candidate owns a lock object and an elector on its own thread and shares only the client
 * with its rival, so the two meet solely through the stored object. Callbacks record what happened
 * in atomics or under a mutex, and the test thread polls those records with Eventually. The
 * scenarios cover a voluntary handover and a leader that can no longer renew.
 */
#include "pkg/common/k8sclient/leaderelection/leaderelection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/support/kube/fake_apiserver.h"

namespace taskweave::common::k8sclient::leaderelection {
namespace {

using nlohmann::json;
using test::support::kube::FakeApiServer;
using namespace std::chrono_literals;

// The predicate runs on the calling thread, so whatever it reads must be atomic or locked. It is
// evaluated once more after the deadline, so a condition that came true during the last sleep
// still counts.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(KubeLeaderElection, ChecksTheDurations) {
  struct Case {
    std::chrono::milliseconds lease, renew, retry;
    const char* error;  // nullptr: valid
  };
  // Both limits are strict. With a 3 s retry period the jitter factor 1.2 gives 3600 ms, so a
  // renew deadline of 3500 ms is refused and 3601 ms passes; equal lease and renew values (4 s, 4
  // s) are refused too.
  const Case cases[] = {
      {5s, 4s, 3s, nullptr},
      {4s, 4s, 1s, "leaseDuration must be greater than renewDeadline"},
      {3s, 4s, 1s, "leaseDuration must be greater than renewDeadline"},
      {5s, 3500ms, 3s, "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {5s, 3s, 3s, "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {5s, 3601ms, 3s, nullptr},
      {5s, 4s, 0ms, "retryPeriod must be greater than zero"},
  };
  for (const auto& c : cases) {
    LeaderElectionConfig config;
    config.LeaseDuration = c.lease;
    config.RenewDeadline = c.renew;
    config.RetryPeriod = c.retry;
    config.Callbacks.OnStartedLeading = [](std::stop_token) {};
    config.Callbacks.OnStoppedLeading = [] {};
    // A null client is enough here: the lock's constructor only stores it, and no request is made
    // by building a lock.
    config.Lock = *NewResourceLock("leases", "ns", "l", nullptr, "me");
    auto e = LeaderElector::New(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(e) << e.error().Text();
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), c.error);
    }
  }
  EXPECT_FALSE(NewResourceLock("pods", "ns", "l", nullptr, "me"));
}

// One candidate running its elector on a thread.
struct Candidate {
  std::string id;
  std::unique_ptr<LeaderElector> elector;
  std::atomic<int> started{0}, stopped{0};
  std::mutex mu;
  std::vector<std::string> leaders;
  // Declared last so that it is destroyed first: the jthread requests stop and joins, and Run has
  // returned before the elector, the mutex and the vector used by the callbacks go away.
  std::jthread thread;

  Candidate(std::string identity, const std::string& lockType, std::shared_ptr<Client> client)
      : id(std::move(identity)) {
    LeaderElectionConfig config;
    config.Lock = *NewResourceLock(lockType, "ns", "lock", std::move(client), id);
    // These satisfy New's checks (1 s > 700 ms > 200 ms * 1.2 = 240 ms) while keeping the test
    // short; the whole second also shows up as leaseDurationSeconds 1 in the stored record.
    config.LeaseDuration = 1s;
    config.RenewDeadline = 700ms;
    config.RetryPeriod = 200ms;
    config.ReleaseOnCancel = true;
    config.Callbacks.OnStartedLeading = [this](std::stop_token) { ++started; };
    config.Callbacks.OnStoppedLeading = [this] { ++stopped; };
    config.Callbacks.OnNewLeader = [this](const std::string& l) {
      std::lock_guard lock(mu);
      leaders.push_back(l);
    };
    elector = std::move(*LeaderElector::New(std::move(config)));
    // Started at the end of the constructor, since Run may call back into this object at once.
    thread = std::jthread([this](std::stop_token stop) { elector->Run(stop); });
  }
  std::vector<std::string> Leaders() {
    std::lock_guard lock(mu);
    return leaders;
  }
};

TEST(KubeLeaderElection, OneLeadsTheOtherTakesOverOnRelease) {
  auto fake = *FakeApiServer::Start();
  RestConfig config;
  config.Host = fake->URL();
  config.QPS = 0;
  auto client = *Client::New(config);
  for (const char* lockType : {"leases", "endpoints", "configmaps"}) {
    SCOPED_TRACE(lockType);
    auto a = std::make_unique<Candidate>("10.0.0.1:9000", lockType, client);
    // B is created only after A leads, which fixes who holds the lock first.
    ASSERT_TRUE(Eventually([&] { return a->started == 1; }));
    auto b = std::make_unique<Candidate>("10.0.0.2:9000", lockType, client);
    ASSERT_TRUE(Eventually([&] { return !b->Leaders().empty(); }));
    EXPECT_EQ(b->Leaders().front(), "10.0.0.1:9000");
    EXPECT_FALSE(b->elector->IsLeader());
    EXPECT_TRUE(a->elector->IsLeader());

    // The record as stored.
    json record;
    if (std::string(lockType) == "leases") {
      record = (*fake->Get("leases", "ns", "lock"))["spec"];
      // Taking a lock that nobody held before is not a transition. The Lease field is called
      // leaseTransitions, the annotation's leaderTransitions.
      EXPECT_EQ(record["leaseTransitions"], 0);
    } else {
      auto obj = *fake->Get(lockType, "ns", "lock");
      record = json::parse(obj["metadata"]["annotations"][kLeaderAnnotation].get<std::string>());
      EXPECT_EQ(record["leaderTransitions"], 0);
    }
    EXPECT_EQ(record["holderIdentity"], "10.0.0.1:9000");
    EXPECT_EQ(record["leaseDurationSeconds"], 1);
    EXPECT_EQ(record["renewTime"].get<std::string>().size(), 27u);  // ...T12:00:00.000000Z

    // A stops and releases: B takes the lock without waiting out the lease.
    auto released = std::chrono::steady_clock::now();
    // Destroying A joins its Run, so the release has been attempted by the time this returns; the
    // clock was read before it, so that time is included in the bound below.
    a.reset();
    ASSERT_TRUE(Eventually([&] { return b->started == 1; }));
    // The bound lies under the 1 s lease that a standby waits out when a holder goes silent
    // without releasing.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 900ms);
    EXPECT_EQ(b->Leaders().back(), "10.0.0.2:9000");
    b.reset();
  }
}

TEST(KubeLeaderElection, FailingRenewalsStopLeadingAndAStandbyTakesOver) {
  auto fake = *FakeApiServer::Start();
  RestConfig config;
  config.Host = fake->URL();
  config.QPS = 0;
  auto client = *Client::New(config);
  // Candidates are declared after the fake server, so their threads are joined before it is
  // destroyed.
  Candidate a("a:1", "leases", client);
  ASSERT_TRUE(Eventually([&] { return a.started == 1; }));
  Candidate b("b:1", "leases", client);
  ASSERT_TRUE(Eventually([&] { return !b.Leaders().empty(); }));

  // Only A renews (B just reads): its updates fail from now on.
  fake->InjectFault({"update", "leases", 1000, 500, false});
  // A gives up once renewals have failed for its 700 ms deadline; 3 s leaves slack for a slow
  // machine.
  ASSERT_TRUE(Eventually([&] { return a.stopped == 1; }, 3s));
  // The fault hits every update of leases, and B's takeover is itself an update, so it has to be
  // lifted before B can win.
  fake->ClearFaults();
  ASSERT_TRUE(Eventually([&] { return b.started == 1; }, 5s));
  // The holder changed from A to B once, so the count goes from 0 to 1.
  EXPECT_EQ((*fake->Get("leases", "ns", "lock"))["spec"]["leaseTransitions"], 1);
  EXPECT_EQ(a.started, 1);
}

}  // namespace
}  // namespace taskweave::common::k8sclient::leaderelection
