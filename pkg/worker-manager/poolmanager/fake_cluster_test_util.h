// A fake API server for the pool manager's tests, with a client to it and the worker manager's
// own Deployment "worker-manager" in the namespace "ns" (the owner of the pool Deployments).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/common/k8sclient/client.h"
#include "pkg/worker-manager/poolmanager/template.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::worker_manager::poolmanager {

// The template inputs the tests share: images of the init, worker, python and cpp containers,
// the log mounts, the deployment directory and the worker namespace "ns"; no environment.
inline void FillTestTemplate(TemplateSettings& t) {
  ContainerSettings& s = t.containers;
  s.poolMgr.RuntimeConfigs = {{"init", {"", "", "img/init"}},
                              {"worker", {"", "", "img/worker"}},
                              {"python3.8", {"", "", "img/python"}},
                              {"cpp11", {"", "", "img/cpp"}}};
  s.poolMgr.VolumeConfig.LogMountPath = "/log";
  s.poolMgr.VolumeConfig.RuntimeLogMountPath = "/rlog";
  s.poolMgr.VolumeConfig.UserOutputMountPath = "/olog";
  s.volumes.volume = s.poolMgr.VolumeConfig;
  s.volumes.deployDir = "/dcache";
  s.k8sCidr = []() -> Result<config::K8sCidr> { return config::K8sCidr{}; };
  s.getenv = [](const char*) { return std::string(); };
  t.ns = "ns";
}

// A pool entry of one runtime with equal requests and limits (millicores, MiB).
inline config::PoolConfig TestPoolEntry(const std::string& name, const std::string& runtime,
                                        int cpu, int memory, int size = 1) {
  config::PoolConfig e;
  e.Name = name;
  e.RunTimeName = runtime;
  e.LimitCPU = e.RequestCPU = cpu;
  e.LimitMemory = e.RequestMemory = memory;
  e.PoolSize = size;
  return e;
}

struct FakeCluster {
  std::unique_ptr<test::support::kube::FakeApiServer> fake;
  std::shared_ptr<common::k8sclient::Client> client;

  // Fails the test when the server cannot start.
  void Start(test::support::kube::FakeOptions options = {}, bool withOwner = true) {
    auto f = test::support::kube::FakeApiServer::Start(options);
    ASSERT_TRUE(f) << f.error().Text();
    fake = std::move(*f);
    common::k8sclient::RestConfig cfg;
    cfg.Host = fake->URL();
    auto c = common::k8sclient::Client::New(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
    if (withOwner) AddOwner();
  }
  void AddOwner() {
    fake->Put("deployments", {{"apiVersion", "apps/v1"},
                              {"kind", "Deployment"},
                              {"metadata", {{"name", "worker-manager"}, {"namespace", "ns"}}},
                              {"spec", {{"replicas", 0}}}});
  }
};

}  // namespace taskweave::worker_manager::poolmanager
