/*
 * Checks the flag definitions on a flag set of the test's own: help text, defaults, accepted
 * spellings of values, and what stops or fails a parse. The tests build a Fixture, which registers
 * the flags and holds the Flags they fill, then parse and read the fields.
 */
#include "cmd/runtime-manager/process/flags.h"

#include <gtest/gtest.h>

namespace taskweave::cmd::runtime_manager::process {
namespace {

using common::flags::FlagSet;

struct Fixture {
  Fixture() : fs("taskweave", FlagSet::ErrorHandling::kContinueOnError) {
    // Drops the set's own output, so an expected parse failure does not clutter the test run.
    fs.SetOutput([](std::string_view) {});
    DefineFlags(fs, &f);
  }
  FlagSet fs;
  Flags f;
};

TEST(RuntimeManagerFlagsTest, DefaultsAndHelpTexts) {
  Fixture x;
  // The flags are listed by name, not in the order of their definition. A changed name, default or
  // help text in DefineFlags needs the same change here.
  EXPECT_EQ(x.fs.DefaultsText(),
            "  -config_path string\n"
            "    \tconfiguration path (default \"/home/zd/config/runtime-manager-config.json\")\n"
            "  -log_config_path string\n"
            "    \tlog configuration path (default \"/home/zd/config/log.json\")\n"
            "  -module string\n"
            "    \tmodule name (default \"runtime-manager\")\n"
            "  -proc_metrics_cpu int\n"
            "    \tinit proc metrics cpu\n"
            "  -proc_metrics_memory int\n"
            "    \tinit proc metrics memory\n"
            "  -pythonDependencyPath string\n"
            "    \tinit runtime path for runtimes\n"
            "  -runtime_dir string\n"
            "    \tinit runtime dir for runtimes (default \"/home/zduser\")\n"
            "  -runtime_logs_dir string\n"
            "    \tinit runtime logs dir for runtimes (default \"/home/zduser\")\n"
            "  -setCmdCred\n"
            "    \tinit runtime path for runtimes (default true)\n");
  // Only module is given, so the other fields show what a parse leaves for absent flags.
  ASSERT_TRUE(x.fs.Parse({"--module=runtime-manager"}));
  EXPECT_EQ(x.f.runtimeDir, "/home/zduser");
  EXPECT_EQ(x.f.runtimeLogsDir, "/home/zduser");
  EXPECT_TRUE(x.f.setCmdCred);
  EXPECT_EQ(x.f.pythonDependencyPath, "");
  EXPECT_EQ(x.f.procMetricsCPU, 0);
  EXPECT_EQ(x.f.procMetricsMemory, 0);
  EXPECT_EQ(x.f.configPath, "/home/zd/config/runtime-manager-config.json");
  EXPECT_EQ(x.f.logConfigPath, "/home/zd/config/log.json");
}

TEST(RuntimeManagerFlagsTest, Values) {
  Fixture x;
  // Mixes both ways to give a value, as the next word and after an equals sign. Integers may carry
  // a sign or a base prefix: 0x400 is 4 * 256 = 1024.
  ASSERT_TRUE(x.fs.Parse({"--runtime_dir", "/r", "--runtime_logs_dir=/rl", "--setCmdCred=false",
                          "--pythonDependencyPath=/py", "--proc_metrics_cpu=+2000",
                          "--proc_metrics_memory", "0x400"}));
  EXPECT_EQ(x.f.runtimeDir, "/r");
  EXPECT_EQ(x.f.runtimeLogsDir, "/rl");
  EXPECT_FALSE(x.f.setCmdCred);
  EXPECT_EQ(x.f.pythonDependencyPath, "/py");
  EXPECT_EQ(x.f.procMetricsCPU, 2000);
  EXPECT_EQ(x.f.procMetricsMemory, 1024);
}

TEST(RuntimeManagerFlagsTest, TheLaunchersShortFormIsNotAccepted) {
  Fixture x;
  EXPECT_EQ(x.fs.Parse({"-p", "5"}).error().Text(), "flag provided but not defined: -p");
  Fixture y;
  // "false" after a bool is the first non-flag word: parsing stops there.
  ASSERT_TRUE(y.fs.Parse({"--setCmdCred", "false", "--runtime_dir=/x"}));
  // The bare flag already means true, and runtime_dir stands after the stopping word, so it keeps
  // its default.
  EXPECT_TRUE(y.f.setCmdCred);
  EXPECT_EQ(y.f.runtimeDir, "/home/zduser");
}

}  // namespace
}  // namespace taskweave::cmd::runtime_manager::process
