// The road of one creation request through a domain scheduler: validate, pick the most idle
// fitting member (or the best affinity score), pre-allocate the request on it so that concurrent
// selections see it, forward it and on failure try the next member; when the members gave no
// answer at all and the request came from below, pass it to the parent; otherwise answer with a
// code at this level. Each forwarding hop appends ":" and the own name to the request id.
#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/domainscheduler/scheduler.h"

namespace taskweave::scheduler::domainscheduler {

namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace sc = taskweave::scheduler::common;
namespace tu = taskweave::common::utils;

namespace {

// Codes answered at this level: 1001 for a request that fails validation or exceeds the totals of
// every member, 1002 when no member can be selected right now, 3002 when the call to the parent
// fails, 3003 when the members gave no answer and the request does not go up.
constexpr int kParamInvalid = 1001;
constexpr int kResourceNotEnough = 1002;
constexpr int kInnerCommunication = 3002;
constexpr int kInnerSystemError = 3003;

pb::ForwardScheduleResponse Answer(int code, std::string message) {
  pb::ForwardScheduleResponse r;
  r.set_code(static_cast<::common::ErrorCode>(code));
  r.set_message(std::move(message));
  return r;
}

// Copies the resources as sent, zero custom entries included. Validation and the log of an
// unplaced request use this form; selection and pre-allocation use Required().
std::map<std::string, float> RawResources(const pb::ForwardScheduleRequest& request) {
  const auto& m = request.createreq().schedulingops().resources();
  return {m.begin(), m.end()};
}

// The request's resources with zero custom entries left out ("CPU" and "Memory" always kept).
sc::RequestMap Required(const pb::ForwardScheduleRequest& request) {
  auto filtered = tu::FiltrateResources(RawResources(request));
  return {filtered.begin(), filtered.end()};
}

// The affinity kinds become plain ints for the scorer. An empty map matters too: selectMember then
// ranks by idle room instead of by score.
sc::AffinityMap Affinity(const pb::ForwardScheduleRequest& request) {
  const auto& m = request.createreq().schedulingops().affinity();
  sc::AffinityMap out;
  for (const auto& [label, kind] : m) out.emplace(label, static_cast<int>(kind));
  return out;
}

std::vector<std::string> Labels(const pb::ForwardScheduleRequest& request) {
  const auto& l = request.createreq().labels();
  return {l.begin(), l.end()};
}

// A resource the request does not name counts as 0, so its share of the totals is 0 as well.
float Value(const sc::RequestMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0.0f : it->second;
}

// Changes the request in place, so the hops of successive attempts add up: with the name "ds",
// "r1" becomes "r1:ds" and, after a second attempt, "r1:ds:ds".
void AppendHop(pb::ForwardScheduleRequest& request, const std::string& name) {
  auto* create = request.mutable_createreq();
  create->set_requestid(create->requestid() + ":" + name);
}

// The part of a request id before the first ":".
std::string getRequestID(const std::string& requestID) {
  // Without a ":" find returns npos and the whole id is kept. "r1:ds:ds" gives "r1"; an id that
  // starts with ":" gives an empty string, which both users of the saved failures refuse as a key.
  return requestID.substr(0, requestID.find(':'));
}

}  // namespace

// The request is taken by value because the steps below rewrite its source level, request id and
// instance id, and the caller's copy must not change.
Result<pb::ForwardScheduleResponse> BaseScheduler::forwardSchedule(
    pb::ForwardScheduleRequest request, Deadline deadline) {
  auto& log = logger::GetLogger();
  if (!request.has_createreq() || !request.createreq().has_schedulingops()) {
    return Answer(kParamInvalid, "invalid request: no scheduling options");
  }
  // 1.
  if (auto st = tu::ValidateRequiredResources(RawResources(request)); !st) {
    return Answer(kParamInvalid, st.error().Text());
  }
  // 2. A sender below reports its own figures after its own placement attempt.
  if (request.has_confirmedmetrics()) {
    // Applied before the selection below, so that this very request is already placed by the
    // sender's fresh figures.
    const auto figures = sc::GetMetricsFormPbMap(request.confirmedmetrics());
    log.Infof("receive request from %s with confirmedResource %s", request.sourcename(),
              figures.String());
    updateMemberMetrics(request.sourcename(), figures);
  }
  // 3.
  const std::string& requestID = request.createreq().requestid();
  // The level is checked first because building these maps for each request would be wasted work
  // when debug output is off.
  if (log.Enabled(logger::Level::kDebug)) {
    const auto required = Required(request);
    log.Debugf("forward  %s: resources required %v, marked labels %v, affinity required %v",
               requestID, std::map<std::string, float>(required.begin(), required.end()),
               Labels(request), [&] {
                 const auto a = Affinity(request);
                 return std::map<std::string, int>(a.begin(), a.end());
               }());
  }
  // 4.
  const std::int32_t sourceLevel = request.sourcelevel();
  // The next receiver must see this scheduler's level, while step 7 still needs the sender's,
  // hence the copy taken first. With level_ 1, a request from level 0 leaves with 1 and may go up;
  // one from level 2 may not.
  request.set_sourcelevel(level_);
  // 5.
  if (auto answer = forwardScheduleToMember(request, deadline)) return std::move(*answer);
  // 6.
  std::string leader;
  {
    // The address is copied under the lock and the lock is dropped before the calls that follow,
    // as forwardToUpScheduler takes it again.
    std::shared_lock lock(mux_);
    leader = self_.LeaderAddress;
  }
  const auto raw = RawResources(request);
  log.Warnf(
      "domain %s no available sources for instanceID %s resource %v requestID %s with level %d, "
      "forward request to leader scheduler %s",
      name_, request.instanceid(), raw, request.createreq().requestid(), sourceLevel, leader);
  // 7. Only a request from below goes up.
  if (sourceLevel < level_ && !leader.empty()) return forwardToUpScheduler(request, deadline);
  // 8.
  auto answer = Answer(kInnerSystemError, gofmt::Sprintf("no available member, requestID: %s",
                                                         request.createreq().requestid()));
  *answer.mutable_confirmedmetrics() = selfMetrics();
  // The attached self figures let a sender that runs this same code replace its record of this
  // scheduler, pre-allocation included, through confirmedMetrics.
  return answer;
}

// Tries members one after another until one answers with code 0. An empty result tells
// forwardSchedule to go on to the parent or to 3003: there was no member, or the last attempt
// failed in transport. The request keeps the hops and the instance id of the attempts made here.
std::optional<pb::ForwardScheduleResponse> BaseScheduler::forwardScheduleToMember(
    pb::ForwardScheduleRequest& request, Deadline deadline) {
  auto& log = logger::GetLogger();
  UnavailableSet unavailable;
  {
    // Health is read once per request. A member that turns unhealthy later is left out only after
    // its own attempt has failed.
    std::shared_lock lock(mux_);
    for (const auto& [name, m] : membersMap_) {
      if (!m.HeartBeatHealthy) unavailable.insert(name);
    }
  }
  // Holds the refusal of the latest member that answered, returned when the rounds run out.
  std::optional<pb::ForwardScheduleResponse> last;
  // Every failed round rules out one member, so as many rounds as there are members are enough.
  // With two members that both refuse, round 2 ends the loop and the second refusal is returned.
  for (std::size_t k = 0;; ++k) {
    {
      // The size is read again each round because the lock is free during the call, and members
      // may be added or deleted meanwhile.
      std::shared_lock lock(mux_);
      if (k >= membersMap_.size()) break;
    }
    auto selected = selectMember(request, unavailable);
    if (!selected) {
      log.Warnf("failed to select member, error: %s", selected.error());
      // A refusal saved for the same base request id says more than the local selection error, so
      // it wins. If a and b answer 1002 and c is short of room, the third round returns b's code
      // and message.
      if (auto saved = getLatestSchedulerErr(request.createreq().requestid())) {
        return Answer(saved->errCode, saved->errMsg);
      }
      // The code hangs on the exact text: both selectors must fail with this very constant when
      // all members are short of their totals, or the answer turns from 1001 into 1002.
      const bool never = selected.error().Text() == sc::kErrInvalidResourceParameter;
      return Answer(never ? kParamInvalid : kResourceNotEnough, selected.error().Text());
    }
    log.Infof("selected %s for requestID: %s sourceName %s member resource: %v", selected->name,
              request.createreq().requestid(), request.sourcename(), selected->resources);
    // Added per attempt and before the call, so the member receives the id with this hop in it.
    AppendHop(request, name_);
    // Runs without mux_, so a slow member does not block other selections. That is why the
    // selection is a copy and not a reference into the table.
    auto result =
        handlers_.downForwardScheduleFunc(selected->conn, selected->address, request, deadline);
    std::optional<pb::ForwardScheduleResponse> answer;
    if (result) answer = std::move(*result);
    // Must come before the next round, which selects by the figures and marks corrected here.
    confirmedMetrics(answer, request, selected->name);
    if (!answer) {
      log.Errorf("failed to forwardSchedule: %s requestID: %s error %s", selected->name,
                 request.createreq().requestid(), result.error());
      // Clearing the last refusal means that a transport failure in the final round sends the
      // request on to the parent, even if an earlier member had refused it with a code.
      unavailable.insert(selected->name);
      last.reset();
      continue;
    }
    if (answer->code() == 0) return answer;
    // The instance id given by the refusing member travels with the next attempt.
    request.set_instanceid(answer->instanceid());
    unavailable.insert(selected->name);
    // Saved under the base id, so a later round, or a later request with the same base id, can
    // still report this refusal when nothing can be selected.
    saveLatestSchedulerErr(*answer, request.createreq().requestid());
    last = std::move(answer);
  }
  return last;
}

// Copies what the call and the log need, since the member may change or be deleted once the lock
// is released. The caller holds mux_.
BaseScheduler::Selected BaseScheduler::selected(const Member& m) const {
  return Selected{m.MemberName, m.Address, m.Conn, m.Metrics.Resources.String()};
}

// Choosing and pre-allocating happen under one exclusive lock. If the lock were dropped in
// between, two concurrent requests could both count on the same free room.
Result<BaseScheduler::Selected> BaseScheduler::selectMember(
    const pb::ForwardScheduleRequest& request, const UnavailableSet& unavailable) {
  std::unique_lock lock(mux_);
  std::string name;
  if (request.createreq().schedulingops().affinity().empty()) {
    auto chosen = selectMostIdleMember(request, unavailable);
    if (!chosen) return Fail(std::move(chosen).error());
    name = std::move(*chosen);
  } else {
    auto scores = filterAndScorer(request, unavailable);
    if (!scores) return Fail(std::move(scores).error());
    if (scores->empty()) {
      return Fail(
          gofmt::Sprintf("no feasible member for request %s", request.createreq().requestid()));
    }
    // Only a strictly higher score replaces the best so far, so among equal scores the name that
    // sorts first wins.
    auto best = scores->begin();
    for (auto it = scores->begin(); it != scores->end(); ++it) {
      if (it->second > best->second) best = it;
    }
    name = best->first;
    // Needed on this path only, as selectMostIdleMember pre-allocates before it returns.
    preUpdateMetrics(name, request);
  }
  // The name was taken from the table under this same lock, so the lookup finds it.
  return selected(membersMap_.find(name)->second);
}

// Scores the members that fit, by name. An empty map means that none fits at the moment; an error
// means that the request is too short or exceeds the totals of all members. The caller holds mux_.
Result<std::map<std::string, int>> BaseScheduler::filterAndScorer(
    const pb::ForwardScheduleRequest& request, const UnavailableSet& unavailable) {
  auto& log = logger::GetLogger();
  const auto required = Required(request);
  // Counts entries without looking at their names: a request with CPU alone is refused here.
  if (required.size() < 2) return Fail("invalid resource parameter");
  const auto affinity = Affinity(request);
  const std::string& requestID = request.createreq().requestid();
  const bool debug = log.Enabled(logger::Level::kDebug);
  std::map<std::string, float> shown;
  if (debug) shown.insert(required.begin(), required.end());
  std::map<std::string, int> scores;
  std::size_t shortOfTotals = 0;
  for (const auto& [name, m] : membersMap_) {
    const auto& res = m.Metrics.Resources;
    // Comes before the unavailable check on purpose: an unhealthy member with zeroed figures must
    // count as short of totals, or the comparison after the loop could not reach the table's size.
    if (!sc::IsTotalResourceSufficient(required, res, name, request.instanceid())) {
      if (debug) {
        log.Debugf("member %s doesn't have enough resource for request %s: %s, required %v", name,
                   requestID, res.String(), shown);
      }
      ++shortOfTotals;
      continue;
    }
    if (unavailable.count(name) != 0) {
      log.Warnf("member %s is in unavailableMember, filter it ", name);
      continue;
    }
    // Only requestable room excludes here; a shortage against actual use does not.
    if (sc::IsResourceSufficient(required, res, name, request.instanceid()).code ==
        sc::kRequestShort) {
      if (debug) {
        log.Debugf("member %s doesn't have enough resource for request %s: %s, required %v", name,
                   requestID, res.String(), shown);
      }
      continue;
    }
    // A score of -1 stands for an affinity that is not met and excludes the member; other scores
    // are ranked by selectMember.
    const int score = sc::IsAffinitySatisfy(affinity, m.Metrics.LabelInfo);
    if (score == -1) {
      if (debug) {
        log.Debugf("member %s doesn't satisfy affinity of %s: requiredAffinity %v, label %v", name,
                   requestID, std::map<std::string, int>(affinity.begin(), affinity.end()),
                   m.Metrics.LabelInfo.LabelMap);
      }
      continue;
    }
    if (debug) {
      log.Debugf("member %s with %s satisfy request %v", name, res.String(), shown);
    }
    scores.emplace(name, score);
  }
  // An empty table is kept out, because 0 == 0 would otherwise report a request too large for
  // everyone.
  if (!membersMap_.empty() && shortOfTotals == membersMap_.size()) {
    return Fail(std::string(sc::kErrInvalidResourceParameter));
  }
  return scores;
}

// Ranks the fitting members by free room in the resource the request weighs on most, and
// pre-allocates on the winner. The caller must hold mux_ exclusively.
Result<std::string> BaseScheduler::selectMostIdleMember(const pb::ForwardScheduleRequest& request,
                                                        const UnavailableSet& unavailable) {
  auto& log = logger::GetLogger();
  const auto required = Required(request);
  const auto& totals = self_.Metrics.Resources;
  // 1. The dominant resource: the larger share of the domain's totals.
  if (totals.CPU.Total == 0 || totals.Memory.Total == 0) {
    // Zero totals would make the shares below divide by zero. With no healthy member the request
    // ends here, before the check against each member's totals, and so gets 1002 and not 1001.
    const std::string text = gofmt::Sprintf(
        "failed to calculate dominant resource, the total resource: %v", totals.String());
    log.Warnf("%s", text);
    return Fail(text);
  }
  // With totals of 10000 CPU and 16384 memory, a request for 2000 and 4096 has shares 0.2 and
  // 0.25, so memory decides. Equal shares go to CPU.
  const float cpuShare = Value(required, sc::kCPU) / totals.CPU.Total;
  const float memShare = Value(required, sc::kMemory) / totals.Memory.Total;
  const std::string_view dominant = cpuShare >= memShare ? sc::kCPU : sc::kMemory;
  log.Infof(
      "finish calculate dominant resource, the dominant resource is %s, all schedulers' total "
      "cpu resource is %f, all schedulers' total memory resource is %f",
      dominant, totals.CPU.Total, totals.Memory.Total);
  // 2.
  const bool debug = log.Enabled(logger::Level::kDebug);
  const std::string& requestID = request.createreq().requestid();
  // Pointers into the table are good only while the caller's lock keeps it unchanged.
  std::vector<const Member*> candidates;
  candidates.reserve(membersMap_.size());
  std::string lastShort;
  std::size_t shortOfTotals = 0;
  for (const auto& [name, m] : membersMap_) {
    const auto& res = m.Metrics.Resources;
    if (!sc::IsTotalResourceSufficient(required, res, name, request.instanceid())) {
      if (debug) {
        log.Debugf("member %s doesn't have enough resource for request %s: %s, required %v", name,
                   requestID, res.String(),
                   std::map<std::string, float>(required.begin(), required.end()));
      }
      // Counted before health is looked at, as in filterAndScorer, so unhealthy members with zero
      // totals are included.
      ++shortOfTotals;
      continue;
    }
    if (unavailable.count(name) != 0) {
      log.Warnf("member %s is in unavailableMember, filter it ", name);
      continue;
    }
    if (auto fit = sc::IsResourceSufficient(required, res, name, request.instanceid());
        fit.code != sc::kFits) {
      // Stricter than the affinity path: a shortage against actual use excludes as well. Only the
      // last short resource is kept, and it stays empty if no member got as far as this check.
      lastShort = fit.resource;
      continue;
    }
    candidates.push_back(&m);
  }
  // 3.
  if (!membersMap_.empty() && shortOfTotals == membersMap_.size()) {
    return Fail(std::string(sc::kErrInvalidResourceParameter));
  }
  // 4. Most idle first; equal candidates keep the walk order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Member* a, const Member* b) {
    return a->Metrics.Resources.IsResourceGreaterThan(b->Metrics.Resources, dominant, false);
  });
  // 5.
  if (candidates.empty()) {
    return Fail(gofmt::Sprintf("no available node, requestID: %s, last not enough resource: %s",
                               requestID, lastShort));
  }
  std::string name = candidates.front()->MemberName;
  preUpdateMetrics(name, request);
  return name;
}

