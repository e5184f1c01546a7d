// FakeApiServer: an in-memory cluster API on 127.0.0.1 (HTTP, or HTTPS with a PEM certificate)
// for tests and local scripts. It keeps objects as JSON trees with uid, creationTimestamp and
// one resourceVersion counter, and serves get, list, create (generateName), update (409 when
// stale), status updates, merge/strategic-merge (maps merged, null deletes) and JSON patches,
// delete with propagation (Foreground marks deletionTimestamp first; dependents found through
// ownerReferences), label and field selectors, and watches.
//
// Watches: a watch stays open and streams the events after the requested resourceVersion as
// they happen, one JSON line each (a version of 0 or none first lists the current objects as
// ADDED); it ends at its timeoutSeconds (or watchHold, when shorter), when the client goes
// away, or when the client reads too slowly to take the events. A version older than the kept
// history gets an ERROR event with code 410 ("Expired"). CloseWatches() ends every open
// watch at once; Compact() forgets the history.
//
// Simulators: Deployments keep spec.replicas pods owned by them (from spec.template) and their
// status; the kubelet places each new pod on a node, gives it IPs and, after a delay (or
// never), makes it Running and Ready. Faults: the next N calls of a verb on a resource fail
// with a status or hang. Every request is logged (without credentials).
//
// All calls are safe from any thread; handlers run on the server's I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::kube {

struct FakeOptions {
  // HTTPS when both are set (PEM files; the key in plain PEM).
  std::string certFile;
  std::string keyFile;
  // When set, every request must carry "Authorization: Bearer <token>" (else 401).
  std::string token;
  bool simulateDeployments = true;
  bool simulateKubelet = true;
  // How long a new pod stays Pending before it is Running and Ready; none: for ever.
  std::optional<std::chrono::milliseconds> kubeletDelay = std::chrono::milliseconds(0);
  std::size_t historyLimit = 10000;  // events kept for watches
  // The longest a watch stays open; 0: until its timeoutSeconds (or for ever without one).
  std::chrono::milliseconds watchHold{0};
};

// A verb is "get", "list", "watch", "create", "update", "patch" or "delete"; an empty verb or
// resource matches every one.
struct Fault {
  std::string verb;
  std::string resource;  // plural: "pods"
  int count = 1;
  int status = 500;
  bool hang = false;  // hold the request unanswered (until ReleaseHung or Stop)
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string verb;
  std::string resource;
  std::string ns;
  std::string name;
  std::string body;
  std::string contentType;
};

class FakeApiServer {
 public:
  static Result<std::unique_ptr<FakeApiServer>> Start(FakeOptions options = {});
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  void Stop();
  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:port" or "https://..."

  // Writes a kubeconfig whose current context points here (token and CA file when given).
  Status WriteKubeconfig(const std::string& path, const std::string& caFile = "") const;

  // Direct access, as a controller of the cluster would act (events are sent to watches).
  // Put creates or replaces (keeping uid and creationTimestamp); returns the stored object.
  nlohmann::json Put(const std::string& resource, nlohmann::json obj);
  std::optional<nlohmann::json> Get(const std::string& resource, const std::string& ns,
                                    const std::string& name) const;
  std::vector<nlohmann::json> List(const std::string& resource, const std::string& ns = "") const;
  // Changes an object in place; false when it does not exist.
  bool Modify(const std::string& resource, const std::string& ns, const std::string& name,
              const std::function<void(nlohmann::json&)>& change);
  bool Remove(const std::string& resource, const std::string& ns, const std::string& name);
  // A Node named name with the InternalIP ip, Ready or not.
  void AddNode(const std::string& name, const std::string& ip, bool ready = true);

  void InjectFault(Fault fault);
  void ClearFaults();
  void ReleaseHung();  // answers every hung request with 504
  void CloseWatches();
  void Compact();
  int64_t ResourceVersion() const;
  void SetKubeletDelay(std::optional<std::chrono::milliseconds> delay);

  std::vector<LoggedRequest> Requests() const;
  // How many logged requests have this verb (and resource, when not empty).
  int CountRequests(const std::string& verb, const std::string& resource = "") const;
  void ClearRequests();
  // Watches being held open now.
  int OpenWatches() const;

 private:
  struct Impl;
  explicit FakeApiServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace taskweave::test::support::kube
