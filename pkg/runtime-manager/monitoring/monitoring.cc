/*
 * Decides whether the kernel log shows an out-of-memory kill by running a dmesg command in a child
 * process and searching its output for fixed markers. Nothing is run until detection has been
 * armed. An environment variable then chooses between the container check, which goes through sudo
 * and needs two markers in order, and the bare-machine check, which needs one. The free functions
 * at the end share one detector per process.
 */
#include "pkg/runtime-manager/monitoring/monitoring.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/lookpath.h"
#include "pkg/common/childproc/output.h"
#include "pkg/common/childproc/reaper.h"
#include "pkg/common/logger/log.h"

// Run copies this into the child's environment.
extern char** environ;

namespace taskweave::runtime_manager::monitoring {

namespace logger = common::logger;
namespace childproc = common::childproc;

void OOMDetector::StartOOMDetection() {
  logger::GetLogger().Infof("start to detect oom event");
  armed_.store(true);
}

bool OOMDetector::IsRuntimeOOMKilled() {
  if (!armed_.load()) return false;
  // Any non-empty value, even "0", selects the bare-machine check.
  const char* bare = std::getenv("VQ_BARE_MENTAL");
  if (bare == nullptr || *bare == '\0') return CheckOOMInContainer();
  return CheckOOMOnBareMental();
}

bool OOMDetector::ContainerOOM(const std::string& output) {
  auto limit = output.find(kKubepodsLimit);
  if (limit == std::string::npos) return false;
  // The search starts behind the first limit marker, so an out-of-memory marker that occurs only
  // before it does not count.
  return output.find(kCgroupOOM, limit + std::string_view(kKubepodsLimit).size()) !=
         std::string::npos;
}

bool OOMDetector::BareMetalOOM(const std::string& output) {
  return output.find(kCgroupOOM) != std::string::npos;
}

// A final newline yields one more, empty line: "a\nb\n" logs "a", "b" and "".
void OOMDetector::LogLines(const std::string& output) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = output.find('\n', start);
    logger::GetLogger().Infof("%s",
                              output.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

bool OOMDetector::CheckOOMInContainer() {
  const char* args[] = {"/bin/bash", "-c", kDmesgCommand};
  auto out = Run("sudo", true, args, 3);
  // A failed command is logged and reported as no kill, so false can also mean that the log could
  // not be read.
  if (!out) {
    logger::GetLogger().Errorf("failed to get 'dmesg' result: %s", out.error().Text());
    return false;
  }
  if (!ContainerOOM(*out)) return false;
  LogLines(*out);
  return true;
}

bool OOMDetector::CheckOOMOnBareMental() {
  const char* args[] = {"-c", kDmesgCommand};
  auto out = Run("/bin/bash", false, args, 2);
  if (!out) {
    logger::GetLogger().Errorf("failed to get 'dmesg' result: %s", out.error().Text());
    return false;
  }
  if (!BareMetalOOM(*out)) return false;
  LogLines(*out);
  return true;
}

// `nargs` must match the length of `args`, which has no terminator. The child's argv[0] is
// `program` as given, even when the path was looked up.
Result<std::string> OOMDetector::Run(const std::string& program, bool searchPath,
                                     const char* const* args, std::size_t nargs) {
  childproc::SpawnOptions o;
  if (searchPath) {
    auto path = childproc::LookPath(program);
    if (!path) return Fail(path.error());
    o.path = *path;
  } else {
    o.path = program;
  }
  o.argv.push_back(program);
  for (std::size_t i = 0; i < nargs; ++i) o.argv.emplace_back(args[i]);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) o.env.emplace_back(*e);
  o.stdinMode = childproc::Stdio::kNull;
  o.stderrMode = childproc::Stdio::kNull;
  return childproc::Output(std::move(o), {options_.timeout, options_.maxOutput, options_.reaper});
}

namespace {
OOMDetector& Process() {
  // Created on first use, which C++ makes thread-safe for a local static, and not destroyed at
  // exit, so late callers still find it.
  static OOMDetector* d = new OOMDetector();
  return *d;
}
}  // namespace

void StartOOMDetection() { Process().StartOOMDetection(); }
bool IsRuntimeOOMKilled() { return Process().IsRuntimeOOMKilled(); }

}  // namespace taskweave::runtime_manager::monitoring
