/*
 * Pins the module's command line: the exact help text, the defaults, the accepted spellings and
 * the refusal of flags it does not define.
 */
#include "cmd/admin/process/flags.h"

#include <gtest/gtest.h>

namespace taskweave::cmd::admin::process {
namespace {

using common::flags::FlagSet;

TEST(AdminFlagsTest, DefaultsHelpTextsAndValues) {
  FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
  // Drops what the set prints, so the output stays readable.
  fs.SetOutput([](std::string_view) {});
  Flags f;
  DefineFlags(fs, &f);
  EXPECT_EQ(fs.DefaultsText(),
            "  -config_path string\n"
            "    \tconfiguration path (default \"/home/zd/config/config.json\")\n"
            "  -log_config_path string\n"
            "    \tlog configuration path (default \"/home/zd/config/log.json\")\n"
            "  -module string\n"
            "    \tmodule name (default \"admin-service\")\n");
  ASSERT_TRUE(fs.Parse({"--module=admin-service"}));
  EXPECT_EQ(f.module, "admin-service");
  EXPECT_EQ(f.configPath, "/home/zd/config/config.json");
  EXPECT_EQ(f.logConfigPath, "/home/zd/config/log.json");
  // A second parse on the same set overwrites the defaults, with one dash and a separate value,
  // then two dashes and "=".
  ASSERT_TRUE(fs.Parse({"-config_path", "/c", "--log_config_path=/l"}));
  EXPECT_EQ(f.configPath, "/c");
  EXPECT_EQ(f.logConfigPath, "/l");
}

TEST(AdminFlagsTest, OtherLauncherFlagsAreUndefined) {
  for (const char* arg : {"--tcp_port=1", "--config=/x", "-p", "--log-path=/x"}) {
    // A new set for each argument, so one refusal cannot affect the next.
    FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
    fs.SetOutput([](std::string_view) {});
    Flags f;
    DefineFlags(fs, &f);
    Status st = fs.Parse({"--module=admin-service", arg});
    ASSERT_FALSE(st) << arg;
    // rfind from position 0 tests the prefix only; the flag's name follows it.
    EXPECT_EQ(st.error().Text().rfind("flag provided but not defined: -", 0), 0u) << arg;
  }
}

}  // namespace
}  // namespace taskweave::cmd::admin::process
