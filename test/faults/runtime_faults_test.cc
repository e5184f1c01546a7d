// Faults of one runtime on the platform that scripts/local.sh starts: a runtime killed with
// kill -9 under calls in flight, and an instance killed through the admin service. Each runtime
// of the trials answers with its own pid ("pid-N"), so every answer names the runtime that
// served it. The victim among the runtimes is picked by a seeded generator (the seed is printed).
// After every fault no runtime port listens without its runtime.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/fault_platform.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"
#include "test/support/wait/scale.h"

namespace runtime_faults {
namespace {

namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using faults::FaultPlatform;
using faults::Quote;
namespace fs = std::filesystem;

constexpr unsigned kSeed = 86;
// The function of the trials answers after this long.
constexpr auto kFunctionTime = 2s;
constexpr int kFunctionTimeoutSeconds = 10;
// A call with no answer this long after it was sent hangs (the client's time-out: longer for
// the sanitizers' slower cold starts).
const auto kCallBound =
    taskweave::test::support::Scaled(std::chrono::seconds(kFunctionTimeoutSeconds + 5));
// Bounds of the trials, from the fault: calls in flight on the dead runtime are answered (or
// handed to another instance) within kNoticed; a new call succeeds within kRecovered.
constexpr auto kNoticed = 1s;
constexpr auto kRecovered = 2s;
// What a cold start and the road may add to a call's own time.
constexpr auto kColdStart = 1500ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One call and its answer, its times from the trial's fault.
struct Outcome {
  Clock::time_point start, end;
  int status = 0;  // 0: no HTTP answer
  std::string body;
  std::string error;
  bool Good() const { return status == 200 && body.starts_with("pid-"); }
  // The runtime that answered, or 0.
  pid_t Pid() const { return Good() ? std::stoi(body.substr(4)) : 0; }
};

Outcome Invoke(uint16_t port, const std::string& function) {
  Outcome o;
  o.start = Clock::now();
  auto client = http::Client::Dial(
      port, nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound));
  if (!client) {
    o.error = client.error().Text();
  } else {
    auto reply = (*client)->Do(
        "POST",
        "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":$latest/invocations",
        "call");
    if (reply) {
      o.status = reply->status;
      o.body = reply->body;
    } else {
      o.error = reply.error().Text();
    }
  }
  o.end = Clock::now();
  return o;
}

// Calls sent at once (or at given offsets), each on a thread of its own, joined by Wait.
class Calls {
 public:
  Calls(uint16_t port, std::string function) : port_(port), function_(std::move(function)) {}
  ~Calls() { Wait(); }
  void Send(Clock::time_point at = Clock::now()) {
    const std::size_t i = outcomes_.size();
    outcomes_.emplace_back();
    threads_.emplace_back([this, i, at] {
      std::this_thread::sleep_until(at);
      Outcome o = Invoke(port_, function_);
      std::lock_guard lock(mu_);
      outcomes_[i] = std::move(o);
    });
  }
  std::vector<Outcome> Wait() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  const uint16_t port_;
  const std::string function_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// The figures of one fault: calls, errors, unanswered calls, and the first good call after it.
void Report(const std::string& fault, const std::vector<Outcome>& calls, Clock::time_point at) {
  int errors = 0, unanswered = 0;
  double firstGood = -1;
  for (const Outcome& c : calls) {
    if (c.status == 0) ++unanswered;
    if (!c.Good()) ++errors;
    if (c.Good() && c.start >= at) {
      const double t = Seconds(c.end - at);
      if (firstGood < 0 || t < firstGood) firstGood = t;
    }
  }
  std::printf("fault %-28s calls %3zu errors %3d unanswered %3d first good answer %.2fs\n",
              fault.c_str(), calls.size(), errors, unanswered, firstGood);
  for (const Outcome& c : calls) {
    std::printf("    sent %+6.2fs answered %+6.2fs %d %s\n", Seconds(c.start - at),
                Seconds(c.end - at), c.status,
                (c.status ? c.body : c.error).substr(0, 160).c_str());
  }
  std::fflush(stdout);
}

class RuntimeFaults : public FaultPlatform {
 protected:
  explicit RuntimeFaults(std::string env = "COLD_START=bus NO_INVOKE_LIMITS=1")
      : FaultPlatform("twrtfaults", TW_SOURCE_DIR, TW_BIN_DIR, std::move(env)) {}

