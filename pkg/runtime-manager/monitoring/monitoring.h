// Out-of-memory detection: whether the last 100 lines of the node's kernel log show a memory
// cgroup kill. Armed by the first start request; until then no command runs. In a container
// (VQ_BARE_MENTAL unset or empty) the kernel log is read through "sudo" and the kill must
// follow a "/kubepods" limit line; on bare metal the kill line alone counts. The command lines
// are fixed (sudoers rules match them); the command gets /dev/null as input, may print at most
// 1 MiB and run at most 10 s, else its process group is killed and no kill is reported.
//
// OOMDetector is one detector (tests build their own); the free functions use the process's.
// All calls are thread-safe; each check runs its own command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::common::childproc {
class Reaper;
}

namespace taskweave::runtime_manager::monitoring {

inline constexpr const char* kDmesgCommand = "dmesg -T | tail -100";
inline constexpr const char* kKubepodsLimit = "killed as a result of limit of /kubepods";
inline constexpr const char* kCgroupOOM = "Memory cgroup out of memory: Kill process";

struct OOMOptions {
  std::chrono::milliseconds timeout{10000};
  std::size_t maxOutput = 1 << 20;
  common::childproc::Reaper* reaper = nullptr;  // empty: the process reaper
};

class OOMDetector {
 public:
  OOMDetector() = default;
  explicit OOMDetector(OOMOptions options) : options_(options) {}

  // Arms the check ("start to detect oom event").
  void StartOOMDetection();
  bool IsRuntimeOOMKilled();

  // The decisions on a kernel log text.
  static bool ContainerOOM(const std::string& output);
  static bool BareMetalOOM(const std::string& output);

 private:
  bool CheckOOMInContainer();
  bool CheckOOMOnBareMental();
  // Runs the command and collects its standard output within the limits.
  Result<std::string> Run(const std::string& program, bool searchPath, const char* const* args,
                          std::size_t nargs);
  void LogLines(const std::string& output);

  OOMOptions options_;
  std::atomic<bool> armed_{false};
};

void StartOOMDetection();
bool IsRuntimeOOMKilled();

}  // namespace taskweave::runtime_manager::monitoring
