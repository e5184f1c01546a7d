// A test fixture over the platform that scripts/local.sh starts on one machine: a directory of
// its own under /tmp (which the runtime user can traverse), `local.sh down` when the test ends,
// and the directory kept for reading when the test failed. The platform needs root: the runtime
// manager starts runtimes as its runtime user.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "test/support/process/process.h"

namespace taskweave::test::support::localplatform {

class LocalPlatformTest : public ::testing::Test {
 protected:
  // dirPrefix names the directory ("/tmp/<prefix>-<pid>"); sourceDir is the checkout whose
  // scripts/local.sh runs, binDir the programs it starts; extraEnv ("NAME=value ...") goes
  // before every local.sh command.
  LocalPlatformTest(std::string dirPrefix, std::string sourceDir, std::string binDir,
                    std::string extraEnv = {});

  void SetUp() override;
  void TearDown() override;

  // `local.sh up` into the directory; on success frontendPort_ and etcd_ are set.
  process::ShellRun Up();
  // A local.sh command with the fixture's environment ("down DIR", "function ...").
  process::ShellRun LocalSh(const std::string& args);

  std::filesystem::path dir_;
  std::string etcd_;
  std::uint16_t frontendPort_ = 0;
  bool up_ = false;  // set once `up` created the platform's files: TearDown stops it

 private:
  std::string prefix_, localSh_, env_;
};

}  // namespace taskweave::test::support::localplatform
