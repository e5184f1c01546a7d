// Fault trials of the platform's own functions on one machine (scripts/local.sh up): the faas
// scheduler, which every new lease goes through, under a steady load of invocations on an echo
// function of the users' tenant "0".
//   - A tenant's kill routes of the admin service (signed as its app "local" of tenant "0") refuse
//     the faas scheduler's instance, which lives on, and invocations keep working.
//   - kill -9 of the faas scheduler's runtime: its creator (local.sh's job driver) starts another
//     one, calls succeed again within 5 s of the kill, and every call meanwhile is answered with
//     a status and a code.
// Each prints its figures: calls, failures by kind, unanswered calls and the time to the first
// good call after the fault. Runs as root: the runtime manager starts runtimes as its runtime
// user.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/trial.h"
#include "test/support/http/client.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace faults::system_functions {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;

constexpr const char* kFunction = "0-svc-sysecho";
// Called first after the kill: each of its calls needs a new lease from the faas scheduler.
constexpr const char* kColdFunction = "0-svc-syscold";
constexpr const char* kBody = "system functions";
constexpr const char* kFaasSchedulerFunction = "0-system-faasscheduler";
constexpr const char* kSystemTenant = "84484117599519693883080472336574";
// Calls succeed again within this long after the faas scheduler was killed.
constexpr double kRecoveryBound = 5.0;

std::string Target(const std::string& function = kFunction) {
  return "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":$latest/invocations";
}

// The figures of the calls that began in [from, until), a fault at `at`.
struct Figures {
  int calls = 0, ok = 0, failed = 0, unanswered = 0, unclear = 0;
  double firstGood = -1;  // after the first failure (or the fault, when none failed)
  double lastFailureEnd = -1;
  int lateFailures = 0;  // failed calls begun more than kRecoveryBound after the fault
  std::map<std::string, int> kinds;
};

Figures Count(const std::vector<Call>& calls, double at, double from, double until,
              std::chrono::milliseconds bound) {
  Figures f;
  double firstFailure = -1;
  for (const Call& c : calls) {
    if (c.start < from || c.start >= until) continue;
    ++f.calls;
    if (Succeeded(c, kBody)) {
      ++f.ok;
      continue;
    }
    ++f.failed;
    if (c.status == 0) ++f.unanswered;
    if (Hung(c, bound) || !ClearFailure(c, false, bound)) ++f.unclear;
    if (c.start >= at + kRecoveryBound) ++f.lateFailures;
    if (c.start >= at && (firstFailure < 0 || c.start < firstFailure)) firstFailure = c.start;
    f.lastFailureEnd = std::max(f.lastFailureEnd, c.end);
    ++f.kinds[c.status ? std::to_string(c.status) + " " + Kind(c.body) : Kind(c.error)];
  }
  const double after = firstFailure >= 0 ? firstFailure : at;
  for (const Call& c : calls) {
    if (c.start >= after && c.start < until && Succeeded(c, kBody) &&
        (f.firstGood < 0 || c.end < f.firstGood)) {
      f.firstGood = c.end;
    }
  }
  return f;
}

void Print(const char* name, const Figures& f, double at) {
  std::printf("%-34s calls %5d ok %5d failed %4d unanswered %3d unclear %3d", name, f.calls, f.ok,
              f.failed, f.unanswered, f.unclear);
  if (f.firstGood >= 0) std::printf(" first good call %.2fs", f.firstGood - at);
  if (f.lastFailureEnd >= 0) std::printf(" last failure ended %.2fs", f.lastFailureEnd - at);
  std::printf("\n");
  for (const auto& [kind, n] : f.kinds) std::printf("    %5d x %s\n", n, kind.c_str());
  std::fflush(stdout);
}

class SystemFaults : public taskweave::test::support::localplatform::LocalPlatformTest {
 protected:
  SystemFaults()
      : LocalPlatformTest("twsysfaults", TW_SOURCE_DIR, TW_BIN_DIR,
                          "COLD_START=bus NO_INVOKE_LIMITS=1 CODE_STORAGE=local") {}

  double Now() const { return std::chrono::duration<double>(Clock::now() - epoch_).count(); }

