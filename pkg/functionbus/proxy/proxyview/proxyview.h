// The peer bus view: the gRPC port of every node's bus, keyed by node name, learnt from the bus
// registrations of the provider watch. The first port recorded for a node stays for the life of
// the view. ProxyView is the object; the free functions use the process-wide one. All calls are
// safe from any thread.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taskweave::functionbus::proxy::proxyview {

class ProxyView {
 public:
  // Records the node's gRPC port unless the node already has one.
  void SetProxyAddr(std::string_view nodeIP, std::string_view nodeName, std::string_view p2pPort,
                    std::string_view grpcPort);
  // The node's gRPC port, or empty.
  std::string GetProxyGRPCPortByNode(std::string_view nodeName) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> ports_;
};

// The process-wide view.
ProxyView& DefaultProxyView();
void SetProxyAddr(std::string_view nodeIP, std::string_view nodeName, std::string_view p2pPort,
                  std::string_view grpcPort);
std::string GetProxyGRPCPortByNode(std::string_view nodeName);

}  // namespace taskweave::functionbus::proxy::proxyview
