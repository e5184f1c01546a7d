/*
 * Checks the functiontask options through a local flag set, without touching the process's command
 * line. One test parses almost nothing and compares the help listing and the defaults; the other
 * sets every option and then tries an unknown one. Changing a name, default or help text in
 * DefineFlags means changing the expected text here as well.
 */
#include "cmd/functiontask/process/flags.h"

#include <gtest/gtest.h>

namespace taskweave::cmd::functiontask::process {
namespace {

using common::flags::FlagSet;

TEST(FunctiontaskFlagsTest, DefaultsAndHelpTexts) {
  // With this mode a bad option comes back as an error from Parse, which the test can inspect.
  FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
  Flags f;
  DefineFlags(fs, &f);
  ASSERT_TRUE(fs.Parse({"--module=functiontask"}));
  // The listing is sorted by option name, not by order of definition. A bool that defaults to
  // false, such as enable_ds, shows no default, while string defaults appear in quotes.
  EXPECT_EQ(fs.DefaultsText(),
            "  -config_path string\n"
            "    \tconfiguration path (default \"/home/zd/config/config.json\")\n"
            "  -ds_port string\n"
            "    \tdata system worker port (default \"31501\")\n"
            "  -enable_ds\n"
            "    \tenable data system\n"
            "  -enable_scheduler\n"
            "    \tenable scheduler (default true)\n"
            "  -global_scheduler_port string\n"
            "    \tglobal scheduler port for receiving requests from runtime (default \"22770\")\n"
            "  -grpc_port string\n"
            "    \tgrpc port for receiving requests from runtime (default \"22769\")\n"
            "  -health_enable\n"
            "    \tenable health check (default true)\n"
            "  -http_port string\n"
            "    \thttp port for receiving requests from frontend (default \"22423\")\n"
            "  -local_scheduler_port string\n"
            "    \tlocal scheduler port for receiving requests from runtime (default \"22772\")\n"
            "  -log_config_path string\n"
            "    \tlog configuration path (default \"/home/zd/config/log.json\")\n"
            "  -metrics_enable\n"
            "    \tenable metrics listen (default true)\n"
            "  -module string\n"
            "    \tmodule name (default \"functiontask\")\n"
            "  -storage_config_path string\n"
            "    \tstorage configuration path (default \"/home/zd/config/conf.json\")\n"
            "  -tcp_port string\n"
            "    \ttcp port for peer bus proxy communication (default \"22568\")\n");
  EXPECT_FALSE(f.enableDS);
  EXPECT_EQ(f.dsPort, "31501");
  EXPECT_EQ(f.tcpPort, "22568");
  EXPECT_EQ(f.httpPort, "22423");
  EXPECT_EQ(f.grpcPort, "22769");
  EXPECT_EQ(f.localSchedulerPort, "22772");
  EXPECT_EQ(f.globalSchedulerPort, "22770");
  EXPECT_TRUE(f.enableScheduler);
  EXPECT_TRUE(f.healthEnable);
  EXPECT_TRUE(f.metricsEnable);
  EXPECT_EQ(f.module, "functiontask");
  EXPECT_EQ(f.configPath, "/home/zd/config/config.json");
  EXPECT_EQ(f.storageConfigPath, "/home/zd/config/conf.json");
  EXPECT_EQ(f.logConfigPath, "/home/zd/config/log.json");
}

TEST(FunctiontaskFlagsTest, ParsesTheLaunchersCommandLine) {
  FlagSet fs("taskweave", FlagSet::ErrorHandling::kContinueOnError);
  // Discards what the flag set would print, keeping the test output short.
  fs.SetOutput([](std::string_view) {});
  Flags f;
  DefineFlags(fs, &f);
  // Mixes the accepted forms: one or two dashes, and a value after '=' or as the next argument. A
  // bare --enable_ds means true; turning a bool off takes "=false".
  ASSERT_TRUE(fs.Parse({"--module", "functiontask", "--enable_ds", "--ds_port=1", "-tcp_port", "2",
                        "--http_port=3", "--grpc_port=4", "--local_scheduler_port=5",
                        "--global_scheduler_port=6", "--enable_scheduler=false",
                        "--health_enable=false", "--metrics_enable=false", "--config_path=/c",
                        "--storage_config_path=/s", "--log_config_path=/l"}));
  EXPECT_TRUE(f.enableDS);
  // Each port gets its own digit, so an option bound to the wrong field shows up: with http and
  // grpc swapped the text would be "124356".
  EXPECT_EQ(
      f.dsPort + f.tcpPort + f.httpPort + f.grpcPort + f.localSchedulerPort + f.globalSchedulerPort,
      "123456");
  // These three default to true, so false can only come from the command line.
  EXPECT_FALSE(f.enableScheduler || f.healthEnable || f.metricsEnable);
  EXPECT_EQ(f.configPath + f.storageConfigPath + f.logConfigPath, "/c/s/l");

  FlagSet other("taskweave", FlagSet::ErrorHandling::kContinueOnError);
  other.SetOutput([](std::string_view) {});
  Flags g;
  DefineFlags(other, &g);
  // --module is accepted and --cpu is not, so the error concerns the second argument; it names the
  // option with one dash and without its value.
  EXPECT_EQ(other.Parse({"--module=functiontask", "--cpu=5"}).error().Text(),
            "flag provided but not defined: -cpu");
}

}  // namespace
}  // namespace taskweave::cmd::functiontask::process
