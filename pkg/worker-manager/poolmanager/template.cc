/*
 * Turns a pool and the template settings into the JSON of a Kubernetes Deployment. GetDeployment
 * collects the parts in order, from the metadata and volumes to the containers, annotations and
 * affinity, and joins them at the end. It changes its arguments on the way: the pool's annotations
 * are rewritten, and the registry receives the host volumes.
 */
#include "pkg/worker-manager/poolmanager/template.h"

#include <nlohmann/json.hpp>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

using nlohmann::json;

constexpr int kDefaultGracePeriod = 30;
constexpr int kFsGroup = 1002;
// A soft preference that spreads a pool's pods over nodes: the key must be a label every node
// carries.
constexpr std::string_view kTopologyKey = "kubernetes.io/hostname";

json HostAliases(const std::vector<config::HostAlias>& aliases) {
  json out = json::array();
  for (const auto& a : aliases) {
    // Passing through the codec gives the keys the config type is serialized with. No aliases give
    // an empty array, not null.
    out.push_back(json::parse(common::jsoncodec::Marshal(a)));
  }
  return out;
}

}  // namespace

TemplateSettings TemplateSettings::FromProcess(const config::PoolMgrConfig& poolMgr) {
  TemplateSettings s;
  s.containers = ContainerSettings::FromProcess(poolMgr);
  s.customAnnotation = config::PublishedValues()->CustomAnnotation;
  s.ns = utils::FunctionNameSpace();
  return s;
}

std::map<std::string, std::string>& GeneratePoolAnnotation(
    std::map<std::string, std::string>& annotations,
    const std::map<std::string, std::string>& customAnnotation) {
  // For example, team=a and used=true in the pool with team=b and x=y in the custom map give
  // team=b, used=false, x=y. Were used written first, a custom entry could start a new pod off as
  // taken.
  for (const auto& [k, v] : customAnnotation) annotations[k] = v;
  annotations["used"] = "false";
  return annotations;
}

Object DescribeObjectMeta(common::k8sclient::Client* client, const std::string& ns,
                          const std::string& name,
                          const std::map<std::string, std::string>& labels) {
  if (client == nullptr) return json::object();
  // Kubernetes identifies an owner by its uid and not by name alone, so the uid must come from the
  // live object. It also requires the owner to be in the same namespace, hence the read in ns.
  auto owner =
      client->Get(common::k8sclient::kDeployments, ns, std::string(kWorkerManagerDeployment));
  if (!owner) return json::object();
  return {{"name", name},
          {"namespace", ns},
          {"labels", labels},
          {"ownerReferences", json::array({{{"apiVersion", "apps/v1"},
                                            {"kind", "Deployment"},
                                            {"name", kWorkerManagerDeployment},
                                            {"uid", common::k8sclient::UID(*owner)},
                                            {"controller", true},
                                            {"blockOwnerDeletion", true}}})}};
}

Object GetDeployment(const TemplateSettings& s, Pool& pool, common::k8sclient::Client* client,
                     HostVolumeRegistry& registry) {
  const config::PoolMgrConfig& cfg = s.containers.poolMgr;
  json meta = DescribeObjectMeta(client, s.ns, pool.Name, pool.Label);
  // Must come before the containers: DescribeVolumes stores the mount path of each host volume in
  // registry, and GetRuntimeVolumeMounts reads the paths from there.
  json volumes = DescribeVolumes(s.containers.volumes, pool.Label, registry);
  json init = DescribeInitContainer(s.containers);
  json containers = pool.NonIsolated ? DescribeNonIsolatedContainers(s.containers, pool)
                                     : DescribeContainers(s.containers, pool, registry);
  const auto grace = cfg.GcConfig.TerminationGracePeriodSeconds == 0
                         ? kDefaultGracePeriod
                         : cfg.GcConfig.TerminationGracePeriodSeconds;
  const auto& annotations = GeneratePoolAnnotation(pool.Annotations, s.customAnnotation);
  // Must equal the standard label the new pods carry; otherwise the anti-affinity below would
  // match none of them. It is built from the limits, not the requests.
  const std::string standard =
      PackPoolStandard(pool.LimitCPU, pool.LimitMemory, pool.Language, pool.CustomResources);
  // Only preferred, so a pool with more pods than nodes can still be scheduled; 100 is the highest
  // weight Kubernetes accepts.
  json affinity = {
      {"podAntiAffinity",
       {{"preferredDuringSchedulingIgnoredDuringExecution",
         json::array({{{"weight", 100},
                       {"podAffinityTerm",
                        {{"labelSelector", {{"matchLabels", {{"standard", standard}}}}},
                         {"topologyKey", kTopologyKey}}}}})}}}};
  // Unlike the anti-affinity this is required: with key zone and value z1, pods go only to nodes
  // labelled zone=z1 and stay pending if there is none.
  if (const auto& na = cfg.PoolList.NodeAffinity) {
    affinity["nodeAffinity"] = {
        {"requiredDuringSchedulingIgnoredDuringExecution",
         {{"nodeSelectorTerms",
           json::array({{{"matchExpressions",
                          json::array({{{"key", na->NodeAffinityKey},
                                        {"operator", "In"},
                                        {"values", json::array({na->NodeAffinityValue})}}})}}})}}}};
  }
  json podSpec = {
      {"volumes", std::move(volumes)},
      {"initContainers", std::move(init)},
      {"containers", std::move(containers)},
      {"terminationGracePeriodSeconds", grace},
      {"automountServiceAccountToken", false},
      {"securityContext", {{"fsGroup", kFsGroup}}},
      {"imagePullSecrets", json::array({{{"name", "default-secret"}}, {{"name", "myregcred"}}})},
      {"affinity", std::move(affinity)},
      {"hostAliases", HostAliases(cfg.PoolList.HostAliases)}};
  // Selector and template use the same labels, as Kubernetes refuses a Deployment whose selector
  // does not match its template. A pod whose labels stop matching is released, and a new one takes
  // its place.
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", std::move(meta)},
          {"spec",
           {{"replicas", pool.PoolSize},
            {"selector", {{"matchLabels", pool.Label}}},
            {"template",
             {{"metadata", {{"labels", pool.Label}, {"annotations", annotations}}},
              {"spec", std::move(podSpec)}}}}}};
}

}  // namespace taskweave::worker_manager::poolmanager
