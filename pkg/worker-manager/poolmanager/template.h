// The Deployment of a pool of worker pods, as the pool manager hands it to the cluster: its
// metadata with the owner reference to the worker manager's own Deployment "worker-manager",
// the replica count and selector, and the pod template (volumes and containers of volumes.h and
// containers.h, annotations ending with used = "false", pull secrets, anti-affinity spreading
// a pool's pods over nodes). Only the fields listed are set; the cluster defaults the rest.
#pragma once

#include <map>
#include <string>

#include "pkg/common/k8sclient/client.h"
#include "pkg/worker-manager/poolmanager/containers.h"

namespace taskweave::worker_manager::poolmanager {

inline constexpr std::string_view kWorkerManagerDeployment = "worker-manager";

struct TemplateSettings {
  ContainerSettings containers;
  std::map<std::string, std::string> customAnnotation;  // published
  std::string ns;                                       // the worker namespace

  static TemplateSettings FromProcess(const config::PoolMgrConfig& poolMgr);
};

// The pool's annotations with the custom annotations added (they win) and used = "false" last;
// written into annotations, which is returned.
std::map<std::string, std::string>& GeneratePoolAnnotation(
    std::map<std::string, std::string>& annotations,
    const std::map<std::string, std::string>& customAnnotation);

// Name, namespace, labels and the owner reference from one GET of "worker-manager"; empty when
// that read fails.
Object DescribeObjectMeta(common::k8sclient::Client* client, const std::string& ns,
                          const std::string& name,
                          const std::map<std::string, std::string>& labels);

// Never fails; the object is not sent here.
Object GetDeployment(const TemplateSettings& s, Pool& pool, common::k8sclient::Client* client,
                     HostVolumeRegistry& registry = HostVolumeRegistry::Default());

}  // namespace taskweave::worker_manager::poolmanager
