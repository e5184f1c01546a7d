/*
 * Checks the flag definitions and the completion of the start arguments without starting a worker.
 * Each case parses a command line into a fresh Fixture, then passes a made-up environment lookup
 * to FinishStartArgs where the final values matter, so variables of the test machine have no
 * influence.
 */
#include "cmd/worker/process/flags.h"

#include <gtest/gtest.h>

#include <map>

namespace taskweave::cmd::worker::process {
namespace {

using common::flags::FlagSet;
using ::taskweave::worker::config::StartArgs;

// The flag set writes into args and f of the same object, so a Fixture must stay where it was
// built. DefineFlags runs in the constructor body because all three members have to exist by then.
// With kContinueOnError a bad command line comes back as an error from Parse instead of ending the
// test process.
struct Fixture {
  Fixture() : fs("taskweave", FlagSet::ErrorHandling::kContinueOnError) {
    fs.SetOutput([](std::string_view) {});
    DefineFlags(fs, &args, &f);
  }
  FlagSet fs;
  StartArgs args;
  Flags f;
};

TEST(WorkerFlagsTest, DefaultsAndHelpTexts) {
  Fixture x;
  // Flags are listed by name, not in the order of definition. A default that is empty or false is
  // left out, as for busGrpcPort and print_metrics, and string defaults are quoted while numbers
  // are not.
  EXPECT_EQ(x.fs.DefaultsText(),
            "  -busGrpcPort string\n"
            "    \tDefault bus grpc port\n"
            "  -config string\n"
            "    \tDefault configuration path (default \"/home/zd/config/config.yaml\")\n"
            "  -cpu int\n"
            "    \tAllocatable CPU (default 500)\n"
            "  -ds_port string\n"
            "    \tDefault data system port (default \"31501\")\n"
            "  -local_scheduler_port string\n"
            "    \tlocal scheduler port for receiving requests from runtime (default \"22772\")\n"
            "  -log-dir string\n"
            "    \tLog path (default \"/home/zd/log/\")\n"
            "  -log_config_path string\n"
            "    \tlog configuration path (default \"/home/zd/config/log.json\")\n"
            "  -mem int\n"
            "    \tAllocatable memory (default 500)\n"
            "  -module string\n"
            "    \tmodule name (default \"worker\")\n"
            "  -print_metrics\n"
            "    \tDefault metrics\n"
            "  -rm_port int\n"
            "    \tDefault runtime manager port (default 31530)\n"
            "  -tcp_port int\n"
            "    \tDefault bus server port (default 22668)\n"
            "  -worker_agent_port string\n"
            "    \tDefault worker agent port (default \"22888\")\n");
  ASSERT_TRUE(x.fs.Parse({"--module=worker"}));
  FinishStartArgs(x.args, [](const char*) { return std::string(); });
  StartArgs want;
  want.LogDir = "/home/zd/log/";
  want.ConfFile = "/home/zd/config/config.yaml";
  want.LogConfigFile = "/home/zd/config/log.json";
  want.ResourcePath = "/home/zd/resource";
  want.CPU = 500;
  want.Memory = 500;
  want.RuntimeMgrPort = 31530;
  want.BusServerPort = 22668;
  want.LocalSchedulerPort = "22772";
  want.WorkerAgentPort = "22888";
  want.DataSystemPort = "31501";
  // Comparing the whole struct also catches a field that changed without being listed here.
  EXPECT_EQ(x.args, want);
  EXPECT_FALSE(x.f.printMetrics);
  EXPECT_EQ(x.f.busGrpcPort, "");
}

TEST(WorkerFlagsTest, ValuesGoIntoStartArgs) {
  Fixture x;
  // Mixes the accepted forms: a value after "=", a value as the next argument (--log-dir) and a
  // boolean without a value.
  ASSERT_TRUE(x.fs.Parse({"--config=/etc/w/conf/config.yaml", "--log-dir", "/l", "--cpu=1000",
                          "--mem=2048", "--rm_port=1", "--tcp_port=2", "--local_scheduler_port=3",
                          "--worker_agent_port=4", "--ds_port=5", "--print_metrics",
                          "--busGrpcPort=6", "--log_config_path=/lc"}));
  FinishStartArgs(x.args, [](const char*) { return std::string(); });
  EXPECT_EQ(x.args.ResourcePath, "/etc/w/resource");
  EXPECT_EQ(x.args.LogDir, "/l");
  EXPECT_EQ(x.args.CPU, 1000);
  EXPECT_EQ(x.args.Memory, 2048);
  EXPECT_EQ(x.args.RuntimeMgrPort, 1);
  EXPECT_EQ(x.args.BusServerPort, 2);
  // Joined in this order, the three ports also reveal two fields that were swapped.
  EXPECT_EQ(x.args.LocalSchedulerPort + x.args.WorkerAgentPort + x.args.DataSystemPort, "345");
  EXPECT_EQ(x.args.LogConfigFile, "/lc");
  EXPECT_TRUE(x.f.printMetrics);
  EXPECT_EQ(x.f.busGrpcPort, "6");

  Fixture bad;
  // The message names the flag with one dash even though it was given with two.
  EXPECT_EQ(bad.fs.Parse({"--cpu=abc"}).error().Text(),
            "invalid value \"abc\" for flag -cpu: parse error");
  Fixture other;
  EXPECT_EQ(other.fs.Parse({"--http_port=1"}).error().Text(),
            "flag provided but not defined: -http_port");
}

TEST(WorkerFlagsTest, EnvironmentLimitsReplacePositiveValuesOnly) {
  struct Case {
    const char* cpuLimit;
    const char* memBytes;
    std::int64_t cpu;
    std::int64_t mem;
  };
  // The two limits are judged separately: in the last case " 1" is refused for its space and the
  // CPU stays 500, while 3145728 bytes still become 3 MiB. The case before it shows a limit one
  // byte short of a MiB, which gives 0.
  const Case cases[] = {
      {"", "", 500, 500},
      {"0", "0", 500, 500},
      {"-4", "-1", 500, 500},
      {"abc", "1.5", 500, 500},
      {"2000", "1073741824", 2000, 1024},
      {"+7", "1048575", 7, 0},
      {" 1", "3145728", 500, 3},
  };
  for (const auto& c : cases) {
    Fixture x;
    ASSERT_TRUE(x.fs.Parse({}));
    std::map<std::string, std::string> env{{"CPU_LIMIT", c.cpuLimit},
                                           {"MEMORY_LIMIT_BYTES", c.memBytes}};
    FinishStartArgs(x.args, [&](const char* name) { return env[name]; });
    EXPECT_EQ(x.args.CPU, c.cpu) << c.cpuLimit;
    EXPECT_EQ(x.args.Memory, c.mem) << c.memBytes;
  }
}

}  // namespace
}  // namespace taskweave::cmd::worker::process
