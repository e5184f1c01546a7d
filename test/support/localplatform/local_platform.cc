/*
 * Runs scripts/local.sh around a test: SetUp picks and clears a directory, Up starts the platform
 * in it and parses the addresses it prints, and TearDown stops it. The commands go through
 * LocalSh, which puts the environment string built in the constructor in front. SetUp must run
 * before Up, since dir_ is empty until then.
 */
#include "test/support/localplatform/local_platform.h"

#include <unistd.h>

#include <cstdio>

namespace taskweave::test::support::localplatform {

namespace fs = std::filesystem;
using process::ShellQuote;

// binDir is quoted, but extraEnv is pasted as it is so that the shell can split it into several
// assignments; a value with spaces must arrive already quoted.
LocalPlatformTest::LocalPlatformTest(std::string dirPrefix, std::string sourceDir,
                                     std::string binDir, std::string extraEnv)
    : prefix_(std::move(dirPrefix)),
      localSh_(std::move(sourceDir) + "/scripts/local.sh"),
      env_("TW_BIN=" + ShellQuote(binDir) + " " + extraEnv + " ") {}

void LocalPlatformTest::SetUp() {
  ASSERT_EQ(::geteuid(), 0u) << "the platform needs root: the runtime manager starts runtimes as "
                                "its runtime user (uid 1003)";
  dir_ = fs::path("/tmp") / (prefix_ + "-" + std::to_string(::getpid()));
  fs::remove_all(dir_);
}

void LocalPlatformTest::TearDown() {
  if (up_) {
    process::ShellRun r = LocalSh("down " + ShellQuote(dir_.string()));
    std::fprintf(stderr, "%s", r.output.c_str());
  }
  if (HasFailure()) {
    std::fprintf(stderr, "the platform's files (configurations, outputs, logs) are kept in %s\n",
                 dir_.c_str());
  } else {
    fs::remove_all(dir_);
  }
}

process::ShellRun LocalPlatformTest::LocalSh(const std::string& args) {
  return process::Shell(env_ + ShellQuote(localSh_) + " " + args);
}

process::ShellRun LocalPlatformTest::Up() {
  process::ShellRun up = LocalSh("up " + ShellQuote(dir_.string()));
  // Judged by what is on disk, not by the exit status: an `up` that fails after creating modules
  // still gets its `down` in TearDown.
  up_ = fs::exists(dir_ / "modules");
  if (up.status != 0) return up;
  const std::string frontend = process::Line(up.output, "frontend");
  etcd_ = process::Line(up.output, "etcd");
  const auto colon = frontend.rfind(':');
  if (frontend.starts_with("http://127.0.0.1:") && colon != std::string::npos) {
    frontendPort_ = static_cast<std::uint16_t>(std::stoi(frontend.substr(colon + 1)));
  }
  return up;
}

}  // namespace taskweave::test::support::localplatform
