// Start, traffic and stop, round after round, for the components that start and stop threads of
// their own: the timer service and the schedulers' servers. Run under the thread sanitizer, a
// round that races its stop (a call in flight, a timer firing, a callback stopping its own
// service) reports there.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "domainscheduler_service.grpc.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/scheduler/domainscheduler/server.h"
#include "pkg/scheduler/localscheduler/grpc/server.h"
#include "test/support/fakescheduler/fake_scheduler.h"

namespace taskweave::scheduler {
namespace {

using namespace std::chrono_literals;
namespace cc = taskweave::common::concurrency;

constexpr int kRounds = 20;
constexpr int kClients = 3;

// Runs `call` on kClients threads until the round's stop, which comes after a few answered
// calls each.
class Traffic {
 public:
  explicit Traffic(std::function<bool()> call) {
    for (int i = 0; i < kClients; ++i) {
      threads_.emplace_back([this, call] {
        while (!stop_.load()) {
          if (call()) answered_.fetch_add(1);
        }
      });
    }
  }
  // Expects every client to have had `each` calls answered, within 10 s.
  void AtLeast(int each) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (answered_.load() < each * kClients && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(answered_.load(), each * kClients);
  }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Traffic() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

// A server started: by its Start where it has one (bound when it returns), else by its Run on a
// thread of its own.
template <class S>
struct Running {
  explicit Running(std::shared_ptr<S> s) : server(std::move(s)) {
    if constexpr (requires { server->Start(); }) {
      EXPECT_TRUE(server->Start());
      return;
    } else {
      thread = std::thread([this] { (void)server->Run(); });
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (server->Port() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  void Stop() {
    server->Stop();
    if (thread.joinable()) thread.join();
  }
  ~Running() { Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::shared_ptr<S> server;
  std::thread thread;
};

// Timers armed, reset and stopped from several threads while others fire; every other round a
// ticker's callback stops the service from the service's own thread.
void TimerServiceRound(int round) {
  auto timers = std::make_unique<cc::TimerService>();
  timers->Start();
  std::atomic<int> fired{0};
  cc::Timer ticker;
  if (round % 2 == 1) {
    ticker = timers->Every(1ms, [&timers, &fired] {
      if (fired.load() > 20) timers->Stop();
    });
  }
  {
    Traffic traffic([&timers, &fired] {
      auto t = timers->After(100us, [&fired] { fired.fetch_add(1); });
      auto idle = timers->After(50ms, [] {});
      (void)idle.Reset(60ms);
      (void)idle.Stop();
      std::this_thread::sleep_for(50us);
      return true;
    });
    traffic.AtLeast(20);
    if (round % 2 == 0) timers->Stop();
  }
  (void)ticker.Stop();
  timers.reset();
}

// The local scheduler's server answers placements until it stops in the middle of them.
void LocalSchedulerServerRound(int) {
  auto fake = std::make_shared<taskweave::test::support::fakescheduler::FakeScheduler>();
  localscheduler::grpc::ServerOptions o;
  o.nodeID = "node-1";
  o.listenAttempts = 2;
  o.listenPause = 20ms;
  Running<localscheduler::grpc::Server> running(
      localscheduler::grpc::NewServer(fake, "127.0.0.1:0", std::move(o)));
  ASSERT_NE(running.server->Port(), 0);
  auto stub = ::scheduler::LocalSchedulerService::NewStub(
      ::grpc::CreateChannel(running.Address(), ::grpc::InsecureChannelCredentials()));
  Traffic traffic([&stub] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    ::scheduler::ForwardScheduleRequest req;
    req.mutable_createreq()->set_requestid("r");
    ::scheduler::ForwardScheduleResponse rsp;
    return stub->ForwardSchedule(&ctx, req, &rsp).ok();
  });
  traffic.AtLeast(5);
  running.Stop();
}

// A domain scheduler without members (and no global scheduler to register with) answers its
// placements and figures until it stops in the middle of them.
void DomainSchedulerServerRound(int) {
  domainscheduler::ServerOptions o;
  auto conf = std::make_shared<domainscheduler::config::DomainSchedulerConfig>();
  conf->MutualTLSConfig.TLSEnable = false;
  o.config = conf;
  o.registerTries = 0;
  o.listenAttempts = 2;
  o.listenPause = 20ms;
  cc::StopSignal stop;
  auto made = domainscheduler::NewServer("ds", "127.0.0.1:0", 1, "127.0.0.1:1", "", stop, o);
  ASSERT_TRUE(made) << made.error().Text();
  Running<domainscheduler::Server> running(
      std::shared_ptr<domainscheduler::Server>(std::move(*made)));
  ASSERT_NE(running.server->Port(), 0);
  auto stub = ::scheduler::DomainSchedulerService::NewStub(
      ::grpc::CreateChannel(running.Address(), ::grpc::InsecureChannelCredentials()));
  Traffic traffic([&stub] {
    ::grpc::ClientContext c1, c2;
    c1.set_deadline(std::chrono::system_clock::now() + 2s);
    c2.set_deadline(std::chrono::system_clock::now() + 2s);
    ::scheduler::ForwardScheduleRequest req;
    req.mutable_createreq()->set_requestid("r");
    ::scheduler::ForwardScheduleResponse rsp;
    const bool placed = stub->ForwardSchedule(&c1, req, &rsp).ok();
    ::scheduler::PullMetricsResponse pulled;
    return stub->PullMetrics(&c2, {}, &pulled).ok() && placed;
  });
  traffic.AtLeast(5);
  stop.Stop();
  running.Stop();
}

struct Case {
  const char* name;
  void (*round)(int);
};

class StartTrafficStop : public ::testing::TestWithParam<Case> {};

TEST_P(StartTrafficStop, Rounds) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    GetParam().round(round);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Components, StartTrafficStop,
                         ::testing::Values(Case{"TimerService", TimerServiceRound},
                                           Case{"LocalSchedulerServer", LocalSchedulerServerRound},
                                           Case{"DomainSchedulerServer",
                                                DomainSchedulerServerRound}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taskweave::scheduler
