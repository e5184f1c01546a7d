// A stand-in for the faas scheduler system function, for frontend tests: it answers the lease
// requests "acquire#<function key>", "retain#<thread id>" and "release#<thread id>" with the
// JSON reply the frontend reads. An acquire takes its instance id from a creator hook per
// function key and hands out a new thread id per lease with a set lease span (6030); a failure
// of the hook answers 6031 with its reason. Retain and release of a known thread id answer
// 6030, of an unknown one 6031.
//
// RouteScript makes a fake-bus script: calls whose instance id is the stand-in's go to it,
// every other call to an echo function (the notification carries the second argument).
// All calls are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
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

struct Options {
  // The instance id for a function key; an error fails the acquire with its text.
  std::function<Result<std::string>(std::string_view funcKey)> creator;
  int64_t leaseSpanMs = 60000;
};

class FaasSchedulerStandin {
 public:
  explicit FaasSchedulerStandin(Options options);

  // The notification message (an instanceResponse JSON) for one lease request.
  std::string Handle(const core_service::InvokeRequest& request);
  // The same for a request given by its two arguments (the lease request and the metrics
  // JSON), with a creator of its own for an acquire (instead of the one of the options), so a
  // runtime can create the instance over the stream the request came on.
  using Creator = std::function<Result<std::string>(std::string_view funcKey)>;
  std::string Handle(std::string_view request, std::string_view metrics, const Creator& creator);

  struct Counts {
    int acquires = 0;
    int retains = 0;
    int releases = 0;
  };
  Counts Count() const;
  // The metrics JSON of every retain and release, in arrival order.
  std::vector<std::string> ReportedMetrics() const;
  std::size_t LiveLeases() const;
  void SetLeaseSpan(int64_t ms);

 private:
  Options options_;
  mutable std::mutex mu_;
  int64_t nextThread_ = 0;
  std::set<std::string> leases_;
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
