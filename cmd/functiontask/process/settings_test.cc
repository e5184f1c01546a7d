/*
 * Runs ReadSettings over a table of made-up environments and compares all three fields. The
 * variables come from a map through the lookup, so the process's own environment plays no part.
 */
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
  // The refused values fail for different reasons: 65536 is one over the port limit, -1 and 0 are
  // not positive, and 10s has trailing text.
  const Case cases[] = {
      {{}, {8888, 180000ms, 60000ms}},
      {{{"FUNCTIONTASK_HEALTH_PORT", "9000"},
        {"FUNCTIONTASK_DELAY_EXIT_MS", "5"},
        {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "7"}},
       {9000, 5ms, 7ms}},
      // Not a positive number in range: the default stays.
      {{{"FUNCTIONTASK_HEALTH_PORT", "65536"},
        {"FUNCTIONTASK_DELAY_EXIT_MS", "-1"},
        {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "10s"}},
       {8888, 180000ms, 60000ms}},
      {{{"FUNCTIONTASK_HEALTH_PORT", ""}, {"FUNCTIONTASK_DELAY_EXIT_MS", "0"}},
       {8888, 180000ms, 60000ms}},
  };
  for (const auto& c : cases) {
    const Settings s = ReadSettings([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // A name missing from the map reads as unset, so the empty map yields the defaults.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.healthPort, c.want.healthPort);
    EXPECT_EQ(s.delayExit, c.want.delayExit);
    EXPECT_EQ(s.shutdownTimeout, c.want.shutdownTimeout);
  }
}

}  // namespace
}  // namespace taskweave::cmd::functiontask::process
