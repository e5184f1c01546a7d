// SingleNodeCluster: the stand-alone form of DiscoveryInterface; the process is always the
// active node. Discovery runs the callback at once in the caller's thread.
#pragma once

#include <mutex>
#include <string>

#include "pkg/common/cluster/cluster.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/k8sclient/config.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::cluster {

class SingleNodeCluster final : public DiscoveryInterface {
 public:
  SingleNodeCluster(std::string listenAddress, concurrency::StopSignal stopCh,
                    logger::FormatLogger log, k8sclient::ConfigSources env = {});

  Status Discovery() override;
  // Writes nothing but an empty answer: a single node never forwards.
  void ForwardRequest(httpserver::Request& request, httpserver::Responder responder) override;
  std::optional<LeaderInfo> Leader() override;
  std::string Role() override;
  void SetCallback(DiscoverCallback callback) override;

 private:
  logger::FormatLogger log_;
  std::string listenAddress_;
  concurrency::StopSignal stopCh_;
  k8sclient::ConfigSources env_;
  std::mutex mu_;
  std::string role_;
  DiscoverCallback callback_;
};

}  // namespace taskweave::common::cluster
