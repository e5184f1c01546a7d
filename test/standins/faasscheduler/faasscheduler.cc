#include "test/standins/faasscheduler/faasscheduler.h"

#include <fmt/format.h>

#include "core_service.pb.h"
#include "pkg/common/jsoncodec/text.h"

namespace taskweave::test::standins::faasscheduler {

namespace {

std::string Reply(std::string_view instanceID, std::string_view threadID, int64_t span,
                  int64_t code, std::string_view message) {
  std::string out = "{\"instanceID\":";
  common::jsoncodec::AppendString(out, instanceID);
  out += ",\"threadID\":";
  common::jsoncodec::AppendString(out, threadID);
  out += fmt::format(",\"leaseSpan\":{},\"errorCode\":{}", span, code);
  if (!message.empty()) {
    out += ",\"errorMessage\":";
    common::jsoncodec::AppendString(out, message);
  }
  out += "}";
  return out;
}

}  // namespace

FaasSchedulerStandin::FaasSchedulerStandin(Options options) : options_(std::move(options)) {}

std::string FaasSchedulerStandin::Handle(const core_service::InvokeRequest& request) {
  const std::string_view arg =
      request.args_size() > 0 ? std::string_view(request.args(0).value()) : std::string_view();
  const std::string_view metrics =
      request.args_size() > 1 ? std::string_view(request.args(1).value()) : std::string_view();
  return Handle(arg, metrics, options_.creator);
}

std::string FaasSchedulerStandin::Handle(std::string_view arg, std::string_view metrics,
                                         const Creator& creator) {
  const std::size_t hash = arg.find('#');
  const std::string_view kind = arg.substr(0, hash);
  const std::string_view rest =
      hash == std::string_view::npos ? std::string_view() : arg.substr(hash + 1);
  if (kind == "acquire") {
    Result<std::string> id = creator ? creator(rest) : Result<std::string>("");
    std::lock_guard lock(mu_);
    ++counts_.acquires;
    if (!id) return Reply("", "", 0, 6031, id.error().Text());
    std::string thread = fmt::format("thread-{}", ++nextThread_);
    leases_.insert(thread);
    return Reply(*id, thread, options_.leaseSpanMs, 6030, "");
  }
  if (kind == "retain" || kind == "release") {
    std::lock_guard lock(mu_);
    const bool retain = kind == "retain";
    ++(retain ? counts_.retains : counts_.releases);
    metrics_.emplace_back(metrics);
    auto it = leases_.find(std::string(rest));
    if (it == leases_.end()) return Reply("", "", 0, 6031, "unknown lease");
    if (!retain) leases_.erase(it);
    return Reply("", "", 0, 6030, "");
  }
  return Reply("", "", 0, 6031, "unknown request");
}

FaasSchedulerStandin::Counts FaasSchedulerStandin::Count() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<std::string> FaasSchedulerStandin::ReportedMetrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

std::size_t FaasSchedulerStandin::LiveLeases() const {
  std::lock_guard lock(mu_);
  return leases_.size();
}

void FaasSchedulerStandin::SetLeaseSpan(int64_t ms) {
  std::lock_guard lock(mu_);
  options_.leaseSpanMs = ms;
}

std::function<fakebus::Answer(const runtime_rpc::StreamingMessage&)> RouteScript(
    FaasSchedulerStandin& standin, std::string schedulerInstanceID) {
  return [&standin, id = std::move(schedulerInstanceID)](const runtime_rpc::StreamingMessage& m) {
    fakebus::Answer a;
    const core_service::InvokeRequest& req = m.invokereq();
    if (req.instanceid() == id) {
      a.notifyMessage = standin.Handle(req);
    } else {
      a.notifyMessage = req.args_size() > 1 ? req.args(1).value() : std::string();
    }
    return a;
  };
}

std::string InstanceKey(std::string_view tenant, std::string_view version,
                        std::string_view instanceID) {
  return fmt::format(
      "/zd/instance/business/b1/tenant/{}/function/0-system-faasscheduler/version/{}/defaultaz/{}",
      tenant, version, instanceID);
}

}  // namespace taskweave::test::standins::faasscheduler