// Books the request on the member and on the self totals alike, so that both stay in step until
// fresh figures replace them. The caller holds mux_ exclusively.
void BaseScheduler::preUpdateMetrics(const std::string& name,
                                     const pb::ForwardScheduleRequest& request) {
  auto it = membersMap_.find(name);
  if (it == membersMap_.end()) {
    logger::GetLogger().Warnf("there is no metrics of  member %s", name);
    return;
  }
  auto& figures = it->second.Metrics;
  // Marks are counts, so a label listed twice adds 2.
  for (const auto& label : request.createreq().labels()) {
    figures.LabelInfo.PreMarkedLabel[label] += 1;
  }
  auto& totals = self_.Metrics.Resources;
  for (const auto& [resource, value] : Required(request)) {
    if (resource == sc::kCPU) {
      figures.Resources.CPU.PreAllocated += value;
      totals.CPU.PreAllocated += value;
    } else if (resource == sc::kMemory) {
      figures.Resources.Memory.PreAllocated += value;
      totals.Memory.PreAllocated += value;
    } else if (auto c = figures.Resources.CustomResources.find(resource);
               c != figures.Resources.CustomResources.end()) {
      // A custom resource the member does not list is skipped, both here and in the totals.
      c->second.PreAllocated += value;
      if (auto t = totals.CustomResources.find(resource); t != totals.CustomResources.end()) {
        t->second.PreAllocated += value;
      }
    }
  }
}

