/*
 * Remembers which gRPC port each node's bus listens on. Writers take the mutex exclusively and
 * readers share it; the free functions forward to one process-wide view.
 */
#include "pkg/functionbus/proxy/proxyview/proxyview.h"

#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::proxy::proxyview {

void ProxyView::SetProxyAddr(std::string_view nodeIP, std::string_view nodeName,
                             std::string_view p2pPort, std::string_view grpcPort) {
  taskweave::common::logger::GetLogger().Infof("set proxy %s(%s) p2p port to %s, grpc port to %s",
                                               nodeName, nodeIP, p2pPort, grpcPort);
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry alone, so a second call for "node1" changes nothing,
  // although the line above is logged each time.
  ports_.try_emplace(std::string(nodeName), grpcPort);
}

std::string ProxyView::GetProxyGRPCPortByNode(std::string_view nodeName) const {
  std::shared_lock lock(mu_);
  auto it = ports_.find(std::string(nodeName));
  return it == ports_.end() ? std::string() : it->second;
}

ProxyView& DefaultProxyView() {
  // Never deleted, so threads still running at process exit can use it.
  static ProxyView* view = new ProxyView();
  return *view;
}

void SetProxyAddr(std::string_view nodeIP, std::string_view nodeName, std::string_view p2pPort,
                  std::string_view grpcPort) {
  DefaultProxyView().SetProxyAddr(nodeIP, nodeName, p2pPort, grpcPort);
}

std::string GetProxyGRPCPortByNode(std::string_view nodeName) {
  return DefaultProxyView().GetProxyGRPCPortByNode(nodeName);
}

}  // namespace taskweave::functionbus::proxy::proxyview
