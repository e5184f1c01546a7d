// Client: the small REST client of the cluster's API. Get, list, create, update, patch, delete
// and watch objects of the kinds in resource.h, as JSON trees. Every request waits for a token
// of the client-side limiter, carries the bearer token (read again from its file when that
// changes; never logged) and is bounded by the configured time-out (never a watch). Answers
// that are not 2xx become API errors (errors.h). One client may be used from many threads.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/k8sclient/config.h"
#include "pkg/common/k8sclient/errors.h"
#include "pkg/common/k8sclient/meta.h"
#include "pkg/common/k8sclient/resource.h"
#include "pkg/common/k8sclient/watch.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient {

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;
  int timeoutSeconds = 0;  // watches: how long the server keeps the stream; 0: its default
};

enum class PatchType { kStrategicMerge, kMerge, kJSON };

struct DeleteOptions {
  std::string propagationPolicy;  // "Foreground", "Background", "Orphan" or "" (server default)
  std::string resourceVersion;    // precondition when not empty
};

struct ClientOptions {
  concurrency::Clock* clock = nullptr;  // for the limiter; null: the system clock
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(const RestConfig& config,
                                             const ClientOptions& options = {});
  virtual ~Client() = default;

  // An empty namespace lists across all namespaces (and is ignored for cluster-wide kinds).
  virtual Result<Object> Get(const Resource& r, const std::string& ns, const std::string& name) = 0;
  // The list object: {"items": [...], "metadata": {"resourceVersion": ...}}.
  virtual Result<Object> List(const Resource& r, const std::string& ns,
                              const ListOptions& options = {}) = 0;
  // metadata.generateName is honoured by the server when the name is empty.
  virtual Result<Object> Create(const Resource& r, const std::string& ns, const Object& obj) = 0;
  // Replaces the object named in obj; a stale metadata.resourceVersion fails with a conflict.
  virtual Result<Object> Update(const Resource& r, const std::string& ns, const Object& obj) = 0;
  virtual Result<Object> UpdateStatus(const Resource& r, const std::string& ns,
                                      const Object& obj) = 0;
  virtual Result<Object> Patch(const Resource& r, const std::string& ns, const std::string& name,
                               PatchType type, std::string_view patch) = 0;
  virtual Status Delete(const Resource& r, const std::string& ns, const std::string& name,
                        const DeleteOptions& options = {}) = 0;
  // Opens a watch from options.resourceVersion; the stream may end at any time. A stop
  // request ends the wait for the server's answer.
  virtual Result<std::unique_ptr<Watcher>> Watch(const Resource& r, const std::string& ns,
                                                 const ListOptions& options = {},
                                                 std::stop_token stop = {}) = 0;

  virtual const RestConfig& Config() const = 0;
};

}  // namespace taskweave::common::k8sclient