  // The platform up, with the function answering "pid-N" after kFunctionTime.
  void UpWithFunction(const std::string& function, int maxInstance) {
    process::ShellRun up = Up();
    ASSERT_EQ(up.status, 0) << up.output;
    ASSERT_NE(frontendPort_, 0) << up.output;
    PutFunction(function, Code(function, Handler()), kFunctionTimeoutSeconds, maxInstance);
  }
  static std::string Handler() {
    return "echo --result-message=pid-$$ --result-delay-ms=" +
           std::to_string(std::chrono::milliseconds(kFunctionTime).count());
  }

  // Sends `n` calls at once until all of them succeed (each on an instance of its own).
  void Warm(const std::string& function, int n) {
    const auto end = Clock::now() + 60s;
    for (;;) {
      Calls calls(frontendPort_, function);
      for (int i = 0; i < n; ++i) calls.Send();
      const auto out = calls.Wait();
      if (std::all_of(out.begin(), out.end(), [](const Outcome& o) { return o.Good(); })) return;
      ASSERT_LT(Clock::now(), end)
          << out.front().status << " " << out.front().body << out.front().error;
      std::this_thread::sleep_for(200ms);
    }
  }

  std::mt19937 random_{kSeed};
};

// kill -9 of a runtime 1 s into four calls of the 2 s function: the calls on it are answered
// within 1 s of the kill (or, tried once more on another instance, answered after that one's
// run), the others as usual, and new calls sent after the kill succeed from 2 s on at the latest.
TEST_F(RuntimeFaults, AKilledRuntimeIsNoticedAtOnce) {
  std::printf("seed %u\n", kSeed);
  const std::string function = "0-svc-rtkill";
  UpWithFunction(function, 14);
  Warm(function, 4);
  ExpectNoLeakedPort("the warm calls");

  Calls inFlight(frontendPort_, function);
  for (int i = 0; i < 4; ++i) inFlight.Send();
  std::this_thread::sleep_for(1s);
  std::vector<pid_t> candidates;
  for (const auto& [pid, fn] : Runtimes())
    if (fn) candidates.push_back(pid);
  ASSERT_FALSE(candidates.empty()) << "no function runtime runs";
  const pid_t victim = candidates[random_() % candidates.size()];
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  // New calls after the kill, one every 250 ms for 2 s.
  Calls fresh(frontendPort_, function);
  for (int i = 0; i < 8; ++i) fresh.Send(killed + i * 250ms);
  const std::vector<Outcome> calls = inFlight.Wait();
  const std::vector<Outcome> after = fresh.Wait();
  Report("kill -9 runtime (in flight)", calls, killed);
  Report("kill -9 runtime (new calls)", after, killed);

  for (const Outcome& c : calls) {
    EXPECT_NE(c.status, 0) << "a call in flight got no answer: " << c.error;
    EXPECT_NE(c.Pid(), victim) << "a call was answered by the killed runtime";
    if (!c.Good()) {
      EXPECT_LE(c.end - killed, kNoticed) << "a call in flight failed late: " << c.body;
      EXPECT_NE(c.body.find("\"code\""), std::string::npos) << c.body;
    } else {
      // Untouched, or tried once more on another instance within 1 s of the kill.
      EXPECT_LE(c.end - killed,
                kNoticed + kFunctionTime + taskweave::test::support::Scaled(kColdStart))
          << c.body;
    }
  }
  double firstGoodSent = -1;
  for (const Outcome& c : after) {
    EXPECT_NE(c.status, 0) << "a new call got no answer: " << c.error;
    // At most one run ahead of it on a busy instance, or a cold start, then its own run.
    EXPECT_LE(c.end - c.start, 2 * kFunctionTime + taskweave::test::support::Scaled(kColdStart))
        << c.status << " " << c.body;
    if (c.Good() && firstGoodSent < 0) firstGoodSent = Seconds(c.start - killed);
  }
  EXPECT_GE(firstGoodSent, 0) << "no new call succeeded";
  EXPECT_LE(firstGoodSent, Seconds(kRecovered)) << "new calls succeeded only from then on";
  ExpectNoLeakedPort("kill -9 runtime");
}

// An instance killed through the admin service (DELETE, answered 150200): of 20 calls sent at
// once right after the answer none reaches it or is refused for it, and every one is answered.
class AdminKill : public RuntimeFaults {
 protected:
  // One instance takes all the calls: the pool has few pods.
  AdminKill() : RuntimeFaults("NO_INVOKE_LIMITS=1 FUNCTION_CONCURRENCY=20") {}
};

TEST_F(AdminKill, AKillHolds) {
  const std::string function = "0-svc-kill";
  process::ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_NE(frontendPort_, 0) << up.output;
  const fs::path code = Code(function, Handler());
  process::ShellRun put =
      LocalSh("function " + function + " " + Quote(code.string()) + " " + Quote(dir_.string()));
  ASSERT_EQ(put.status, 0) << put.output;
  Warm(function, 1);
  // The function's one instance: the worker manager's record (ZONE-#-POD-#-ID) names it.
  const std::string keys =
      process::Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " get --keys-only --prefix " +
                     Quote("/zd/instance/business/vqk/tenant/0/function/" + function + "/"))
          .output;
  std::string instance;
  std::istringstream lines(keys);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(line.rfind('/') + 1);
    if (id.find("-#-") != std::string::npos) instance = id;
  }
  ASSERT_FALSE(instance.empty()) << keys;
  auto before = Invoke(frontendPort_, function);
  ASSERT_TRUE(before.Good()) << before.status << " " << before.body;
  const pid_t victim = before.Pid();