// Settles one attempt. Figures in the answer replace the member's record; a failure without
// figures takes back the label marks, while the pre-allocated amounts stay until the next figures;
// a success without figures keeps both.
void BaseScheduler::confirmedMetrics(const std::optional<pb::ForwardScheduleResponse>& answer,
                                     const pb::ForwardScheduleRequest& request,
                                     const std::string& name) {
  if (answer && answer->has_confirmedmetrics()) {
    // The member's own figures replace the pre-allocation made for this attempt.
    updateMemberMetrics(name, sc::GetMetricsFormPbMap(answer->confirmedmetrics()));
    return;
  }
  if (!answer || answer->code() != 0) {
    std::unique_lock lock(mux_);
    auto it = membersMap_.find(name);
    // The member may have been deleted while the call ran without the lock.
    if (it == membersMap_.end()) return;
    auto& marks = it->second.Metrics.LabelInfo.PreMarkedLabel;
    for (const auto& label : request.createreq().labels()) marks[label] -= 1;
    return;
  }
  logger::GetLogger().Infof("succeed to forwardSchedule requestID: %s",
                            request.createreq().requestid());
}

// Returns the parent's answer as it came, whatever its code. A transport failure becomes 3002 with
// the parent's address in the text.
pb::ForwardScheduleResponse BaseScheduler::forwardToUpScheduler(pb::ForwardScheduleRequest& request,
                                                                Deadline deadline) {
  std::string leader;
  {
    std::shared_lock lock(mux_);
    leader = self_.LeaderAddress;
  }
  // A further hop on top of those from member attempts: after one failed attempt the parent
  // receives "r1:ds:ds".
  AppendHop(request, name_);
  auto answer = handlers_.upForwardScheduleFunc(nullptr, leader, request, deadline);
  if (answer) return std::move(*answer);
  logger::GetLogger().Errorf(
      "failed to forward request to upper-level domain scheduler %s, error: %s", leader,
      answer.error());
  return Answer(kInnerCommunication, answer.error().Text() + ", address: " + leader);
}

