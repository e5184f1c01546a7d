// What the fault trials of the platform share: reading /proc, the runtimes alive and the ports
// of the runtime manager's block that listen, and the platform that scripts/local.sh starts with
// functions recorded straight in etcd. Runs as root: the runtime manager starts runtimes as its
// runtime user.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/trial.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The inodes of the sockets a process holds.
inline std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readEc;
    const std::string target = fs::read_symlink(e.path(), readEc).string();
    if (!readEc && target.starts_with("socket:[") && target.ends_with("]"))
      out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Ports of the runtime block against the processes: what listens, what live runtimes listen on,
// and for each other listening port the processes that hold it ("pid cmdline").
struct RuntimePortCheck {
  std::set<int> listening;
  std::set<int> runtimes;
  std::map<int, std::vector<std::string>> holders;
};

inline std::string PortsText(const std::set<int>& ports) {
  std::string out;
  for (int p : ports) out += (out.empty() ? "" : " ") + std::to_string(p);
  return "{" + out + "}";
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
  FaultPlatform(std::string dirPrefix, std::string sourceDir, std::string binDir,
                std::string extraEnv)
      : LocalPlatformTest(std::move(dirPrefix), std::move(sourceDir), std::move(binDir),
                          std::move(extraEnv)) {}

  pid_t Pid(const std::string& module) { return std::stoi(ReadAll(dir_ / module / "pid")); }

  // A function's record, as the repository writes it (tenant "0", local code).
  void PutFunction(const std::string& name, const fs::path& code, int timeoutSeconds,
                   int maxInstance, int concurrentNum = 1) {
    using taskweave::test::support::process::Shell;
    const std::string urn = "zd:cn:vqk:0:function:" + name;
    const std::string record =
        R"({"funcMetaData":{"name":")" + name + R"(","functionUrn":")" + urn +
        R"(","functionVersionUrn":")" + urn + R"(:$latest","handler":"",)" +
        R"("runtime":"posix-custom-runtime","timeout":)" + std::to_string(timeoutSeconds) +
        R"(,"version":"$latest","businessId":"vqk","tenantId":"0",)" +
        R"("revisionId":"20261215000000000","created":"2026-12-15 00:00:00.000"},)" +
        R"("codeMetaData":{"storage_type":"local","code_path":")" + code.string() + R"("},)" +
        R"("resourceMetaData":{"cpu":500,"memory":256},)" +
        R"("extendedMetaData":{"instance_meta_data":{"maxInstance":)" +
        std::to_string(maxInstance) + R"(,"minInstance":0,"concurrentNum":)" +
        std::to_string(concurrentNum) + "}}}";
    auto put =
        Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " put " +
              Quote("/zd/functions/business/vqk/tenant/0/function/" + name + "/version/$latest") +
              " " + Quote(record));
    ASSERT_EQ(put.status, 0) << put.output;
  }

  static std::string InvokeTarget(const std::string& function) {
    return "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":$latest/invocations";
  }

  void PutFunction(const FunctionSpec& f) {
    PutFunction(f.name, f.code, f.timeoutSeconds, f.maxInstance, f.concurrentNum);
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

  // Code whose bootstrap records its pid in DIR/pids and runs twruntime with the handler words
  // (e.g. "echo --result-delay-ms=2000").
  fs::path Code(const std::string& name, const std::string& handler,
                const std::string& extraArgs = "") {
    fs::path code = dir_ / "code" / name;
    taskweave::test::support::process::WriteRuntimeCode(
        code, dir_ / "pids", dir_ / "bin" / "twruntime", handler, extraArgs);
    return code;
  }

  // The runtimes alive now: pid and whether it is a function runtime (not the faas scheduler).
  std::map<pid_t, bool> Runtimes() {
    std::map<pid_t, bool> out;
    if (!fs::exists(dir_ / "pids")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "pids")) {
      const pid_t pid = std::stoi(e.path().filename().string());
      if (!Alive(pid)) continue;
      const auto argv = ProcFields("/proc/" + std::to_string(pid) + "/cmdline");
      out[pid] = std::find(argv.begin(), argv.end(), "--handler=echo") != argv.end();
    }
    return out;
  }

  // The ports of the node's runtime manager's block that listen, which of them live runtimes
  // hold (by their sockets), and who holds the others.
  RuntimePortCheck RuntimePorts() {
    RuntimePortCheck out;
    const std::string rm = ReadAll(dir_ / "runtime-manager" / "rm-config.json");
    std::smatch first, count;
    EXPECT_TRUE(std::regex_search(rm, first, std::regex(R"("initial":\{"port":([0-9]+))")));
    EXPECT_TRUE(std::regex_search(rm, count, std::regex(R"("portNum":([0-9]+))")));
    if (first.size() < 2 || count.size() < 2) return out;
    const auto sockets = ListeningSockets(std::stoi(first[1]), std::stoi(count[1]));
    std::map<std::string, int> portOf;
    for (const auto& [port, inodes] : sockets) {
      out.listening.insert(port);
      for (const auto& inode : inodes) portOf[inode] = port;
    }
    for (const auto& [pid, fn] : Runtimes()) {
      for (const auto& inode : SocketInodes(pid)) {
        if (auto it = portOf.find(inode); it != portOf.end()) out.runtimes.insert(it->second);
      }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      for (const auto& inode : SocketInodes(pid)) {
        auto it = portOf.find(inode);
        if (it == portOf.end() || out.runtimes.count(it->second)) continue;
        std::string cmd;
        for (const auto& a : ProcFields(e.path() / "cmdline")) cmd += (cmd.empty() ? "" : " ") + a;
        out.holders[it->second].push_back(name + " " + cmd.substr(0, 120));
      }
    }
    return out;
  }

  // Listening ports of the block that are not a live runtime's and are held by a runtime or the
  // runtime manager of this platform (other programs, this trial's or another platform's on the
  // machine, may have been given ports that fall in the block).
  std::set<int> Leaked(const RuntimePortCheck& ports) const {
    std::set<int> out;
    for (int port : ports.listening) {
      if (ports.runtimes.count(port)) continue;
      auto it = ports.holders.find(port);
      if (it == ports.holders.end()) continue;  // gone meanwhile, or not readable
      for (const auto& h : it->second) {
        const bool ours = h.find(dir_.string() + "/") != std::string::npos;
        // The block is the node's runtime manager's: a pool pod's runtime manager listening in it
        // holds a port of its own (the one its worker connects to), not a runtime's.
        const bool nodeManager =
            h.find("--module runtime-manager") != std::string::npos &&
            h.find((dir_ / "runtime-manager").string() + "/") != std::string::npos;
        if (ours && (h.find("twruntime") != std::string::npos || nodeManager)) out.insert(port);
      }
    }
    return out;
  }

  // Every runtime port that listens belongs to a live runtime, within `settle` (a runtime that
  // is just being started or stopped may be between its process and its port).
  void ExpectNoLeakedPort(const std::string& after,
                          std::chrono::milliseconds settle = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + settle;
    RuntimePortCheck ports = RuntimePorts();
    while (!Leaked(ports).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ports = RuntimePorts();
    }
    std::string holders;
    for (const auto& [port, list] : ports.holders) {
      for (const auto& h : list) holders += "\n    " + std::to_string(port) + ": " + h;
    }
    EXPECT_TRUE(Leaked(ports).empty())
        << "after " << after << ": runtime ports listening without their runtime "
        << PortsText(Leaked(ports)) << "; listening " << PortsText(ports.listening)
        << ", held by live runtimes " << PortsText(ports.runtimes) << "; other holders:" << holders;
  }
};

}  // namespace faults
