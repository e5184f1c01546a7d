// Every module's start, `taskweave --module NAME` from the exec until its first listener accepts
// (the one-shot fass-trigger until it exits), stays within a generous bound: ten times the 50 ms
// a module start should take (sanitizer builds another ten times), for the fastest of three
// starts, so that a busy machine does not fail it. The modules start as the start-time benchmark
// starts them (bench/support/modules.h), on the shared etcd, the worker with its peers. The runtime
// manager has its own test beside its binary's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "bench/support/modules.h"
#include "bench/support/startup.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"
#include "test/support/ports/ports.h"

namespace {

namespace fs = std::filesystem;
namespace tb = taskweave::bench;
namespace ports = taskweave::test::support::ports;
namespace keys = taskweave::test::support::keys;
using namespace std::chrono_literals;

class ModuleStartTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ModuleStartTest, StartsWithinItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kBoundMs = 5000;
#else
  constexpr double kBoundMs = 500;
#endif
  const std::string module = GetParam();
  const fs::path root = fs::path(::testing::TempDir()) /
                        ("module-start-" + std::to_string(::getpid()) + "-" + module);
  fs::remove_all(root);
  std::vector<std::pair<std::string, std::string>> keyEnvironment =
      keys::ProcessFixture("module_start").Environment();
  auto peers = tb::WorkerPeers::Start();
  ASSERT_TRUE(peers) << peers.error().Text();
  double fastestMs = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto block = ports::PortBlock::Reserve(tb::kModulePorts);
    ASSERT_TRUE(block) << block.error().Text();
    tb::ModuleSurroundings around{TASKWEAVE_BINARY,
                                  taskweave::test::support::etcd::SharedEtcd().Endpoint(),
                                  keyEnvironment,
                                  (*block)->First(),
                                  (*peers)->LocalSchedulerPort(),
                                  (*peers)->RuntimeManagerPort()};
    auto m = tb::PrepareModule(module, root / std::to_string(i), around);
    ASSERT_TRUE(m) << m.error().Text();
    const double us = tb::StartUs(m->program, m->port);
    // -2: it exited before listening; -3: it did not listen within 10 s.
    ASSERT_GE(us, 0) << module << " did not start (" << us << "), its log is under " << root;
    fastestMs = std::min(fastestMs, us / 1000);
  }
  EXPECT_LE(fastestMs, kBoundMs) << fastestMs << " ms";
  fs::remove_all(root);
}

std::vector<std::string> ModulesWithAStartTest() {
  std::vector<std::string> names;
  for (const auto& m : tb::ModuleNames())
    if (m != "runtime-manager") names.push_back(m);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleStartTest, ::testing::ValuesIn(ModulesWithAStartTest()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
