/*
 * Fills the cluster interface for a process that has no peers, so no election takes place.
 * Discovery makes the process leader and runs the callback; before that call role_ is empty and
 * Leader gives nullopt. mu_ guards role_ and callback_, while the other members are set once by
 * the constructor.
 */
#include "pkg/common/cluster/single_node_cluster.h"

#include "pkg/common/cluster/settings.h"

namespace taskweave::common::cluster {

SingleNodeCluster::SingleNodeCluster(std::string listenAddress, concurrency::StopSignal stopCh,
                                     logger::FormatLogger log, k8sclient::ConfigSources env)
    : log_(std::move(log)),
      listenAddress_(std::move(listenAddress)),
      stopCh_(std::move(stopCh)),
      env_(std::move(env)) {}

Status SingleNodeCluster::Discovery() {
  DiscoverCallback callback;
  {
    std::lock_guard lock(mu_);
    role_ = kRoleLeader;
    // Copied so that it runs without mu_: a callback that asks for Role would otherwise deadlock.
    callback = callback_;
  }
  if (!callback) return Ok();
  // The error goes back to the caller, and the role stays leader.
  if (auto st = callback(stopCh_); !st) {
    log_.Errorf("single node cluster discovery error: leader callback error %s", st.error().Text());
    return st;
  }
  return Ok();
}

void SingleNodeCluster::ForwardRequest(httpserver::Request&, httpserver::Responder responder) {
  log_.Errorf("single node cluster should always be leader, no implement for forward");
  // Sends a default Response, so the request still gets an answer.
  responder.Send(httpserver::Response{});
}

std::optional<LeaderInfo> SingleNodeCluster::Leader() {
  // Role takes mu_ itself, so it must not be held here. An advertise address that cannot be formed
  // gives an empty string in LeaderInfo, not nullopt.
  if (Role() == kRoleLeader) {
    auto host = GetAdvertiseURL(listenAddress_, env_);
    return LeaderInfo{host ? *host : std::string()};
  }
  log_.Warnf("single node cluster should always be leader, leader must be itself");
  return std::nullopt;
}

std::string SingleNodeCluster::Role() {
  std::lock_guard lock(mu_);
  return role_;
}

void SingleNodeCluster::SetCallback(DiscoverCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

}  // namespace taskweave::common::cluster
