// The kinds of object the client speaks to, with their REST paths.
#pragma once

#include <string_view>

namespace taskweave::common::k8sclient {

struct Resource {
  std::string_view base;    // "/api/v1", "/apis/apps/v1"
  std::string_view plural;  // "pods"
  std::string_view kind;    // "Pod"
  bool namespaced = true;
};

inline constexpr Resource kPods{"/api/v1", "pods", "Pod", true};
inline constexpr Resource kServices{"/api/v1", "services", "Service", true};
inline constexpr Resource kNodes{"/api/v1", "nodes", "Node", false};
inline constexpr Resource kEndpoints{"/api/v1", "endpoints", "Endpoints", true};
inline constexpr Resource kConfigMaps{"/api/v1", "configmaps", "ConfigMap", true};
inline constexpr Resource kDeployments{"/apis/apps/v1", "deployments", "Deployment", true};
inline constexpr Resource kLeases{"/apis/coordination.k8s.io/v1", "leases", "Lease", true};

}  // namespace taskweave::common::k8sclient
