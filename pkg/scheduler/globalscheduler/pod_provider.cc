// Domain schedulers as Kubernetes objects: a Deployment and a Service per domain scheduler from
// templates copied for each creation; the configuration and key material reach TLS pods through
// the Secret "domain-scheduler-config", every mount read-only.
#include "pkg/scheduler/globalscheduler/pod_provider.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/k8sclient/quantity.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/utils.h"

namespace taskweave::scheduler::globalscheduler {

namespace gofmt = taskweave::common::gofmt;
namespace k8s = taskweave::common::k8sclient;
namespace logger = taskweave::common::logger;
using json = nlohmann::json;

namespace {

// Also the value at which Deployment() leaves out "--listen-address": the probes and the Service
// still point at this port, so the image has to listen on it without being told.
constexpr int kDefaultPort = 22771;
constexpr int kSecretMode = 0400;  // 256
// JSON has no octal, so the API object carries the decimal value 288 (4*64 + 4*8). The group bit
// matters together with the pod's fsGroup.
constexpr int kLogConfigMode = 0440;
// Names both the Secret and the volume that carries conf.json. The volumes built from
// kResourceInfos read other keys of the same Secret.
constexpr char kConfigSecret[] = "domain-scheduler-config";

// One row becomes one Secret volume and one mount: item names the volume, key picks the entry of
// the Secret, path is the file name inside the volume, and mountPath is the directory it appears
// in. The first row thus ends up as /home/zd/resource/rdo/v1/apple/a.txt. Volume names must be
// unique within a pod, so a new row needs an item of its own.
struct ResourceInfo {
  const char* item;
  const char* key;
  const char* path;
  const char* mountPath;
};
// The key-component files and the work-key file of the resource directory.
constexpr ResourceInfo kResourceInfos[] = {
    {"apple", "a.txt", "a.txt", "/home/zd/resource/rdo/v1/apple"},
    {"boy", "b.txt", "b.txt", "/home/zd/resource/rdo/v1/boy"},
    {"cat", "c.txt", "c.txt", "/home/zd/resource/rdo/v1/cat"},
    {"dog", "d.txt", "d.txt", "/home/zd/resource/rdo/v1/dog"},
    {"wdo", "wdo.json", "wdo.json", "/home/zd/resource/wdo"},
};

// Used for both liveness and readiness. A TCP connect is enough to pass, so the probe needs no
// certificate when TLS is on. With a first try after 5 s, one every 5 s and five failures allowed,
// a container that never listens is restarted roughly 25 s after its start. Passing readiness is
// what raises readyReplicas, which waitForPodRunning() polls.
json Probe(int port) {
  return {{"tcpSocket", {{"port", port}}},
          {"initialDelaySeconds", 5},
          {"timeoutSeconds", 5},
          {"periodSeconds", 5},
          {"failureThreshold", 5}};
}

// Builds a fresh object on each call, so a caller may change its copy freely. Name, labels,
// replicas, arguments, image and resources are left for Deployment() to fill in, which relies on
// the single container standing at index 0.
json DeploymentTemplate(int port) {
  json container = {
      {"name", "domain-scheduler"},
      {"command", {"bin/entrypoint"}},
      {"ports", {{{"name", "grpc"}, {"containerPort", port}, {"protocol", "TCP"}}}},
      {"env",
       {{{"name", "POD_IP"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.podIP"}}}}}},
        {{"name", "ResourcePath"}, {"value", "/home/zd/resource"}}}},
      {"volumeMounts",
       {{{"name", "log-config"},
         {"mountPath", "/home/zd/config/log.json"},
         {"subPath", "log.json"},
         {"readOnly", true}}}},
      {"livenessProbe", Probe(port)},
      {"readinessProbe", Probe(port)},
  };
  // The pod gets no API token, since a domain scheduler's pod is not given one to mount. With
  // fsGroup the volume files belong to group 1002, and the 0440 mode lets that group read
  // log.json.
  json spec = {
      {"automountServiceAccountToken", false},
      {"securityContext", {{"fsGroup", 1002}}},
      {"volumes",
       {{{"name", "log-config"},
         {"configMap",
          {{"name", "log-config"},
           {"items", {{{"key", "log.json"}, {"path", "log.json"}}}},
           {"defaultMode", kLogConfigMode}}}}}},
      {"containers", {container}},
  };
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", json::object()},
          {"spec", {{"template", {{"metadata", json::object()}, {"spec", spec}}}}}};
}

// port and targetPort are the same number, so the cluster IP is reached on the very port the
// container listens on. No type is set, which means ClusterIP in Kubernetes, and the API server
// assigns the address that a creation later answers.
json ServiceTemplate(int port) {
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", json::object()},
          {"spec",
           {{"ports",
             {{{"name", "grpc"}, {"protocol", "TCP"}, {"port", port}, {"targetPort", port}}}}}}};
}

// Zero or a negative value means "not configured": 0 gives 22771, while 30001 stays 30001. Both
// providers use it, so they agree on the port for the same configuration.
int PortOf(const config::Config& c) {
  return c.DomainSchedulerPort > 0 ? c.DomainSchedulerPort : kDefaultPort;
}

}  // namespace

// The port is settled once here. The container port, probes, Service, listen argument and answered
// address all read port_ and so cannot drift apart during the provider's life.
PodResourceProvider::PodResourceProvider(std::shared_ptr<k8s::Client> client,
                                         const config::Config& config, PodProviderOptions options)
    : client_(std::move(client)), config_(config), options_(options), port_(PortOf(config)) {}

// Makes the cluster's garbage collector remove the created objects once the owner is gone. The
// owner is read anew for each creation because the collector matches it by uid, and a Deployment
// that was deleted and made again has a new one. A failed read is logged and gives an empty array,
// so creation goes on without an owner.
json PodResourceProvider::ownerReferences() const {
  auto owner = client_->Get(k8s::kDeployments, config_.Kubernetes.Namespace, "worker-manager");
  if (!owner) {
    logger::GetLogger().Errorf("failed to get deploy worker-manager, error %s", owner.error());
    return json::array();
  }
  return json::array({{{"apiVersion", "apps/v1"},
                       {"kind", "Deployment"},
                       {"name", "worker-manager"},
                       {"uid", (*owner)["metadata"].value("uid", "")},
                       {"controller", true},
                       {"blockOwnerDeletion", true}}});
}

// Fills a new template for one domain scheduler and sends nothing itself. Owner references are
// added by CreateDomainScheduler(), so the object returned here has none.
Result<json> PodResourceProvider::Deployment(const std::string& name, int level) const {
  const auto& k = config_.Kubernetes;
  const std::pair<const char*, const std::string*> quantities[] = {{"cpu", &k.LimitCPU},
                                                                   {"memory", &k.LimitMem},
                                                                   {"cpu", &k.RequestCPU},
                                                                   {"memory", &k.RequestMem}};
  // Parsing serves only as a check: a malformed amount fails here, before any object is created.
  // The configured text itself, not the parsed value, goes into the object.
  for (const auto& [what, text] : quantities) {
    if (auto q = k8s::Quantity::Parse(*text); !q) return Fail(std::move(q).error());
  }
  // The same labels serve as the Deployment's own, as its selector and as the pod's. The API
  // server rejects a Deployment whose selector does not match its pod template, and the Service
  // selects by the same pair, so a change here must be made in Service() too.
  const json labels = {{"app", "domain-scheduler"}, {"name", name}};
  json d = DeploymentTemplate(port_);
  d["metadata"] = {{"name", name}, {"namespace", k.Namespace}, {"labels", labels}};
  auto& spec = d["spec"];
  spec["replicas"] = 1;
  spec["selector"] = {{"matchLabels", labels}};
  spec["template"]["metadata"]["labels"] = labels;
  auto& pod = spec["template"]["spec"];
  auto& c = pod["containers"][0];
  json args = {"--name", name, "--level", std::to_string(level)};
  // The pod's IP is unknown at this point. Kubernetes replaces $(POD_IP) with the container's
  // environment variable of that name when it starts the container, so port 30000 is sent as
  // "$(POD_IP):30000". Renaming the variable in the template would leave the text unexpanded.
  if (port_ != kDefaultPort) {
    args.push_back("--listen-address");
    args.push_back("$(POD_IP):" + std::to_string(port_));
  }
  c["args"] = args;
  c["image"] = k.DomainSchedulerImage;
  c["resources"] = {{"limits", {{"cpu", k.LimitCPU}, {"memory", k.LimitMem}}},
                    {"requests", {{"cpu", k.RequestCPU}, {"memory", k.RequestMem}}}};
  // Adds seven volumes to the template's one: conf.json, the module Secret and the five rows of
  // kResourceInfos. Each mount finds its volume by name, so both sides must use the same string.
  if (config_.MutualTLSConfig.TLSEnable) {
    auto& volumes = pod["volumes"];
    auto& mounts = c["volumeMounts"];
    volumes.push_back({{"name", kConfigSecret},
                       {"secret",
                        {{"secretName", kConfigSecret},
                         {"items", {{{"key", "conf.json"}, {"path", "conf.json"}}}},
                         {"defaultMode", kSecretMode}}}});
    volumes.push_back(
        {{"name", "module-secret"},
         {"secret",
          {{"secretName", config_.MutualTLSConfig.SecretName}, {"defaultMode", kSecretMode}}}});
    // subPath places this single file in the directory that already holds log.json; mounting the
    // whole volume there would need a directory of its own. A file mounted this way does not
    // follow later changes of the Secret, so a running pod keeps the configuration it started
    // with.
    mounts.push_back({{"name", kConfigSecret},
                      {"mountPath", "/home/zd/config/conf.json"},
                      {"subPath", "conf.json"},
                      {"readOnly", true}});
    mounts.push_back(
        {{"name", "module-secret"}, {"mountPath", "/home/zd/module"}, {"readOnly", true}});
    for (const auto& r : kResourceInfos) {
      volumes.push_back({{"name", r.item},
                         {"secret",
                          {{"secretName", kConfigSecret},
                           {"items", {{{"key", r.key}, {"path", r.path}}}},
                           {"defaultMode", kSecretMode}}}});
      mounts.push_back({{"name", r.item}, {"mountPath", r.mountPath}, {"readOnly", true}});
    }
  }
  return d;
}

json PodResourceProvider::Service(const std::string& name) const {
  json s = ServiceTemplate(port_);
  s["metadata"] = {{"name", name}, {"namespace", config_.Kubernetes.Namespace}};
  s["spec"]["selector"] = {{"app", "domain-scheduler"}, {"name", name}};
  return s;
}

// Creates the Deployment, then the Service, then blocks until a replica is ready, for up to
// readyTimeout. Calling it again with the same name updates both objects instead of failing.
Result<std::string> PodResourceProvider::CreateDomainScheduler(const std::string& name, int level) {
  auto& log = logger::GetLogger();
  const std::string& ns = config_.Kubernetes.Namespace;
  // Read once, so the Deployment and the Service carry the same owner.
  const json owners = ownerReferences();
  auto deploy = Deployment(name, level);
  if (!deploy) return Fail(std::move(deploy).error());
  if (!owners.empty()) (*deploy)["metadata"]["ownerReferences"] = owners;
  // Creating first and updating only on "already exists" avoids a separate lookup. Any other error
  // ends the creation before the Service is touched.
  if (auto created = client_->Create(k8s::kDeployments, ns, *deploy); !created) {
    if (!k8s::IsAlreadyExists(created.error())) {
      log.Errorf("failed to create domain scheduler %s deployment, error %s", name,
                 created.error());
      return Fail(std::move(created).error());
    }
    log.Warnf("domain scheduler %s deployment is already exists, and will update it", name);
    if (auto updated = client_->Update(k8s::kDeployments, ns, *deploy); !updated) {
      log.Errorf("failed to update domain scheduler %s deployment, error %s", name,
                 updated.error());
      return Fail(std::move(updated).error());
    }
  }
  json service = Service(name);
  if (!owners.empty()) service["metadata"]["ownerReferences"] = owners;
  if (auto created = client_->Create(k8s::kServices, ns, service); !created) {
    if (!k8s::IsAlreadyExists(created.error())) {
      log.Errorf("failed to create domain scheduler %s service, error %s", name, created.error());
      return Fail(std::move(created).error());
    }
    log.Warnf("domain scheduler %s service is already exists, and will update it", name);
    // Unlike the Deployment, the Service is changed on top of the stored object: Kubernetes does
    // not let an assigned cluster IP be changed, and the stored object brings its resourceVersion
    // along for the update.
    auto existing = client_->Get(k8s::kServices, ns, name);
    if (!existing) {
      log.Errorf("failed to get domain scheduler %s service, error %s", name, existing.error());
      return Fail(std::move(existing).error());
    }
    // Its cluster IP and everything else stay.
    (*existing)["spec"]["selector"] = service["spec"]["selector"];
    (*existing)["spec"]["ports"] = service["spec"]["ports"];
    if (auto updated = client_->Update(k8s::kServices, ns, *existing); !updated) {
      log.Errorf("failed to update domain scheduler %s service, error %s", name, updated.error());
      return Fail(std::move(updated).error());
    }
  }
  // A timeout or a failed read during the wait removes both objects, and the caller gets the error
  // of the wait, not that of the cleanup.
  auto ip = waitForPodRunning(name);
  if (!ip) {
    deleteDeployService(name);
    log.Errorf("failed to deploy domain scheduler %s services, error %s", name, ip.error());
    return Fail(std::move(ip).error());
  }
  return *ip + ":" + std::to_string(port_);
}

// Polls until the Deployment reports a ready replica and the Service has a cluster IP, then
// answers that IP without a port. An API error ends the wait at once; only "not ready yet" is
// retried.
Result<std::string> PodResourceProvider::waitForPodRunning(const std::string& name) const {
  const std::string& ns = config_.Kubernetes.Namespace;
  const auto until = std::chrono::steady_clock::now() + options_.readyTimeout;
  for (;;) {
    auto d = client_->Get(k8s::kDeployments, ns, name);
    if (!d) return Fail(std::move(d).error());
    // A new Deployment may have no status, and readyReplicas is omitted while it is zero, so both
    // reads need a default.
    const auto status = d->value("status", json::object());
    if (status.value("readyReplicas", 0) >= 1) {
      auto s = client_->Get(k8s::kServices, ns, name);
      if (!s) return Fail(std::move(s).error());
      const std::string ip = s->value("spec", json::object()).value("clusterIP", "");
      if (!ip.empty()) return ip;
    }
    // Gives up when the next look would come after the deadline, rather than sleeping past it.
    // With a 2 s timeout and a 20 ms poll, a check at 1.99 s reaches 2.01 s and fails. The objects
    // are looked at least once, even with a zero timeout.
    if (std::chrono::steady_clock::now() + options_.readyPoll > until) {
      return Fail(gofmt::Sprintf(
          "domain scheduler %s is not ready within %s", name,
          std::chrono::duration_cast<std::chrono::nanoseconds>(options_.readyTimeout)));
    }
    std::this_thread::sleep_for(options_.readyPoll);
  }
}

// Each delete is tried whatever became of the other, and failures are only logged, so callers
// cannot tell whether the objects are gone.
void PodResourceProvider::deleteDeployService(const std::string& name) const {
  auto& log = logger::GetLogger();
  const std::string& ns = config_.Kubernetes.Namespace;
  log.Infof("deleting deploy and service, ns: %s, name: %s", ns, name);
  if (auto st = client_->Delete(k8s::kServices, ns, name); !st) {
    log.Warnf("failed to delete domain scheduler %s service, error %s", name, st.error());
  }
  if (auto st = client_->Delete(k8s::kDeployments, ns, name); !st) {
    log.Warnf("failed to delete domain scheduler %s deployment, error %s", name, st.error());
  }
}

void PodResourceProvider::RemoveDomainScheduler(const std::string& name, int) {
  deleteDeployService(name);
}

// The new name is handed over before the creation and the address after it, so the receiver knows
// the replacement while it is still starting. For level 2 the name is "d2-" plus four random
// characters.
Status PodResourceProvider::OnDssHeartbeatFailure(const std::string& name, int level,
                                                  ReplacementChannel channel) {
  const std::string fresh = gofmt::Sprintf("d%d-%s", level, scheduler::common::RandomString(4));
  // A send waits for the tree's supervisor; a closed hand-over ends the replacement.
  if (!channel.Offer({Replacement::kName, fresh})) return Ok();
  auto address = CreateDomainScheduler(fresh, level);
  if (!address) {
    logger::GetLogger().Errorf("failed to create domain scheduler %s, error: %s", fresh,
                               address.error());
    return Fail(std::move(address).error());
  }
  (void)channel.Offer({Replacement::kAddress, *address});
  // The old objects go only after the replacement is ready; the early returns above leave them in
  // place.
  deleteDeployService(name);
  return Ok();
}

ManualResourceProvider::ManualResourceProvider(std::shared_ptr<k8s::Client> client,
                                               const config::Config& config)
    : client_(std::move(client)), config_(config) {}

Result<std::string> ManualResourceProvider::CreateDomainScheduler(const std::string& name, int) {
  auto s = client_->Get(k8s::kServices, config_.Kubernetes.Namespace, "domain-scheduler");
  if (!s) {
    logger::GetLogger().Errorf("failed to get domain scheduler %s service, error %s", name,
                               s.error());
    return Fail(std::move(s).error());
  }
  return s->value("spec", json::object()).value("clusterIP", "") + ":" +
         std::to_string(PortOf(config_));
}

}  // namespace taskweave::scheduler::globalscheduler
