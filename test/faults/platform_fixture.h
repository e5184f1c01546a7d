// The fixture of the fault trials: the platform that scripts/local.sh starts on one machine,
// with the steps the trials share: a function's record put into etcd, runtime code, the pid of
// a module, and a module stopped and started again exactly as local.sh started it (its command
// line, environment and working directory, under a watcher of local.sh's form, so that
// `local.sh down` stops it).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string Quote(const std::string& s) {
  return taskweave::test::support::process::ShellQuote(s);
}
inline std::string ReadAll(const fs::path& p) {
  return taskweave::test::support::process::ReadFile(p);
}

// NUL-separated fields of a /proc file.
inline std::vector<std::string> ProcFields(const fs::path& p) {
  std::vector<std::string> out;
  std::string all = ReadAll(p);
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

inline bool Alive(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A function of tenant "0" of business "vqk" as the repository writes its record.
struct FunctionSpec {
  std::string name;
  fs::path code;
  int timeoutSeconds = 5;
  int maxInstance = 1;
  int concurrentNum = 1;
};

class FaultPlatform : public taskweave::test::support::localplatform::LocalPlatformTest {
 protected:
  using LocalPlatformTest::LocalPlatformTest;

  pid_t Pid(const std::string& module) { return std::stoi(ReadAll(dir_ / module / "pid")); }

  static std::string InvokeTarget(const std::string& function) {
    return "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":$latest/invocations";
  }

  void PutFunction(const FunctionSpec& f) {
    const std::string urn = "zd:cn:vqk:0:function:" + f.name;
    const std::string record =
        R"({"funcMetaData":{"name":")" + f.name + R"(","functionUrn":")" + urn +
        R"(","functionVersionUrn":")" + urn + R"(:$latest","handler":"",)" +
        R"("runtime":"posix-custom-runtime","timeout":)" + std::to_string(f.timeoutSeconds) +
        R"(,"version":"$latest","businessId":"vqk","tenantId":"0",)" +
        R"("revisionId":"20261215000000000","created":"2026-12-15 00:00:00.000"},)" +
        R"("codeMetaData":{"storage_type":"local","code_path":")" + f.code.string() + R"("},)" +
        R"("resourceMetaData":{"cpu":500,"memory":256},)" +
        R"("extendedMetaData":{"instance_meta_data":{"maxInstance":)" +
        std::to_string(f.maxInstance) + R"(,"minInstance":0,"concurrentNum":)" +
        std::to_string(f.concurrentNum) + "}}}";
    auto put = taskweave::test::support::process::Shell(
        "ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " put " +
        Quote("/zd/functions/business/vqk/tenant/0/function/" + f.name + "/version/$latest") + " " +
        Quote(record));
    ASSERT_EQ(put.status, 0) << put.output;
  }

  // Code of the stand-in runtime under dir/code/<name>; each runtime files its pid in dir/pids.
  fs::path Code(const std::string& name, const std::string& handler,
                const std::string& extraArgs = "") {
    fs::path code = dir_ / "code" / name;
    taskweave::test::support::process::WriteRuntimeCode(
        code, dir_ / "pids", dir_ / "bin" / "twruntime", handler, extraArgs);
    return code;
  }

  struct Launch {
    std::vector<std::string> argv, env;
    std::string cwd;
  };
  Launch Capture(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    return {ProcFields(proc / "cmdline"), ProcFields(proc / "environ"),
            fs::read_symlink(proc / "cwd").string()};
  }
  // Starts the module again as captured, under a watcher of local.sh's form (pid and exit
  // status files in DIR/MODULE).
  void Relaunch(const std::string& module, const Launch& l) {
    const fs::path m = dir_ / module;
    fs::remove(m / "status");
    fs::remove(m / "pid");
    std::string cmd = "setsid env -i";
    for (const auto& e : l.env) cmd += " " + Quote(e);
    for (const auto& a : l.argv) cmd += " " + Quote(a);
    const std::string watcher = "cd " + Quote(l.cwd) + " && ( " + cmd + " </dev/null >>" +
                                Quote((m / "output").string()) +
                                " 2>&1 & echo $! >pid.tmp; mv pid.tmp pid; s=0; wait $! || s=$?; "
                                "echo $s >status.tmp; mv status.tmp status ) </dev/null "
                                ">/dev/null 2>&1 &";
    ASSERT_EQ(taskweave::test::support::process::Shell("cd " + Quote(m.string()) + " && " + watcher)
                  .status,
              0);
    const auto end = Clock::now() + 5s;
    while (!fs::exists(m / "pid") && Clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(m / "pid")) << module << " did not start again";
  }
  // Waits for the watcher's record of the module's end; its exit status (-1: not within limit).
  int WaitStatus(const std::string& module, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string s = ReadAll(dir_ / module / "status");
      if (!s.empty()) return std::stoi(s);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Restart(const std::string& module, int signal, std::chrono::milliseconds pause) {
    const pid_t pid = Pid(module);
    const Launch launch = Capture(pid);
    ASSERT_FALSE(launch.argv.empty());
    ASSERT_EQ(::kill(pid, signal), 0);
    ASSERT_NE(WaitStatus(module, 20s), -1) << module << " did not end";
    std::this_thread::sleep_for(pause);
    Relaunch(module, launch);
  }
};

}  // namespace faults