  // An echo function registered through the admin service.
  void Register(const std::string& function) {
    const fs::path code = dir_ / "code" / function;
    process::WriteRuntimeCode(code, dir_ / "pids", dir_ / "bin" / "twruntime", "echo");
    process::ShellRun fn =
        LocalSh("function " + function + " " + process::ShellQuote(code.string()) + " " +
                process::ShellQuote(dir_.string()));
    ASSERT_EQ(fn.status, 0) << fn.output;
  }

  // The platform with the echo function, answering.
  void UpWithEcho() {
    process::ShellRun up = Up();
    ASSERT_EQ(up.status, 0) << up.output;
    ASSERT_NE(frontendPort_, 0) << up.output;
    ASSERT_NO_FATAL_FAILURE(Register(kFunction));
    const auto end = Clock::now() + 30s;
    for (;;) {
      auto r = http::Fetch(frontendPort_, "POST", Target(), kBody);
      if (r && r->status == 200 && r->body == kBody) break;
      ASSERT_LT(Clock::now(), end) << (r ? r->body : r.error().Text());
      std::this_thread::sleep_for(100ms);
    }
  }

  LoadSpec Spec(const std::string& function = kFunction, int threads = 4, int rate = 100) const {
    return {frontendPort_, Target(function), kBody, threads, rate, 8000ms};
  }

  // The live runtimes of the faas scheduler.
  std::vector<pid_t> FaasSchedulerRuntimes() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(dir_ / "pids")) {
      const pid_t pid = std::stoi(e.path().filename().string());
      if (!Alive(pid)) continue;
      const auto argv = ProcFields("/proc/" + std::to_string(pid) + "/cmdline");
      if (std::find(argv.begin(), argv.end(), "--handler=faasscheduler") != argv.end()) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // The faas scheduler's instances that have a route, by the bus's records in etcd.
  std::vector<std::string> FaasSchedulerInstances() {
    const std::string keys =
        process::Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " get --keys-only --prefix " +
                       process::ShellQuote(std::string("/zd/instance/business/vqk/tenant/") +
                                           kSystemTenant + "/function/" + kFaasSchedulerFunction +
                                           "/"))
            .output;
    std::vector<std::string> out;
    std::istringstream in(keys);
    for (std::string key; std::getline(in, key);) {
      if (!key.empty()) out.push_back(key.substr(key.rfind('/') + 1));
    }
    return out;
  }

  // The instances the creator reported running, in order.
  std::vector<std::string> CreatorRunning() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_ / "creator" / "output"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("running ")) out.push_back(line.substr(8));
    }
    return out;
  }

  Clock::time_point epoch_ = Clock::now();
};

// The admin service's instance routes, signed as the users' app, refuse the faas scheduler's
// instance: the kill signal (4135, nothing sent) and the deletion (the worker manager does not
// delete system functions' instances). The instance lives on and invocations keep succeeding,
// also the first calls of a function, which need a new lease from the faas scheduler.
TEST_F(SystemFaults, ATenantCannotKillTheFaasScheduler) {
  ASSERT_NO_FATAL_FAILURE(UpWithEcho());
  ASSERT_NO_FATAL_FAILURE(Register(kColdFunction));
  std::string id = ReadAll(dir_ / "faasscheduler.id");
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  const std::vector<pid_t> runtimes = FaasSchedulerRuntimes();
  ASSERT_EQ(runtimes.size(), 1u);

  epoch_ = Clock::now();
  Load load(Spec(), epoch_);
  load.Start();
  std::this_thread::sleep_for(1s);
  const double at = Now();
  const struct {
    const char* name;
    std::string args;
  } attempts[] = {
      // Signal 1 ends an instance, 64 and above reach the instance itself.
      {"kill signal 1", "POST /serverless/v1/instance/kill " +
                            process::ShellQuote(R"({"InstanceID":")" + id + R"(","Signal":1})")},
      {"signal 64", "POST /serverless/v1/instance/kill " +
                        process::ShellQuote(R"({"InstanceID":")" + id + R"(","Signal":64})")},
      {"deletion", "DELETE /serverless/v1/instance/" + id + " ''"},
  };
  for (const auto& a : attempts) {
    process::ShellRun r = LocalSh("admin " + a.args + " " + process::ShellQuote(dir_.string()));
    std::printf("%s: %s", a.name, r.output.c_str());
    EXPECT_NE(r.status, 0) << a.name << " was accepted: " << r.output;
    if (!std::string(a.name).starts_with("deletion")) {
      EXPECT_NE(r.output.find(R"({"code":4135,"message":"user permission deny"})"),
                std::string::npos)
          << a.name << ": " << r.output;
    }
  }
  Load cold(Spec(kColdFunction, 2, 40), epoch_);
  cold.Start();
  std::this_thread::sleep_for(3s);
  load.Stop();
  cold.Stop();
  for (const auto& [name, l] :
       {std::pair<const char*, Load*>{"steady load, after the kills", &load},
        std::pair<const char*, Load*>{"first calls of a function", &cold}}) {
    const Figures f = Count(l->Calls(), at, at, Now(), Spec().callBound);
    Print(name, f, at);
    EXPECT_GT(f.calls, 0) << name;
    EXPECT_EQ(f.failed, 0) << name
                           << ": invocations failed after a tenant's kill of the faas "
                              "scheduler";
  }
  EXPECT_EQ(FaasSchedulerRuntimes(), runtimes) << "the faas scheduler's runtime did not live on";
  EXPECT_EQ(FaasSchedulerInstances(), std::vector<std::string>{id});
}

