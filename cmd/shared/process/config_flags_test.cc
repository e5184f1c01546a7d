// The frontend, admin-service and function-repo flag sets: the same three flags, each module
// with its own default module name.
#include <gtest/gtest.h>

#include <string>

#include "cmd/admin/process/flags.h"
#include "cmd/frontend/process/flags.h"
#include "cmd/function-repo/process/flags.h"

namespace taskweave::cmd::shared::process {
namespace {

using common::flags::FlagSet;

// Pairs a module name with that module's own DefineFlags, so both tests go through the wrapper
// each module really uses.
struct ModuleCase {
  const char* module;
  void (*define)(FlagSet&, ConfigFlags*);
};

const ModuleCase kModules[] = {
    {"frontend", &frontend::process::DefineFlags},
    {"admin-service", &admin::process::DefineFlags},
    {"function-repo", &function_repo::process::DefineFlags},
};

TEST(ConfigFlagsTest, DefaultsHelpTextsAndValues) {
  for (const auto& m : kModules) {
    FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
    // Swallows what the set would print about itself; the checks use return values instead.
    fs.SetOutput([](std::string_view) {});
    ConfigFlags f;
    m.define(fs, &f);
    // The expected text lists module last although DefineConfigFlags defines it first: the listing
    // goes by name, not by definition order.
    EXPECT_EQ(fs.DefaultsText(),
              std::string("  -config_path string\n"
                          "    \tconfiguration path (default \"/home/zd/config/config.json\")\n"
                          "  -log_config_path string\n"
                          "    \tlog configuration path (default \"/home/zd/config/log.json\")\n"
                          "  -module string\n"
                          "    \tmodule name (default \"") +
                  m.module + "\")\n")
        << m.module;
    // Only module is given, so both paths must still hold their defaults afterwards.
    ASSERT_TRUE(fs.Parse({std::string("--module=") + m.module})) << m.module;
    EXPECT_EQ(f.module, m.module);
    EXPECT_EQ(f.configPath, "/home/zd/config/config.json");
    EXPECT_EQ(f.logConfigPath, "/home/zd/config/log.json");
    // Covers both spellings in one parse: one dash with a separate value, two dashes with "=".
    ASSERT_TRUE(fs.Parse({"-config_path", "/c", "--log_config_path=/l"})) << m.module;
    EXPECT_EQ(f.configPath, "/c");
    EXPECT_EQ(f.logConfigPath, "/l");
  }
}

TEST(ConfigFlagsTest, OtherLauncherFlagsAreUndefined) {
  for (const auto& m : kModules) {
    for (const char* arg : {"--tcp_port=1", "--config=/x", "-p", "--log-path=/x"}) {
      // A fresh set for each argument keeps an earlier failed parse from influencing the next.
      FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
      fs.SetOutput([](std::string_view) {});
      ConfigFlags f;
      m.define(fs, &f);
      Status st = fs.Parse({std::string("--module=") + m.module, arg});
      ASSERT_FALSE(st) << m.module << " " << arg;
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(st.error().Text().rfind("flag provided but not defined: -", 0), 0u)
          << m.module << " " << arg;
    }
  }
}

}  // namespace
}  // namespace taskweave::cmd::shared::process