  std::string escaped;  // '#' would end the path
  for (char c : instance) escaped += c == '#' ? std::string("%23") : std::string(1, c);
  process::ShellRun kill =
      LocalSh("admin DELETE /serverless/v1/instance/" + escaped + " '' " + Quote(dir_.string()));
  const auto killed = Clock::now();
  ASSERT_EQ(kill.status, 0) << kill.output;
  ASSERT_NE(kill.output.find("150200"), std::string::npos) << kill.output;
  Calls calls(frontendPort_, function);
  for (int i = 0; i < 20; ++i) calls.Send();
  const std::vector<Outcome> out = calls.Wait();
  Report("admin kill of the only instance", out, killed);
  // The faas scheduler stand-in starts an instance for every lease it cannot grant and refuses
  // leases past maxInstance once its wait for a place ends: some of a burst on a function without
  // a live instance may fail, clearly. None of them fails because it was sent to the killed
  // instance.
  int good = 0;
  for (const Outcome& c : out) {
    EXPECT_NE(c.status, 0) << "a call got no answer: " << c.error;
    EXPECT_NE(c.Pid(), victim) << "a call reached the killed instance after the kill's answer";
    good += c.Good();
    if (!c.Good() && c.status != 0) {
      EXPECT_NE(c.body.find("\"code\""), std::string::npos) << c.body;
      EXPECT_EQ(c.body.find("returned with error: 1003"), std::string::npos)
          << "a call was sent to the killed instance: " << c.body;
      EXPECT_EQ(c.body.find("instance released"), std::string::npos) << c.body;
    }
  }
  EXPECT_GT(good, 0);
  ExpectNoLeakedPort("the admin kill");
}

}  // namespace
}  // namespace runtime_faults
