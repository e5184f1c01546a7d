// What the fault trials of the platform share: reading /proc, the runtimes alive and the ports
// of the runtime manager's block that listen, and the platform that scripts/local.sh starts with
// functions recorded straight in etcd. Runs as root: the runtime manager starts runtimes as its
// runtime user.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace faults {

namespace fs = std::filesystem;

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

// TCP ports listening (IPv4 or IPv6) in [first, first + count).
inline std::set<int> ListeningPorts(int first, int count) {
  std::set<int> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadAll(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      const int port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (port >= first && port < first + count) out.insert(port);
    }
  }
  return out;
}

// Ports of the runtime block against the processes: what listens, and what the live runtimes
// were given.
struct RuntimePortCheck {
  std::set<int> listening;
  std::set<int> runtimes;
};

inline std::string PortsText(const std::set<int>& ports) {
  std::string out;
  for (int p : ports) out += (out.empty() ? "" : " ") + std::to_string(p);
  return "{" + out + "}";
}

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
    auto put = Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " put " +
                     Quote("/zd/functions/business/vqk/tenant/0/function/" + name +
                           "/version/$latest") +
                     " " + Quote(record));
    ASSERT_EQ(put.status, 0) << put.output;
  }

  // Code whose bootstrap records its pid in DIR/pids and runs twruntime with the handler words
  // (e.g. "echo --result-delay-ms=2000").
  fs::path Code(const std::string& name, const std::string& handler) {
    fs::path code = dir_ / "code" / name;
    taskweave::test::support::process::WriteRuntimeCode(code, dir_ / "pids",
                                                        dir_ / "bin" / "twruntime", handler);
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

  // The ports of the node's runtime manager's block that listen, and those of the live runtimes
  // in that block.
  RuntimePortCheck RuntimePorts() {
    RuntimePortCheck out;
    const std::string rm = ReadAll(dir_ / "runtime-manager" / "rm-config.json");
    std::smatch first, count;
    EXPECT_TRUE(std::regex_search(rm, first, std::regex(R"("initial":\{"port":([0-9]+))")));
    EXPECT_TRUE(std::regex_search(rm, count, std::regex(R"("portNum":([0-9]+))")));
    if (first.size() < 2 || count.size() < 2) return out;
    const int from = std::stoi(first[1]), n = std::stoi(count[1]);
    out.listening = ListeningPorts(from, n);
    for (const auto& [pid, fn] : Runtimes()) {
      for (const auto& e : ProcFields("/proc/" + std::to_string(pid) + "/environ")) {
        if (!e.starts_with("POSIX_LISTEN_ADDR=")) continue;
        const int port = std::stoi(e.substr(e.rfind(':') + 1));
        if (port >= from && port < from + n) out.runtimes.insert(port);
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
    while (ports.listening != ports.runtimes && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ports = RuntimePorts();
    }
    EXPECT_EQ(ports.listening, ports.runtimes)
        << "after " << after << ": runtime ports listening " << PortsText(ports.listening)
        << ", ports of live runtimes " << PortsText(ports.runtimes);
  }
};

}  // namespace faults
