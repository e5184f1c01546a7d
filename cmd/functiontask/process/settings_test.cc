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
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.healthPort, c.want.healthPort);
    EXPECT_EQ(s.delayExit, c.want.delayExit);
    EXPECT_EQ(s.shutdownTimeout, c.want.shutdownTimeout);
  }
}

TEST(FunctiontaskSettingsTest, StreamPollers) {
  struct Case {
    const char* value;  // null: unset
    unsigned want;
  };
  const Case cases[] = {{nullptr, 0}, {"1", 1}, {"64", 64}, {"65", 0}, {"0", 0}, {"two", 0}};
  for (const auto& c : cases) {
    const Settings s = ReadSettings([&](const char* name) -> std::optional<std::string> {
      if (std::string(name) != "FUNCTIONTASK_STREAM_POLLERS" || c.value == nullptr) {
        return std::nullopt;
      }
      return std::string(c.value);
    });
    EXPECT_EQ(s.streamPollers, c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace taskweave::cmd::functiontask::process
