// Fault trials of the platform on one machine: scripts/local.sh starts etcd and the four modules,
// a small client in the test keeps a steady load of synchronous invocations on an echo function,
// and the trial kills or restarts one part after the other (kill -9 of a runtime, kill -9 and a
// restart of functiontask, a restart of etcd, SIGTERM of the frontend). For each fault:
//   - every call answers within its time-out (none hangs);
//   - a failure is clear: a failure status with a body that carries a code, or a refused
//     connection once the frontend is gone; a 200 carries the function's own answer;
//   - calls succeed again within a bound after the fault ends;
//   - no runtime port listens without its runtime;
// and after the trial the runtime processes and their ports are what the load needs. A restarted
// module is started exactly as local.sh started it (its command line, environment and working
// directory), under a watcher of the same form, so that `local.sh down` stops it. Runs as root:
// the runtime manager starts runtimes as its runtime user.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/fault_platform.h"
#include "test/faults/trial.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace faults {
namespace {

namespace http = taskweave::test::support::http;
using namespace std::chrono_literals;
using taskweave::test::support::process::Shell;
using taskweave::test::support::process::ShellRun;

// Fixed bounds of the trial.
constexpr int kLoadThreads = 6;
constexpr int kCallsPerSecond = 300;  // over all threads
constexpr int kFunctionTimeoutSeconds = 5;
// A call that has no answer this long after it was sent hangs.
constexpr auto kCallBound = std::chrono::seconds(kFunctionTimeoutSeconds + 3);
// Calls succeed again within this long after a fault ends.
constexpr double kRecoveryBound = 5.0;
// How long each fault's effects are watched after it ends.
constexpr auto kObserve = 5500ms;
// The frontend ends within this long after SIGTERM (its drain, under the load).
constexpr auto kFrontendDrain = 10s;
constexpr const char* kFunction = "0-svc-fault";
constexpr const char* kBody = "steady load";

// The load on the echo function, and how its calls are judged in this trial.
LoadSpec EchoLoad(uint16_t port) {
  return {port,
          std::string("/serverless/v1/functions/zd:cn:vqk:0:function:") + kFunction +
              ":$latest/invocations",
          kBody,
          kLoadThreads,
          kCallsPerSecond,
          std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound)};
}

struct Fault {
  std::string name;
  double start = 0;  // when the fault began
  double end = 0;    // when the part was back (or, for the frontend, when it was told to stop)
  double until = 0;  // the end of its watch
  bool recovers = true;
};

bool Succeeded(const Call& c) { return faults::Succeeded(c, kBody); }
bool Hung(const Call& c) { return faults::Hung(c, EchoLoad(0).callBound); }
bool ClearFailure(const Call& c, bool frontendGone) {
  return faults::ClearFailure(c, frontendGone, EchoLoad(0).callBound);
}

class PlatformFaults : public FaultPlatform {
 protected:
  PlatformFaults()
      // Instances come through the bus on the node's worker, whose modules the trials kill.
      : FaultPlatform("twfaults", TW_SOURCE_DIR, TW_BIN_DIR, "COLD_START=bus NO_INVOKE_LIMITS=1") {}

  double Now() const { return std::chrono::duration<double>(Clock::now() - epoch_).count(); }

  // The function's record, as the repository writes it, with a short time-out.
  void PutFunction(const fs::path& code) {
    FaultPlatform::PutFunction(kFunction, code, kFunctionTimeoutSeconds, kLoadThreads);
  }

  fs::path Code() { return FaultPlatform::Code("echo", "echo"); }

  // The calls of one fault's watch, with the trial's figures and assertions.
  void Judge(const std::vector<Call>& calls, const Fault& f) {
    int total = 0, ok = 0, failed = 0, hung = 0, unclear = 0, late = 0;
    double lastFailure = f.end;
    std::map<std::string, int> kinds;
    std::map<int, int> failuresBySecond;  // seconds after the fault's end
    for (const Call& c : calls) {
      if (c.start < f.start || c.start >= f.until) continue;
      ++total;
      if (Succeeded(c)) {
        ++ok;
        continue;
      }
      ++failed;
      const bool hang = Hung(c);
      hung += hang;
      const bool clear = !hang && ClearFailure(c, !f.recovers);
      unclear += !clear;
      // A call still in flight when the next fault began is that fault's to judge.
      if (f.recovers && c.start >= f.end + kRecoveryBound && c.end < f.until) ++late;
      if (c.start >= f.end) lastFailure = std::max(lastFailure, c.end);
      ++kinds[c.status ? std::to_string(c.status) + " " + Kind(c.body) : Kind(c.error)];
      ++failuresBySecond[static_cast<int>(std::floor(c.start - f.end))];
    }
    const double recovery = lastFailure - f.end;
    std::printf("fault %-24s calls %5d ok %5d failed %4d hung %3d unclear %3d recovery %.2fs\n",
                f.name.c_str(), total, ok, failed, hung, unclear, recovery);
    for (const auto& [kind, n] : kinds) std::printf("    %5d x %s\n", n, kind.c_str());
    std::printf("    failures by second after the fault ended:");
    for (const auto& [second, n] : failuresBySecond) std::printf(" %+d:%d", second, n);
    std::printf("\n");
    std::fflush(stdout);
    EXPECT_GT(total, 0) << f.name;
    EXPECT_EQ(hung, 0) << f.name << ": calls without an answer within " << kCallBound.count()
                       << " s";
    EXPECT_EQ(unclear, 0) << f.name << ": failures without a status and code";
    if (f.recovers) {
      EXPECT_EQ(late, 0) << f.name << ": calls still failing " << kRecoveryBound
                         << " s after the fault ended";
    }
  }

