// A stand-in for the faas scheduler system function, for frontend tests: it answers the lease
// requests "acquire#<function key>", "retain#<thread id>" and "release#<thread id>" with the
// JSON reply the frontend reads. Every lease gets a new thread id and the set lease span
// (6030). An acquire leases a live instance of the function that holds fewer leases than the
// function's "concurrentNum"; only when none has room does it create one (through the creator
// hook), and never more than the function's "maxInstance" instances; a failed creation or a
// full function answers 6031 with its reason (after a wait for a place, unless the asker holds
// every lease of the function). An instance that no longer exists (the `exists`
// hook) is forgotten with its leases: it is not leased again and its leases are not renewed.
// Retain and release of a known thread id answer 6030, of an unknown one 6031; a release frees
// the lease's place on its instance, which stays for the next acquire.
//
// RouteScript makes a fake-bus script: calls whose instance id is the stand-in's go to it,
// every other call to an echo function (the notification carries the second argument).
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/fakebus/fake_bus.h"

namespace core_service {
class InvokeRequest;
}

namespace taskweave::test::standins::faasscheduler {

namespace fakebus = support::fakebus;

// A function's instance limits, as its record's "instance_meta_data" gives them.
struct Limits {
  int64_t concurrentNum = 1;   // leases one instance carries at once (below 1: 1)
  int64_t maxInstance = 0;     // instances of the function at most; 0: no bound
  int64_t timeoutSeconds = 0;  // the function's time-out; 0: none
};

struct Options {
  // The instance id for a function key; an error fails the acquire with its text.
  std::function<Result<std::string>(std::string_view funcKey)> creator;
  int64_t leaseSpanMs = 60000;
  // The limits of a function key; unset: the defaults of Limits.
  std::function<Limits(std::string_view funcKey)> limits;
  // Whether an instance still exists; unset: every instance does.
  std::function<bool(std::string_view instanceID)> exists;
  // How long an acquire of a full function waits for a place; 0: it is refused at once.
  std::chrono::milliseconds placeWait{3000};
};

class FaasSchedulerStandin {
 public:
  explicit FaasSchedulerStandin(Options options);

  // The notification message (an instanceResponse JSON) for one lease request.
  std::string Handle(const core_service::InvokeRequest& request);
  // The same for a request given by its two arguments (the lease request and the metrics
  // JSON), with a creator of its own for an acquire (instead of the one of the options, which
  // serves when it is empty), so a runtime can create the instance over the stream the request
  // came on. A stop request ends an acquire's wait for a place (it is then refused). `asker`
  // names who asks (the caller's instance id, empty when unknown): an acquire of a full function
  // whose every lease the asker holds itself is refused at once, as no lease would end for it
  // (a frontend keeps its leases while its requests wait).
  using Creator = std::function<Result<std::string>(std::string_view funcKey)>;
  std::string Handle(std::string_view request, std::string_view metrics, const Creator& creator,
                     std::stop_token stop = {}, std::string_view asker = {});

  struct Counts {
    int acquires = 0;
    int retains = 0;
    int releases = 0;
  };
  Counts Count() const;
  // The metrics JSON of every retain and release, in arrival order.
  std::vector<std::string> ReportedMetrics() const;
  std::size_t LiveLeases() const;
  // Instances the stand-in holds for the function key.
  std::size_t Instances(std::string_view funcKey) const;
  void SetLeaseSpan(int64_t ms);

 private:
  struct Held {  // one instance of a function and its leases
    std::string id;
    int64_t leases = 0;
  };
  struct Pool {  // one function
    std::vector<Held> instances;
    int64_t creating = 0;
  };
  struct Lease {
    std::string funcKey;
    std::string instanceID;
    std::string holder;  // who asked for it; empty when unknown
  };
  std::string Acquire(std::string_view funcKey, const Creator& creator, std::stop_token stop,
                      std::string_view asker);
  std::string Grant(std::string_view funcKey, Held& held, std::string_view holder);
  // Every lease of the function is the asker's (a known one); under mu_.
  bool AllHeldByLocked(std::string_view funcKey, std::string_view asker) const;
  // Forgets the instance and its leases; under mu_.
  void ForgetLocked(std::string_view funcKey, const std::string& instanceID);
  // A place may have opened (a lease or an instance went, a creation ended); under mu_.
  void PlaceChangedLocked();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any placeChanged_;  // with places_, for acquires of a full function
  uint64_t places_ = 0;
  int64_t nextThread_ = 0;
  std::map<std::string, Lease, std::less<>> leases_;
  std::map<std::string, Pool, std::less<>> pools_;
  Counts counts_;
  std::vector<std::string> metrics_;
};

// The fake bus's answer function: the stand-in under `schedulerInstanceID`, echo otherwise.
std::function<fakebus::Answer(const runtime_rpc::StreamingMessage&)> RouteScript(
    FaasSchedulerStandin& standin, std::string schedulerInstanceID);

// The "/zd/instance" key of a faas scheduler instance.
std::string InstanceKey(std::string_view tenant, std::string_view version,
                        std::string_view instanceID);

}  // namespace taskweave::test::standins::faasscheduler
