/*
 * Checks the domain scheduler's flags through a real command: the exact help text with the
 * defaults, the accepted ways of writing a value, and the error for a malformed number. A fake
 * environment lookup fixes POD_IP, so the expected addresses do not depend on the machine.
 */
#include "cmd/domain-scheduler/process/flags.h"

#include <gtest/gtest.h>

namespace taskweave::cmd::domain_scheduler::process {
namespace {

std::string FakeEnv(const char* name) { return std::string(name) == "POD_IP" ? "10.0.0.7" : ""; }

TEST(DomainSchedulerFlagsTest, DefaultsAndUsage) {
  Options o;
  auto cmd = NewCommand(&o, FakeEnv);
  // Compared as a whole, so a new flag, a changed default or a reworded usage text means editing
  // this string. The name flag shows no default because its default is empty.
  EXPECT_EQ(cmd->HelpString(),
            "The domain-scheduler manage local scheduler or subdomain scheduler and forward "
            "creating request\n"
            "\n"
            "Usage:\n"
            "  domain-scheduler [flags]\n"
            "\n"
            "Flags:\n"
            "  -g, --global-scheduler-address string   global scheduler address (default "
            "\"worker-manager:22770\")\n"
            "      --level int                         the domain scheduler manage local "
            "scheduler(level=1) or subdomain scheduler(level>1) (default 1)\n"
            "  -l, --listen-address string             the domain scheduler api server listen "
            "address (default \"10.0.0.7:22771\")\n"
            "      --log_config_path string            log configuration path (default "
            "\"/home/zd/config/log.json\")\n"
            "      --module string                     module name (default "
            "\"domain-scheduler\")\n"
            "  -n, --name string                       the domain scheduler name\n");
  // The defaults are in the options although nothing has been parsed yet.
  EXPECT_EQ(o.ListenAddress, "10.0.0.7:22771");
  EXPECT_EQ(o.GlobalSchedulerAddress, "worker-manager:22770");
  EXPECT_EQ(o.Name, "");
  EXPECT_EQ(o.Level, 1);
  EXPECT_EQ(o.LogConfigPath, "/home/zd/config/log.json");
}

TEST(DomainSchedulerFlagsTest, ValuesAsTheGlobalSchedulerPassesThem) {
  Options o;
  auto cmd = NewCommand(&o, FakeEnv);
  // Mixes the forms: a long flag with "=", long flags with a separate value, a short flag with a
  // separate value, and a short one whose "=" must not end up in the address.
  ASSERT_TRUE(cmd->Execute({"--module=domain-scheduler", "--name", "ds-1", "--level", "2", "-g",
                            "10.0.0.1:22770", "-l=0.0.0.0:1"}));
  EXPECT_EQ(o.Name, "ds-1");
  EXPECT_EQ(o.Level, 2);
  EXPECT_EQ(o.GlobalSchedulerAddress, "10.0.0.1:22770");
  EXPECT_EQ(o.ListenAddress, "0.0.0.0:1");

  Options bad;
  auto cmd2 = NewCommand(&bad, FakeEnv);
  std::string err;
  // Collects the command's error output in a string, so the printed message can be checked beside
  // the returned error.
  cmd2->SetErr([&](std::string_view s) { err.append(s); });
  EXPECT_EQ(cmd2->Execute({"--level=x"}).error().Text(),
            "invalid argument \"x\" for \"--level\" flag: strconv.ParseInt: parsing \"x\": "
            "invalid syntax");
  // rfind with position 0 is a prefix test: only the beginning of the printed text is compared.
  EXPECT_EQ(err.rfind("Error: invalid argument", 0), 0u);
}

}  // namespace
}  // namespace taskweave::cmd::domain_scheduler::process
