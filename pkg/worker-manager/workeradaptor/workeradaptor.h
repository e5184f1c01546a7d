// The worker adaptor: how the worker manager's placement acts on workers. The basic adaptor
// loads functions into workers over HTTP ("/load", "/del") and forwards resource bookkeeping
// to the worker cache; it owns no pods. The Kubernetes adaptor (k8sadaptor.h) contains one and
// replaces the pod operations.
//
// Loads are sent once within the load budget on a new connection ("Connection: close");
// deletes are tried up to three times. The delegated credential headers go only on loads over
// HTTPS (the worker's certificate verified against the configured trust store). Safe from any
// thread; the adaptor's own state is its settings and the HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/types/load.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/records.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/utils/agency.h"

namespace taskweave::worker_manager::workeradaptor {

using apis::faasfunction::FunctionService;
using apis::faasfunction::Resource;
using apis::faasfunction::ScaleUpRequest;
using cache::FunctionInstancePtr;
using cache::ResGrpMeta;
using cache::ResourceGroupObjectPtr;
using cache::WorkerInstancePtr;
using cache::workercache::GenericWorkerCache;

// Port of the function bus on every node.
inline constexpr std::string_view kBusPort = "22769";

// A change of one pod's labels and annotations.
struct Meta {
  std::map<std::string, std::string> AddAnnotations;
  std::map<std::string, std::string> AddLabels;
  std::vector<std::string> DelAnnotations;
  std::vector<std::string> DelLabels;

  friend bool operator==(const Meta&, const Meta&) = default;
};
// The change set with its field names, for log lines.
std::string ToString(const Meta& m);

class WorkerAdaptor {
 public:
  virtual ~WorkerAdaptor() = default;
  virtual void AcquireGroupResource(const ResGrpMeta& group, const std::string& stackID,
                                    const Resource& r) = 0;
  virtual void AcquireWorkerResource(const std::string& workerID, const Resource& r) = 0;
  virtual Status ConfigWorker(const common::etcd3::Context& ctx, const std::string& workerID,
                              const Meta& meta) = 0;
  virtual Status CreateResourceGroup(ResourceGroupObjectPtr group) = 0;
  virtual Status DeleteInstance(const FunctionInstancePtr& instance) = 0;
  virtual Status DeleteResourceGroup(const ResGrpMeta& group) = 0;
  virtual Status DeleteWorker(const std::string& workerID) = 0;
  // DeleteWorker on the adaptor's own tasks, returning at once, for callers on a shared thread
  // (the timer service); failures are logged. Here: on the caller's thread.
  virtual void DeleteWorkerLater(const std::string& workerID) { (void)DeleteWorker(workerID); }
  virtual Result<WorkerInstancePtr> GeneralizeWorker(ScaleUpRequest& req) = 0;
  // Waits for the next pending group; null once stop is requested.
  virtual ResourceGroupObjectPtr GetPendingResourceGroup(std::stop_token stop = {}) = 0;
  virtual ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& group) = 0;
  virtual WorkerInstancePtr GetWorker(const std::string& workerID) = 0;
  virtual void ProcessResourceGroupChange(const ResourceGroupObjectPtr& group) = 0;
  virtual void ReleaseGroupResource(const ResGrpMeta& group, const std::string& stackID,
                                    const Resource& r) = 0;
  virtual void ReleaseWorkerResource(const std::string& workerID, const Resource& r) = 0;
  virtual Result<FunctionInstancePtr> SpecializeWorker(ScaleUpRequest& req,
                                                       const FunctionService& fs,
                                                       const WorkerInstancePtr& worker) = 0;
  // The worker cache, or null on failure.
  virtual GenericWorkerCache* SyncWorkerCache(
      std::optional<common::concurrency::StopSignal> stop) = 0;
  virtual cache::workercache::Snapshot TakeWorkerSnapshots(const ResGrpMeta& group) = 0;
};

// The load body of a function service (everything but "busAddress").
common::types::FunctionMessage InitFuncRequest(const FunctionService& fs,
                                               const std::string& logicInstanceID,
                                               const std::string& deployDir);

// Delegated credentials of (tenant, domain, agency name).
using AgencyLookup = std::function<utils::UserAgency(
    std::string_view tenantID, std::string_view domainID, std::string_view agency)>;

class BasicWorkerAdaptor : public WorkerAdaptor {
 public:
  struct Options {
    GenericWorkerCache* workerCache = nullptr;  // null: the process's
    std::chrono::milliseconds specializeTimeout{33000};
    bool httpsEnable = false;
    // The client's TLS settings when httpsEnable (null: the process's shared configuration).
    std::optional<common::tls::TLSConfig> tls;
    std::string deployDir;
    AgencyLookup agencies;  // empty: the process's credential cache
    // One delete attempt's budget and the pause after a failed one.
    std::chrono::milliseconds deleteAttemptTimeout{3000};
    std::chrono::milliseconds deletePause{1000};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleeps the thread
  };

  explicit BasicWorkerAdaptor(Options options);

  void AcquireGroupResource(const ResGrpMeta& group, const std::string& stackID,
                            const Resource& r) override;
  void AcquireWorkerResource(const std::string& workerID, const Resource& r) override;
  Status ConfigWorker(const common::etcd3::Context& ctx, const std::string& workerID,
                      const Meta& meta) override;
  Status CreateResourceGroup(ResourceGroupObjectPtr group) override;
  Status DeleteInstance(const FunctionInstancePtr& instance) override;
  Status DeleteResourceGroup(const ResGrpMeta& group) override;
  Status DeleteWorker(const std::string& workerID) override;
  Result<WorkerInstancePtr> GeneralizeWorker(ScaleUpRequest& req) override;
  ResourceGroupObjectPtr GetPendingResourceGroup(std::stop_token stop = {}) override;
  ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& group) override;
  WorkerInstancePtr GetWorker(const std::string& workerID) override;
  void ProcessResourceGroupChange(const ResourceGroupObjectPtr& group) override;
  void ReleaseGroupResource(const ResGrpMeta& group, const std::string& stackID,
                            const Resource& r) override;
  void ReleaseWorkerResource(const std::string& workerID, const Resource& r) override;
  Result<FunctionInstancePtr> SpecializeWorker(ScaleUpRequest& req, const FunctionService& fs,
                                               const WorkerInstancePtr& worker) override;
  GenericWorkerCache* SyncWorkerCache(std::optional<common::concurrency::StopSignal> stop) override;
  cache::workercache::Snapshot TakeWorkerSnapshots(const ResGrpMeta& group) override;

  GenericWorkerCache& WorkerCache() const { return *cache_; }
  std::chrono::milliseconds SpecializeTimeout() const { return options_.specializeTimeout; }
  bool HTTPSEnabled() const { return options_.httpsEnable; }

 private:
  std::string URL(const cache::WorkerInstance& worker, std::string_view path) const;
  void SetCredentialHeaders(const common::types::FunctionMessage& msg,
                            std::map<std::string, std::string>& headers);

  Options options_;
  GenericWorkerCache* cache_;
  std::shared_ptr<common::httpclient::HTTPClient> client_;
  std::mutex warnedMu_;
  std::set<std::string> warned_;  // functions told about credentials left out over HTTP
};

// The basic adaptor of the process's configuration over the worker cache workers (its
// options' workerCache): the budget in seconds (33 s when 0), HTTPS from the configuration's
// switch.
std::unique_ptr<BasicWorkerAdaptor> NewBasicWorkerAdaptor(
    std::int64_t timeoutSeconds, cache::workercache::GenericWorkerCache* workers);

}  // namespace taskweave::worker_manager::workeradaptor
