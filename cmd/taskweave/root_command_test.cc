/*
 * Checks the launcher's command line from two sides. Some tests build the command over a local
 * RootFlags, execute it and read the parsed fields back. Others go through Run with a module table
 * and output sinks of their own, so no real module starts. RunWith serves most of these: it clears
 * the shared start counters, captures both outputs and returns everything as one value to compare.
 * The counters are global, so two such runs must not overlap.
 */
#include "cmd/taskweave/root_command.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace taskweave::cmd::taskweave {
namespace {

using Args = std::vector<std::string>;

TEST(RootCommandTest, PersistentFlagsInTheirFixedOrderThenPassThroughOptions) {
  RootFlags f;
  auto cmd = NewRootCommand(&f);
  const std::vector<std::string> want = {
      "module", "config_path", "log_config_path", "storage_config_path", "config", "log-dir", "cpu",
      "mem", "rm_port", "worker_agent_port", "print_metrics", "busGrpcPort", "enable_ds", "ds_port",
      "tcp_port", "http_port", "grpc_port", "local_scheduler_port", "global_scheduler_port",
      "enable_scheduler", "health_enable", "metrics_enable", "runtime_dir", "runtime_logs_dir",
      "setCmdCred", "pythonDependencyPath", "proc_metrics_cpu", "proc_metrics_memory",
      // pass-through options
      "listen-address", "enable-apiv1", "enable-tenant", "protocol-type", "is-cluster-mode",
      "cluster-type", "log-path", "global-scheduler-address", "name", "level"};
  // Ties the list to the constant: 28 flags of the launcher plus 10 pass-through options make 38
  // names, so adding a flag means changing both.
  ASSERT_EQ(want.size(), kPersistentFlagCount + 10);
  // Comparing vectors checks the order as well as the set of names.
  EXPECT_EQ(cmd->PersistentFlags().Names(), want);
}

TEST(RootCommandTest, DefaultsOfTheLaunchersParse) {
  RootFlags f;
  auto cmd = NewRootCommand(&f);
  cmd->SetOut([](std::string_view) {});
  ASSERT_TRUE(cmd->Execute({}));
  EXPECT_EQ(f.module, "");
  EXPECT_EQ(f.configPath, "/home/zd/config/config.json");
  EXPECT_EQ(f.logConfigPath, "/home/zd/config/log.json");
  EXPECT_EQ(f.storageConfigPath, "/home/zd/config/conf.json");
  EXPECT_EQ(f.config, "/home/zd/config/config.yaml");
  EXPECT_EQ(f.logDir, "/home/zd/log/");
  EXPECT_EQ(f.cpu, 500);
  EXPECT_EQ(f.mem, 500);
  EXPECT_EQ(f.rmPort, 31530);
  EXPECT_EQ(f.workerAgentPort, "22888");
  EXPECT_FALSE(f.printMetrics);
  EXPECT_EQ(f.busGrpcPort, "");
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
  EXPECT_EQ(f.runtimeDir, "/home/zduser");
  EXPECT_EQ(f.runtimeLogsDir, "/home/zduser");
  EXPECT_TRUE(f.setCmdCred);
  EXPECT_EQ(f.pythonDependencyPath, "");
  EXPECT_EQ(f.procMetricsCPU, 0);
  EXPECT_EQ(f.procMetricsMemory, 0);
}

// A dispatch table of stand-in modules that count their starts.
int gStarts[2];
// Table entries take no arguments, so the count goes to a global. Returning 0 leaves a non-zero
// status to Run itself.
int StartA() {
  ++gStarts[0];
  return 0;
}
int StartB() {
  ++gStarts[1];
  return 0;
}
constexpr std::array<ModuleEntry, 2> kFakeTable{
    {{"functiontask", StartA}, {"fass-trigger", StartB}}};

struct RunResult {
  int status;
  std::string out;
  std::string err;
  int startsA;
  int startsB;
};

// Runs one command line against kFakeTable. The counters restart at zero so cases do not add up,
// and the sinks append because the text may arrive in several pieces.
RunResult RunWith(const Args& args) {
  gStarts[0] = gStarts[1] = 0;
  RunResult r{};
  r.status = Run(
      args, kFakeTable, [&](std::string_view s) { r.out.append(s); },
      [&](std::string_view s) { r.err.append(s); });
  r.startsA = gStarts[0];
  r.startsB = gStarts[1];
  return r;
}

// Near misses must start nothing: another case, an extra character, a leading space, or
// "faas-trigger" where the table says "fass-trigger".
TEST(RootCommandTest, DispatchComparesTheWholeNameExactly) {
  struct Case {
    Args args;
    int startsA;
    int startsB;
  };
  const Case cases[] = {
      {{"--module=functiontask"}, 1, 0},
      {{"--module", "functiontask"}, 1, 0},
      {{"--module", "fass-trigger"}, 0, 1},
      {{"--module=functiontask", "--tcp_port", "1", "--name", "ds", "--level=2"}, 1, 0},
      {{"positional", "--module=functiontask"}, 1, 0},
      {{}, 0, 0},
      {{"--module="}, 0, 0},
      {{"--module=Functiontask"}, 0, 0},
      {{"--module=functiontask2"}, 0, 0},
      {{"--module=faas-trigger"}, 0, 0},
      {{"--module", " functiontask"}, 0, 0},
  };
  for (const auto& c : cases) {
    RunResult r = RunWith(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // A name that matches no entry still ends with status 0; the text on the output is what tells
    // it apart.
    EXPECT_EQ(r.status, 0) << joined;
    EXPECT_EQ(r.startsA, c.startsA) << joined;
    EXPECT_EQ(r.startsB, c.startsB) << joined;
    EXPECT_EQ(r.out, c.startsA + c.startsB == 0 ? "error module\n" : "") << joined;
    EXPECT_EQ(r.err, "") << joined;
  }
}

// The module's status is the process's: a failed start is not a success.
TEST(RootCommandTest, RunAnswersTheModulesStatus) {
  static constexpr std::array<ModuleEntry, 2> table{
      {{"worker", [] { return 1; }}, {"frontend", [] { return 0; }}}};
  auto none = [](std::string_view) {};
  // Run is qualified because inside a TEST body the bare name would find the private member Run of
  // testing::Test. The inner namespace is the one that "taskweave" names here.
  EXPECT_EQ(taskweave::Run({"--module=worker"}, table, none, none), 1);
  EXPECT_EQ(taskweave::Run({"--module=frontend"}, table, none, none), 0);
  EXPECT_EQ(taskweave::Run({"--module=admin"}, table, none, none), 0);  // "error module"
}

// The usage text as printed, which lists the help flag that Execute adds.
std::string UsageAfterExecute() {
  RootFlags f;
  auto cmd = NewRootCommand(&f);
  cmd->SetOut([](std::string_view) {});
  (void)cmd->Execute({});
  // Read after Execute on purpose: an earlier text would lack the help line and differ from what
  // Run prints.
  return cmd->UsageString();
}

TEST(RootCommandTest, CommandLineErrorsEndWithStatusOneAndStartNothing) {
  const std::pair<Args, std::string> cases[] = {
      {{"--module=functiontask", "--x"}, "unknown flag: --x"},
      {{"--module=functiontask", "-l", "a"}, "unknown shorthand flag: 'l' in -l"},
      {{"--module=functiontask", "-n", "a"}, "unknown shorthand flag: 'n' in -n"},
      {{"--module"}, "flag needs an argument: --module"},
      {{"--module=functiontask", "--cpu=abc"},
       "invalid argument \"abc\" for \"--cpu\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--module=functiontask", "-p", "x"},
       "invalid argument \"x\" for \"-p, --proc_metrics_cpu\" flag: strconv.ParseInt: parsing "
       "\"x\": invalid syntax"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = RunWith(args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.startsA, 0) << err;
    EXPECT_EQ(r.out, "") << err;
    // The message appears twice around the usage text, for example "Error: unknown flag: --x", the
    // usage, an empty line, then "unknown flag: --x".
    EXPECT_EQ(r.err, "Error: " + err + "\n" + UsageAfterExecute() + "\n" + err + "\n");
  }
}

// The value may follow the short flag as its own argument, be attached to it, or come with the
// long name; the three must parse alike.
TEST(RootCommandTest, ShortFormSetsProcMetricsCPU) {
  for (const Args& args : {Args{"-p", "5"}, Args{"-p5"}, Args{"--proc_metrics_cpu=5"}}) {
    RootFlags f;
    auto cmd = NewRootCommand(&f);
    ASSERT_TRUE(cmd->Execute(args));
    EXPECT_EQ(f.procMetricsCPU, 5);
  }
}

TEST(RootCommandTest, HelpPrintsUsageAndStartsNothing) {
  // The last case shows that help wins over a valid module name.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--module=functiontask", "--help"}}) {
    RunResult r = RunWith(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.startsA, 0);
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("start velquin module process\n\nUsage:\n  startprocess [flags]\n\n"
                          "Flags:\n",
                          0),
              0u);
    EXPECT_NE(r.out.find("\n  -h, --help "), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace taskweave::cmd::taskweave
