/*
 * Grants, renews and ends leases on function instances and answers each request, refusals
 * included, as JSON text. Handle splits the request and passes an acquire to Acquire, but settles
 * a retain or release itself. pools_ counts the leases on each instance and leases_ maps a thread
 * id to its instance; both change together under mu_. The lock is dropped around the exists and
 * creator hooks, so whatever was found before must be looked up again after. Changes that may open
 * a place wake the acquires waiting on full functions.
 */
#include "test/standins/faasscheduler/faasscheduler.h"

#include <fmt/format.h>

#include <algorithm>

#include "core_service.pb.h"
#include "pkg/common/jsoncodec/text.h"

namespace taskweave::test::standins::faasscheduler {

namespace {

// A success has no "errorMessage" field at all, as an empty message is left out. Refusals pass
// empty ids and a span of 0.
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
  // No asker is given on this path, so an acquire of a full function waits its time even if the
  // caller holds all the leases.
  return Handle(arg, metrics, options_.creator);
}

std::string FaasSchedulerStandin::Handle(std::string_view arg, std::string_view metrics,
                                         const Creator& creator, std::stop_token stop,
                                         std::string_view asker) {
  // Only the first '#' splits: "acquire#0/fn/$latest" gives "acquire" and "0/fn/$latest". Without
  // one, the whole text is the kind and the rest is empty.
  const std::size_t hash = arg.find('#');
  const std::string_view kind = arg.substr(0, hash);
  const std::string_view rest =
      hash == std::string_view::npos ? std::string_view() : arg.substr(hash + 1);
  if (kind == "acquire") return Acquire(rest, creator, std::move(stop), asker);
  if (kind == "retain" || kind == "release") {
    const bool retain = kind == "retain";
    std::string instanceID;
    {
      std::lock_guard lock(mu_);
      // Counted and recorded before the lookup, so requests with an unknown thread id show up in
      // both too.
      ++(retain ? counts_.retains : counts_.releases);
      metrics_.emplace_back(metrics);
      auto it = leases_.find(rest);
      if (it == leases_.end()) return Reply("", "", 0, 6031, "unknown lease");
      // Copied so that the exists hook can be asked without mu_, when another thread may erase the
      // lease.
      instanceID = it->second.instanceID;
    }
    // A lease on an instance that is gone is not renewed; the instance goes with its leases.
    if (retain && options_.exists && !options_.exists(instanceID)) {
      std::lock_guard lock(mu_);
      auto it = leases_.find(rest);
      if (it != leases_.end()) ForgetLocked(it->second.funcKey, instanceID);
      return Reply("", "", 0, 6031, fmt::format("instance {} no longer exists", instanceID));
    }
    std::lock_guard lock(mu_);
    // The lease may have been released or forgotten while mu_ was free, so the earlier lookup no
    // longer counts.
    auto it = leases_.find(rest);
    if (it == leases_.end()) return Reply("", "", 0, 6031, "unknown lease");
    if (!retain) {
      auto pool = pools_.find(it->second.funcKey);
      if (pool != pools_.end()) {
        for (Held& h : pool->second.instances)
          if (h.id == it->second.instanceID && h.leases > 0) --h.leases;
      }
      // Erased only after the loop above, which still reads the instance id through `it`.
      leases_.erase(it);
      PlaceChangedLocked();
    }
    return Reply("", "", 0, 6030, "");
  }
  return Reply("", "", 0, 6031, "unknown request");
}

// Needs mu_. The instance's count and the lease entry are made together because a release undoes
// both. Thread numbers run across all functions and are not reused.
std::string FaasSchedulerStandin::Grant(std::string_view funcKey, Held& held,
                                        std::string_view holder) {
  ++held.leases;
  std::string thread = fmt::format("thread-{}", ++nextThread_);
  leases_.emplace(thread, Lease{std::string(funcKey), held.id, std::string(holder)});
  return Reply(held.id, thread, options_.leaseSpanMs, 6030, "");
}

void FaasSchedulerStandin::ForgetLocked(std::string_view funcKey, const std::string& instanceID) {
  // The key may be a lease's own, which goes with the leases erased here.
  const std::string key(funcKey);
  std::erase_if(leases_, [&](const auto& l) { return l.second.instanceID == instanceID; });
  auto pool = pools_.find(key);
  if (pool == pools_.end()) return;
  // This moves or removes entries of the vector, so a Held pointer or iterator taken before the
  // call must not be used after it.
  std::erase_if(pool->second.instances, [&](const Held& h) { return h.id == instanceID; });
  PlaceChangedLocked();
}

void FaasSchedulerStandin::PlaceChangedLocked() {
  // Waiters compare this number with the one they saw, so a change is not lost between wake-ups.
  // All are notified because acquires of different functions share the one condition variable.
  ++places_;
  placeChanged_.notify_all();
}

bool FaasSchedulerStandin::AllHeldByLocked(std::string_view funcKey, std::string_view asker) const {
  // An unknown asker cannot be matched to its leases, so it is left to wait.
  if (asker.empty()) return false;
  for (const auto& [thread, lease] : leases_) {
    if (lease.funcKey == funcKey && lease.holder != asker) return false;
  }
  return true;
}

std::string FaasSchedulerStandin::Acquire(std::string_view funcKey, const Creator& creator,
                                          std::stop_token stop, std::string_view asker) {
  // Asked once, before mu_ is taken, as the hook may be slow; a change of limits during the wait
  // is not seen.
  Limits limits = options_.limits ? options_.limits(funcKey) : Limits{};
  if (limits.concurrentNum < 1) limits.concurrentNum = 1;
  auto wait = options_.placeWait;
  // With a placeWait of 3000 ms, a time-out of 2 s shortens the wait to 2000 ms and one of 30 s
  // leaves it at 3000.
  if (limits.timeoutSeconds > 0)
    wait = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(limits.timeoutSeconds));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  ++counts_.acquires;
  // This reference survives the unlocks below: map nodes do not move and pools_ entries are not
  // erased. The entries of pool.instances can move.
  Pool& pool = pools_[std::string(funcKey)];
  for (;;) {
    // The live instance with room that carries the most leases, so that the others can empty.
    for (;;) {
      // With concurrentNum 4 and instances carrying 1, 3 and 4 leases, the one with 3 is taken; on
      // a tie the first stays.
      Held* best = nullptr;
      for (Held& h : pool.instances) {
        if (h.leases < limits.concurrentNum && (best == nullptr || h.leases > best->leases))
          best = &h;
      }
      if (best == nullptr) break;
      if (!options_.exists) return Grant(funcKey, *best, asker);
      const std::string id = best->id;
      lock.unlock();
      const bool alive = options_.exists(id);
      lock.lock();
      if (!alive) {
        ForgetLocked(funcKey, id);
        continue;
      }
      // While mu_ was free the instance may have been filled or forgotten; if so, the loop picks
      // again.
      auto again = std::find_if(pool.instances.begin(), pool.instances.end(), [&](const Held& h) {
        return h.id == id && h.leases < limits.concurrentNum;
      });
      if (again != pool.instances.end()) return Grant(funcKey, *again, asker);
    }
    // Creations under way take up places: with maxInstance 3, one live instance and two being
    // created, a further acquire has to wait.
    const int64_t held = static_cast<int64_t>(pool.instances.size()) + pool.creating;
    if (limits.maxInstance <= 0 || held < limits.maxInstance) break;
    // Full: wait until a place may have opened, then look again. When the asker holds every
    // lease (and no creation is under way) none would end for it: it is refused at once.
    const uint64_t seen = places_;
    const bool futile = pool.creating == 0 && AllHeldByLocked(funcKey, asker);
    // The wait gives up mu_ and returns false at the deadline or on a stop request. A wake may
    // concern another function, so the outer loop checks everything again, against the same
    // deadline.
    if (futile ||
        !placeChanged_.wait_until(lock, stop, deadline, [&] { return places_ != seen; })) {
      return Reply("", "", 0, 6031,
                   fmt::format("no instance of {} has room: {} instances (maxInstance {}) with {} "
                               "leases each (concurrentNum)",
                               funcKey, held, limits.maxInstance, limits.concurrentNum));
    }
  }
  // The place is reserved under the same hold of mu_ that found it free; otherwise racing acquires
  // could pass maxInstance.
  ++pool.creating;
  lock.unlock();
  const Creator& make = creator ? creator : options_.creator;
  // With neither creator set, the lease is granted on an instance whose id is empty.
  Result<std::string> id = make ? make(funcKey) : Result<std::string>("");
  lock.lock();
  --pool.creating;
  PlaceChangedLocked();  // a failed creation frees its place; a new instance may carry more leases
  if (!id) return Reply("", "", 0, 6031, id.error().Text());
  // Woken waiters need mu_, still held here, so they see the new instance with this caller's lease
  // already counted.
  pool.instances.push_back(Held{*id, 0});
  return Grant(funcKey, pool.instances.back(), asker);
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

// Instances still being created are not counted. The lookup adds no pool for an unknown key.
std::size_t FaasSchedulerStandin::Instances(std::string_view funcKey) const {
  std::lock_guard lock(mu_);
  auto it = pools_.find(funcKey);
  return it == pools_.end() ? 0 : it->second.instances.size();
}

// Affects later grants only; retain answers carry a span of 0.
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

// The instance id is the last segment, which is where EtcdView::Exists looks for it.
std::string InstanceKey(std::string_view tenant, std::string_view version,
                        std::string_view instanceID) {
  return fmt::format(
      "/zd/instance/business/b1/tenant/{}/function/0-system-faasscheduler/version/{}/defaultaz/{}",
      tenant, version, instanceID);
}

}  // namespace taskweave::test::standins::faasscheduler
