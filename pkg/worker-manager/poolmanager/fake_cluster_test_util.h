// A fake API server for the pool manager's tests, with a client to it and the worker manager's
// own Deployment "worker-manager" in the namespace "ns" (the owner of the pool Deployments).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/common/k8sclient/client.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::worker_manager::poolmanager {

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