// kill -9 of the faas scheduler's runtime under load: the job driver that created it creates the
// next one, and calls succeed again within kRecoveryBound of the kill; every call meanwhile is
// answered with a failure status and a code. Besides the steady load on a function whose leases
// the frontend holds, a second load begins at the kill on a function never called before, so
// that every one of its calls needs the faas scheduler.
TEST_F(SystemFaults, AKilledFaasSchedulerIsReplacedUnderLoad) {
  ASSERT_NO_FATAL_FAILURE(UpWithEcho());
  ASSERT_NO_FATAL_FAILURE(Register(kColdFunction));
  const std::vector<pid_t> before = FaasSchedulerRuntimes();
  ASSERT_EQ(before.size(), 1u);

  epoch_ = Clock::now();
  Load steady(Spec(), epoch_);
  Load cold(Spec(kColdFunction, 2, 40), epoch_);
  steady.Start();
  std::this_thread::sleep_for(2s);
  const double at = Now();
  ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
  cold.Start();
  double replaced = -1;
  const auto end = Clock::now() + 8s;
  while (Clock::now() < end) {
    if (replaced < 0 && CreatorRunning().size() > 1) replaced = Now() - at;
    std::this_thread::sleep_for(20ms);
  }
  steady.Stop();
  cold.Stop();
  std::printf("the creator's next instance ran %.2fs after the kill\n", replaced);
  const std::vector<Call> calls = steady.Calls();
  Print("steady load, before the kill", Count(calls, 0, 0, at, Spec().callBound), 0);
  for (const auto& [name, load] :
       {std::pair<const char*, Load*>{"steady load, after the kill", &steady},
        std::pair<const char*, Load*>{"first calls of a function", &cold}}) {
    const Figures f = Count(load->Calls(), at, at, Now(), Spec().callBound);
    Print(name, f, at);
    EXPECT_GT(f.calls, 0) << name;
    EXPECT_EQ(f.unanswered, 0) << name << ": calls without an HTTP answer";
    EXPECT_EQ(f.unclear, 0) << name << ": failures without a status and code";
    EXPECT_EQ(f.lateFailures, 0) << name << ": calls still failing " << kRecoveryBound
                                 << " s after the kill";
    EXPECT_GE(f.firstGood, 0) << name << ": no call succeeded after the kill";
  }

  // One new instance, running, and only one runtime of the faas scheduler.
  EXPECT_GE(replaced, 0) << "no new instance of the faas scheduler";
  const std::vector<std::string> running = CreatorRunning();
  ASSERT_EQ(running.size(), 2u) << ReadAll(dir_ / "creator" / "output");
  EXPECT_NE(running[1], running[0]);
  EXPECT_EQ(FaasSchedulerInstances(), std::vector<std::string>{running[1]});
  const std::vector<pid_t> after = FaasSchedulerRuntimes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), before.front());
}

}  // namespace
}  // namespace faults::system_functions
