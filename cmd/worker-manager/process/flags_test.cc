/*
 * Checks the worker manager's command line from outside, by executing the command with argument
 * lists and reading the bound options. One test fixes the help text and the defaults, the other
 * the parsing of given values and the error for an unknown flag. Both pass a fake environment, so
 * the results do not depend on the machine's variables.
 */
#include "cmd/worker-manager/process/flags.h"

#include <gtest/gtest.h>

#include <map>

namespace taskweave::cmd::worker_manager::process {
namespace {

// Stands in for the environment lookup. An unknown name yields an empty string, so a default built
// from a variable not listed here would lose that part.
std::string FakeEnv(const char* name) {
  static const std::map<std::string, std::string> env{{"POD_IP", "10.0.0.5"},
                                                      {"FUNCTION_ACTIVE_PORT", "58866"}};
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

TEST(WorkerManagerFlagsTest, DefaultsAndUsage) {
  APIServerOptions o;
  auto cmd = NewCommand(&o, FakeEnv);
  std::string out;
  // Collects the output piece by piece, since the help text may arrive in several writes.
  cmd->SetOut([&](std::string_view s) { out.append(s); });
  // Asking for help counts as success, although no run function was set.
  ASSERT_TRUE(cmd->Execute({"--help"}));
  EXPECT_EQ(
      out,
      "The worker-manager API Server validates and configures data for serverless "
      "functions and actives\n"
      "               functions with RESTFul operations\n"
      "\n"
      "Usage:\n"
      "  worker-manager [flags]\n"
      "\n"
      "Flags:\n"
      "      --cluster-type string      the cluster type of worker-manager (default \"etcd\")\n"
      "      --config_path string       configuration path (default "
      "\"/home/zd/config/worker-manager.conf\")\n"
      "      --enable-apiv1             enable api v1 (default true)\n"
      "      --enable-tenant            enable tenant support\n"
      "  -h, --help                     help for worker-manager\n"
      "      --is-cluster-mode          is enable cluster mode, default use etcd standby "
      "cluster mode\n"
      "  -l, --listen-address string    the worker-manager api server listen address "
      "(default \"10.0.0.5:58866\")\n"
      "      --log-path string          the worker-manager log path (default \"/home/zd/log\")\n"
      "      --log_config_path string   log configuration path (default "
      "\"/home/zd/config/log.json\")\n"
      "      --module string            module name (default \"worker-manager\")\n"
      "  -p, --protocol-type string     the worker-manager api server protocol type "
      "(default \"http\")\n");
  // No option was passed besides --help, so these are the defaults, and the address is the one
  // joined from the fake environment.
  EXPECT_EQ(o.ListenAddress, "10.0.0.5:58866");
  EXPECT_TRUE(o.EnableAPIV1);
  EXPECT_FALSE(o.EnableTenant);
  // Has no flag and keeps the struct's initial value.
  EXPECT_EQ(o.StorageType, "");
  EXPECT_EQ(o.ProtocolType, "http");
  EXPECT_EQ(o.ConfigFile, "/home/zd/config/worker-manager.conf");
  EXPECT_FALSE(o.IsClusterMode);
  EXPECT_EQ(o.ClusterType, "etcd");
  EXPECT_EQ(o.LogPath, "/home/zd/log");
  EXPECT_EQ(o.LogConfigFile, "/home/zd/config/log.json");
  EXPECT_EQ(o.Module, "worker-manager");
}

TEST(WorkerManagerFlagsTest, Values) {
  APIServerOptions o;
  auto cmd = NewCommand(&o, FakeEnv);
  bool ran = false;
  cmd->SetRun([&](const std::vector<std::string>&) { ran = true; });
  // Mixes the accepted spellings: "--name=value", "--name value" and "-l value". A boolean is
  // switched on by its bare name and needs "=" to be switched off, because a separate word after
  // it is not taken as its value.
  ASSERT_TRUE(
      cmd->Execute({"--module=worker-manager", "-l", "1.2.3.4:1", "--enable-apiv1=false",
                    "--enable-tenant", "-p", "https", "--config_path=/c", "--is-cluster-mode",
                    "--cluster-type", "k8s", "--log-path=/lp", "--log_config_path=/lc"}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(o.ListenAddress, "1.2.3.4:1");
  EXPECT_FALSE(o.EnableAPIV1);
  EXPECT_TRUE(o.EnableTenant);
  EXPECT_EQ(o.ProtocolType, "https");
  EXPECT_EQ(o.ConfigFile, "/c");
  EXPECT_TRUE(o.IsClusterMode);
  EXPECT_EQ(o.ClusterType, "k8s");
  EXPECT_EQ(o.LogPath, "/lp");
  EXPECT_EQ(o.LogConfigFile, "/lc");

  // A fresh struct and command keep the values parsed above out of the failure case.
  APIServerOptions o2;
  auto other = NewCommand(&o2, FakeEnv);
  // Swallows what the command prints about the error; the returned text is what counts.
  other->SetErr([](std::string_view) {});
  // The known flag in front is accepted, and the error names the unknown one without its "=1".
  EXPECT_EQ(other->Execute({"--module=worker-manager", "--tcp_port=1"}).error().Text(),
            "unknown flag: --tcp_port");
}

}  // namespace
}  // namespace taskweave::cmd::worker_manager::process
