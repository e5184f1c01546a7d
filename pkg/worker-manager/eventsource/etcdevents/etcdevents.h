// The etcd event source: watches one key prefix (from revision 0, reopened after a pause when
// the watch ends), keeps the per-function metrics in step with the function metadata records,
// and turns every put of a key of a known shape into an "Added" event and every delete into a
// "Deleted" event of its kind. Keys deleted while no watch was open come as "Deleted" events
// once the watch lists the prefix again. The watch runs on its own task, the only caller of
// processWatchEvent; the source ends when the stop signal closes or it is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::metrics {
class WorkerManagerMetrics;
}

namespace taskweave::worker_manager::eventsource::etcdevents {

inline constexpr std::string_view kFunctionPrefix = "/zd/functions/business/";
inline constexpr std::string_view kWorkerAgentPrefix = "/zd/workeragent/";
inline constexpr std::string_view kInstanceRoutePrefix = "/zd/instance/";

// Key shapes, by the "/"-separated parts of the key (part 0 is empty).
// /zd/functions/business/b/tenant/t/function/f/version/v
bool isFunction(std::string_view key);
// Any key of 11 parts with "function" at 7, "version" at 9 and a non-empty part 10.
bool isFunctionRepo(std::string_view key);
// /zd/workeragent/business/b/tenant/t/<zone>/<worker>
bool isWorker(std::string_view key, std::string_view zone);
// /zd/instance/business/b/tenant/t/function/f/version/v/<zone>/<instance>
bool isNativeInstance(std::string_view key, std::string_view zone);
// 14 parts with "function" at 9, "version" at 11 and a non-empty part 12.
bool isCronTrigerRepo(std::string_view key);

class Provisioner final : public EventProvisioner {
 public:
  struct Options {
    std::chrono::milliseconds reopenDelay{1000};
    // This process's availability zone; empty: AzEnv().
    std::string zone;
    // The function metrics; null: the process's.
    metrics::WorkerManagerMetrics* metrics = nullptr;
    // Opens one watch round (tests); empty: the client's prefix watch.
    common::etcd3::KeptWatch::Opener opener;
  };

  Provisioner(common::etcd3::EtcdClient etcdClient, std::string nameSpace, EventSink& sinkQueue,
              std::string kind)
      : Provisioner(std::move(etcdClient), std::move(nameSpace), sinkQueue, std::move(kind),
                    Options{}) {}
  Provisioner(common::etcd3::EtcdClient etcdClient, std::string nameSpace, EventSink& sinkQueue,
              std::string kind, Options options);
  ~Provisioner() override;
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // Opens the watch on its own task and returns; a second call does nothing.
  Status Start(common::concurrency::StopSignal stop) override;

  // One watch event: metrics, key shape, then the queued event.
  void processWatchEvent(const common::etcd3::Event& ev);

  const std::string& Namespace() const { return namespace_; }
  const std::string& Kind() const { return kind_; }

 private:
  void processFunctionEvent(const common::etcd3::Event& ev);
  void processEvent(const common::etcd3::Event& ev);

  common::etcd3::EtcdClient etcdClient_;
  const std::string namespace_;
  EventSink& sinkQueue_;
  const std::string sourceType_ = kSourceEtcd;
  const std::string kind_;
  Options options_;

  common::etcd3::Context ctx_ = common::etcd3::Context::Background();
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::unique_ptr<common::etcd3::KeptWatch> watch_;
};

}  // namespace taskweave::worker_manager::eventsource::etcdevents
