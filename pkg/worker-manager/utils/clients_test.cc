/*
 * Checks that SharedClients creates each client once and keeps the result, including a failure.
 * The Kubernetes settings come from a made-up environment and a kubeconfig in a temporary
 * directory, which points to a fake API server.
 */
#include "pkg/worker-manager/utils/clients.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test/support/kube/fake_apiserver.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::utils {
namespace {

namespace fs = std::filesystem;
namespace k8s = common::k8sclient;

// Replaces the process environment with the given map and points the service account at a
// directory that does not exist, so the machine running the test cannot supply a configuration.
// The lambda copies env, because the sources outlive the argument.
k8s::ConfigSources Sources(const std::map<std::string, std::string>& env) {
  k8s::ConfigSources s;
  s.serviceAccountDir = "/nonexistent";
  s.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(SharedClients, FailedCreationStaysFailed) {
  // The process id keeps test processes that run side by side out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("wm-clients-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SharedClients::Options o;
  o.kubeSources = Sources({{"KUBECONFIG", (dir / "missing").string()}, {"HOME", dir.string()}});
  o.etcdConfig = [] { return common::etcd3::EtcdConfig{}; };  // no servers
  SharedClients clients(o);
  test::support::logging::LogCapture logs;
  EXPECT_EQ(clients.Kubernetes(), nullptr);
  EXPECT_FALSE(clients.Etcd());
  EXPECT_EQ(logs.Count("when new resource lock cluster"), 1);
  EXPECT_EQ(logs.Count("failed to init etcd read client, error:"), 1);

  // A kubeconfig that appears later is not looked at: no second attempt.
  auto fake = test::support::kube::FakeApiServer::Start();
  ASSERT_TRUE(fake);
  // Writes a valid file at the very path that failed before. A second attempt would now succeed,
  // so the null below proves that the first result was kept.
  ASSERT_TRUE((*fake)->WriteKubeconfig((dir / "missing").string()));
  EXPECT_EQ(clients.Kubernetes(), nullptr);
  EXPECT_FALSE(clients.Etcd());
  EXPECT_EQ(logs.Count("when new resource lock cluster"), 1);
  EXPECT_EQ(logs.Count("failed to init etcd read client"), 1);
  fs::remove_all(dir);
}

TEST(SharedClients, KubernetesClientFromAKubeconfig) {
  const fs::path dir = fs::temp_directory_path() / ("wm-kube-" + std::to_string(::getpid()));
  fs::create_directories(dir / ".kube");
  auto fake = test::support::kube::FakeApiServer::Start();
  ASSERT_TRUE(fake);
  // Found through HOME/.kube/config when KUBECONFIG is not set.
  ASSERT_TRUE((*fake)->WriteKubeconfig((dir / ".kube" / "config").string()));
  (*fake)->AddNode("node-a", "10.0.0.1");
  SharedClients::Options o;
  o.kubeSources = Sources({{"HOME", dir.string()}});
  // Stands in for the published kubeCfgTimeout, so the test needs no published configuration; 7
  // seconds must come out as a Timeout of 7000 ms.
  o.kubeTimeoutSeconds = [] { return 7LL; };
  SharedClients clients(o);
  auto client = clients.Kubernetes();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client, clients.Kubernetes());  // one client for every caller
  EXPECT_EQ(client->Config().QPS, 30);
  EXPECT_EQ(client->Config().Burst, 40);
  EXPECT_EQ(client->Config().Timeout, std::chrono::seconds(7));
  // A real request, which shows that the server address from the kubeconfig is in use and not just
  // that an object was made.
  auto node = client->Get(k8s::kNodes, "", "node-a");
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(k8s::Name(*node), "node-a");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::worker_manager::utils