  uint16_t port_ = 0;
  Clock::time_point epoch_ = Clock::now();
};

TEST_F(PlatformFaults, CallsAnswerAndRecoverWhenPartsDie) {
  ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  port_ = frontendPort_;
  ASSERT_NE(port_, 0) << up.output;
  // Log files rotate, and the frontend's run log is written by the batched writer.
  for (const char* module : {"functiontask", "runtime-manager", "frontend"}) {
    EXPECT_NE(ReadAll(dir_ / module / "log.json").find(R"("rolling":{"maxsize":)"),
              std::string::npos)
        << module;
  }
  PutFunction(Code());

  // Warm: the function answers before the faults begin.
  const auto warmEnd = Clock::now() + 30s;
  for (;;) {
    auto r = http::Fetch(port_, "POST",
                         std::string("/serverless/v1/functions/zd:cn:vqk:0:function:") + kFunction +
                             ":$latest/invocations",
                         kBody);
    if (r && r->status == 200 && r->body == kBody) break;
    ASSERT_LT(Clock::now(), warmEnd) << (r ? r->body : r.error().Text());
    std::this_thread::sleep_for(100ms);
  }

  epoch_ = Clock::now();
  Load load(EchoLoad(port_), epoch_);
  load.Start();
  std::this_thread::sleep_for(2s);
  std::vector<Fault> faults;

  // kill -9 of a function runtime in use; done before and after the restart of functiontask,
  // whose bus must then still clean up after a dead instance.
  auto killRuntime = [&](const std::string& name) {
    Fault f{name};
    auto runtimes = Runtimes();
    auto victim = std::find_if(runtimes.begin(), runtimes.end(), [](auto& r) { return r.second; });
    ASSERT_NE(victim, runtimes.end()) << "no function runtime runs under the load";
    f.start = Now();
    ASSERT_EQ(::kill(victim->first, SIGKILL), 0);
    f.end = f.start;
    std::this_thread::sleep_for(kObserve);
    f.until = Now();
    ExpectNoLeakedPort(f.name);  // a port never outlives its runtime
    faults.push_back(f);
  };
  killRuntime("kill -9 runtime");
  {  // kill -9 of functiontask, started again a second later
    Fault f{"kill -9 functiontask"};
    f.start = Now();
    Restart("functiontask", SIGKILL, 1s);
    f.end = Now();
    std::this_thread::sleep_for(kObserve);
    f.until = Now();
    ExpectNoLeakedPort(f.name);  // a port never outlives its runtime
    faults.push_back(f);
  }
  killRuntime("kill -9 runtime (new bus)");
  {  // etcd stopped and started again
    Fault f{"restart etcd"};
    f.start = Now();
    Restart("etcd", SIGTERM, 500ms);
    f.end = Now();
    std::this_thread::sleep_for(kObserve);
    f.until = Now();
    ExpectNoLeakedPort(f.name);  // a port never outlives its runtime
    faults.push_back(f);
  }
  {  // SIGTERM of the frontend: it stops taking calls, drains, and exits within its bound
    Fault f{"SIGTERM frontend", 0, 0, 0, false};
    f.start = Now();
    ASSERT_EQ(::kill(Pid("frontend"), SIGTERM), 0);
    f.end = f.start;
    const int status = WaitStatus("frontend", kFrontendDrain);
    const double exited = Now() - f.start;
    std::printf("frontend exit status %d after %.2fs\n", status, exited);
    EXPECT_EQ(status, 0) << "the frontend did not end by itself within " << kFrontendDrain.count()
                         << " s";
    std::this_thread::sleep_for(1s);
    f.until = Now();
    ExpectNoLeakedPort(f.name);  // a port never outlives its runtime
    faults.push_back(f);
  }
  load.Stop();
  const std::vector<Call> calls = load.Calls();
  for (const Fault& f : faults) Judge(calls, f);

  // Nothing leaked: the live runtimes are what the load needs (one instance per load thread at
  // most, and the faas scheduler), and every port of the runtime block in use is a live
  // runtime's.
  std::this_thread::sleep_for(1s);
  const auto runtimes = Runtimes();
  const RuntimePortCheck ports = RuntimePorts();
  std::printf("after the trial: %zu runtimes, %zu runtime ports listening\n", runtimes.size(),
              ports.listening.size());
  EXPECT_LE(runtimes.size(), static_cast<std::size_t>(kLoadThreads + 1));
  ExpectNoLeakedPort("the trial");
  // The bus's records of the function's instances are the live runtimes: the dead ones were
  // cleaned up, by the first bus and by the restarted one.
  const std::string records =
      Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " get --keys-only --prefix " +
            Quote(std::string("/zd/instance/business/vqk/tenant/0/function/") + kFunction + "/"))
          .output;
  const auto recordCount =
      std::count_if(records.begin(), records.end(), [](char c) { return c == '\n'; });
  const auto functionRuntimes =
      std::count_if(runtimes.begin(), runtimes.end(), [](const auto& r) { return r.second; });
  std::printf("instance records %td, function runtimes %td\n", recordCount / 2, functionRuntimes);
  EXPECT_EQ(recordCount / 2, functionRuntimes);
}

}  // namespace
}  // namespace faults
