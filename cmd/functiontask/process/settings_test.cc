#include "cmd/functiontask/process/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace taskweave::cmd::functiontask::process {
namespace {

using namespace std::chrono_literals;

TEST(FunctiontaskSettingsTest, DefaultsAndEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    Settings want;
  };
  const Case cases[] = {
      {{}, {8888, 180000ms, 60000ms, 8}},
      {{{"FUNCTIONTASK_HEALTH_PORT", "9000"},
        {"FUNCTIONTASK_DELAY_EXIT_MS", "5"},
        {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "7"},
        {"FUNCTIONTASK_POOL_THREADS_PER_CORE", "3"}},
       {9000, 5ms, 7ms, 3}},
      // Not a positive number in range: the default stays.
      {{{"FUNCTIONTASK_HEALTH_PORT", "65536"},
        {"FUNCTIONTASK_DELAY_EXIT_MS", "-1"},
        {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "10s"},
        {"FUNCTIONTASK_POOL_THREADS_PER_CORE", "1025"}},
       {8888, 180000ms, 60000ms, 8}},
      {{{"FUNCTIONTASK_HEALTH_PORT", ""},
        {"FUNCTIONTASK_DELAY_EXIT_MS", "0"},
        {"FUNCTIONTASK_POOL_THREADS_PER_CORE", "0"}},
       {8888, 180000ms, 60000ms, 8}},
  };
  for (const auto& c : cases) {
    const Settings s = ReadSettings([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.healthPort, c.want.healthPort);
    EXPECT_EQ(s.delayExit, c.want.delayExit);
    EXPECT_EQ(s.shutdownTimeout, c.want.shutdownTimeout);
    EXPECT_EQ(s.poolThreadsPerCore, c.want.poolThreadsPerCore);
  }
}

}  // namespace
}  // namespace taskweave::cmd::functiontask::process