// One entry per base id: a later refusal overwrites the earlier one and restarts its time.
void BaseScheduler::saveLatestSchedulerErr(const pb::ForwardScheduleResponse& answer,
                                           const std::string& requestID) {
  const std::string base = getRequestID(requestID);
  if (base.empty()) {
    logger::GetLogger().Warnf("get invalid requestID with domain name, %s", requestID);
    return;
  }
  std::unique_lock lock(mux_);
  latestScheduleErr_.insert_or_assign(
      base, ScheduleErr{static_cast<int>(answer.code()), answer.message(), clock_.Now()});
}

// Finds the entry from any hop of the request, since "r1:ds" and "r1:up" share the base "r1".
std::optional<BaseScheduler::ScheduleErr> BaseScheduler::getLatestSchedulerErr(
    const std::string& requestID) const {
  const std::string base = getRequestID(requestID);
  if (base.empty()) {
    logger::GetLogger().Warnf("get invalid requestID with domain name, %s", requestID);
    return std::nullopt;
  }
  std::shared_lock lock(mux_);
  auto it = latestScheduleErr_.find(base);
  // An entry past its time counts as gone even before the sweep drops it.
  if (it == latestScheduleErr_.end() || clock_.Now() - it->second.saved >= settings_.failureTTL) {
    // The bound is inclusive: an entry exactly failureTTL old is already gone.
    return std::nullopt;
  }
  return it->second;
}

}  // namespace taskweave::scheduler::domainscheduler
