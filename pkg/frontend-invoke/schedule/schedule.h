// The frontend's view of the top two levels of the domain-scheduler tree, and the forwarding of
// instance creations into it.
//
// One lock guards the tree (the top, the level below it, the level number and every resource
// set). Each entry's channel is a shared handle: a forward takes it out of the selection and
// keeps it for its call, so replacing or removing the entry meanwhile does not cut the call;
// the channel closes when its last holder drops it. Channels are lazy: nothing waits for an
// unreachable scheduler at dial time.
//
// A refresh asks the top for QuerySchedulersMetrics outside the lock, under its own deadline,
// and swaps the answered resources in only while the same top (by generation) still holds, so
// a hung scheduler never blocks a create. While the top's level is above 1 a ticker refreshes
// every period; it ends at the first tick without a top and starts again with the next top of
// level above 1. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/common/resources.h"

namespace core_service {
class CreateRequest;
class CreateResponse;
}  // namespace core_service

namespace taskweave::common::etcd3 {
class EtcdClient;
}

namespace taskweave::frontend_invoke::schedule {

inline constexpr std::string_view kSchedulerPrefix = "/zd/scheduler/business/vqk/";
inline constexpr std::string_view kTopKRandom = "TopKRandom";
inline constexpr std::string_view kTopLevelSchedulerFirst = "TopLevelSchedulerFirst";
inline constexpr int kMinimalKForSchedule = 2;
inline constexpr double kDefaultPercentageOfK = 0.25;

using scheduler::common::RequestMap;
using scheduler::common::Resources;

struct Settings {
  std::string policy;                // "selectSchedulerPolicy"
  common::tls::MutualTLSConfig tls;  // "mutualTLSConfig"
  std::chrono::milliseconds refreshPeriod{1000};
  std::chrono::milliseconds metricsDeadline{5000};
  std::chrono::milliseconds initReadTimeout{5000};  // the start-up read of the tree
  // The index among the best k candidates; default: uniform in [0, k) from a generator seeded
  // again with the current time in nanoseconds.
  std::function<std::size_t(std::size_t k)> draw;
};

// The call context of one forward: the deadline and the outgoing metadata.
struct ForwardContext {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The candidate count k of a draw among n fitting candidates (n >= 2).
std::size_t TopK(std::size_t n);

class Scheduler {
 public:
  explicit Scheduler(Settings settings = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads the greatest key under the prefix and adds it; the other records come by the watch.
  Status Init(const common::etcd3::EtcdClient& client);
  // A PUT and a DELETE of the scheduler prefix; bad keys and values are logged and ignored.
  void AddScheduler(std::string_view key, std::string_view value);
  void DelScheduler(std::string_view key);
  // Every outcome is a code and a message of the response.
  core_service::CreateResponse Forward(const ForwardContext& ctx,
                                       const core_service::CreateRequest& request);
  // The same without waiting: `done` gets the response, at once or from the call's completion
  // (on a gRPC thread; it must not block).
  void ForwardAsync(const ForwardContext& ctx, const core_service::CreateRequest& request,
                    std::function<void(core_service::CreateResponse)> done);

  struct Selection {
    std::string name;
    int level = 0;
  };
  // The choice of Forward (with its pre-allocation), without the call.
  Result<Selection> Select(const RequestMap& request, std::string_view requestID);

  // Introspection for tests and diagnostics.
  int Level() const;
  std::optional<std::string> TopName() const;
  std::vector<std::string> SubNames() const;
  // The resources of the top or a sub-level entry; none when unknown or not reported.
  std::optional<Resources> ResourcesOf(std::string_view name) const;
  bool Refreshing() const;
  // Refreshes now (what the ticker does).
  void Refresh();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's tree, built from the frontend configuration on first use.
Scheduler& GetScheduler();
// Loads the process's tree with a client of its own (made with the 10 s retry, which ends when
// `stop` closes).
Status InitScheduler(const common::concurrency::StopSignal& stop = {});
Status ProcessSchedulerPut(std::string_view key, std::string_view value);
Status ProcessSchedulerDelete(std::string_view key);

}  // namespace taskweave::frontend_invoke::schedule
