// The member table of a domain scheduler: members come and go through registration and lineage
// notifications, every member's figures are pulled once a second, and the self totals follow
// the members' figures by adding each change (new - old) as it is applied.
#include <set>
#include <utility>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/domainscheduler/scheduler.h"

namespace taskweave::scheduler::domainscheduler {

namespace concurrency = taskweave::common::concurrency;
namespace logger = taskweave::common::logger;
namespace sc = taskweave::scheduler::common;

namespace {

// Moves a total by one member's change: with a total of 30 and a member going from 10 to 14, the
// total becomes 34.
void AddDelta(sc::ResourceCapacity& total, const sc::ResourceCapacity& newer,
              const sc::ResourceCapacity& older) {
  total.Total += newer.Total - older.Total;
  total.RequestAvailable += newer.RequestAvailable - older.RequestAvailable;
  total.ActualUsed += newer.ActualUsed - older.ActualUsed;
  total.PreAllocated += newer.PreAllocated - older.PreAllocated;
}

// Answers a zero value for an absent key without inserting it, so a resource or label known to one
// side only still yields a difference.
template <class Map>
auto ValueOr(const Map& m, const std::string& key) -> typename Map::mapped_type {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

pb::SchedulerMetrics ToSchedulerMetrics(const MemberMetrics& m) {
  pb::SchedulerMetrics out;
  *out.mutable_resources() = sc::ResourcesToPbMap(m.Resources);
  auto& labels = *out.mutable_labelmap();
  for (const auto& [label, n] : m.LabelInfo.LabelMap) labels[label] = n;
  out.set_managednodenumber(m.LabelInfo.ManagedNodeNumber);
  return out;
}

BaseScheduler::BaseScheduler(std::string name, std::string address, std::int32_t level,
                             Handlers handlers, concurrency::StopSignal stop, Settings settings)
    : name_(std::move(name)),
      level_(level),
      handlers_(std::move(handlers)),
      settings_(std::move(settings)),
      stop_(std::move(stop)),
      timers_(settings_.timers ? *settings_.timers : concurrency::TimerService::Default()),
      executor_(settings_.executor ? *settings_.executor : concurrency::ElasticExecutor::Default()),
      clock_(settings_.clock ? *settings_.clock : concurrency::SystemClock()) {
  self_.MemberName = name_;
  self_.Address = std::move(address);
  self_.Level = level_;
  // Registered even when startTasks is off, because addMember still starts a dial that the stop
  // signal must be able to end.
  onStopDials_.emplace(stop_.Token(), std::function<void()>([this] { dialStop_.Stop(); }));
  // Without the timers, pulls after a member's first one, summaries and sweeps happen only when
  // their methods are called.
  if (!settings_.startTasks) return;
  tick_ = timers_.Every(settings_.pullMetricsInterval, [this] { PullAll(); });
  summary_ = timers_.Every(settings_.summaryInterval, [this] { printResource(); });
  sweep_ = timers_.Every(settings_.failureTTL, [this] { Sweep(); });
  // The stop signal ends the periodic tasks; what the members last reported stays answered.
  onStop_.emplace(stop_.Token(), std::function<void()>([this] {
                    tick_.Stop();
                    summary_.Stop();
                    sweep_.Stop();
                  }));
}

BaseScheduler::~BaseScheduler() { Stop(); }

// Cancels waiting dials first, so that the final wait is not held by their retries. The timers
// stop before that wait, since a tick of PullAll would add tasks. The tasks use this object, so it
// must not go away until their count is zero.
void BaseScheduler::Stop() {
  dialStop_.Stop();
  onStopDials_.reset();
  onStop_.reset();
  tick_.StopSync();
  summary_.StopSync();
  sweep_.StopSync();
  std::unique_lock lock(tasksMu_);
  stopped_ = true;
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

void BaseScheduler::startTask() {
  std::lock_guard lock(tasksMu_);
  ++tasks_;
}

void BaseScheduler::endTask() {
  std::lock_guard lock(tasksMu_);
  // Notifies while holding the lock: otherwise a waiter in Stop could see zero and let the object
  // be destroyed before the notification is made.
  if (--tasks_ == 0) tasksCv_.notify_all();
}

void BaseScheduler::WaitPulls() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

// A name already present keeps its entry and old address, and the call still succeeds. A new
// member is entered as already pulling, so PullAll passes over it until its first pull has ended.
Status BaseScheduler::addMember(const std::string& name, const std::string& address) {
  std::uint64_t epoch = 0;
  {
    std::unique_lock lock(mux_);
    if (membersMap_.count(name) != 0) {
      lock.unlock();
      logger::GetLogger().Warnf("member %s is exist!", name);
      return Ok();
    }
    Member m;
    m.MemberName = name;
    m.Address = address;
    m.Level = level_ - 1;
    // The epoch tells this entry from an earlier one of the same name. A pull begun before a
    // delete and re-add carries the old number, and its result is dropped.
    m.epoch = epoch = ++nextEpoch_;
    m.pulling = true;
    membersMap_.emplace(name, std::move(m));
  }
  // The first dial and pull run as a task: the caller hears back at once.
  startTask();
  // Counted by startTask before it is queued; a task that ended first would otherwise take the
  // count below zero.
  const bool queued = executor_.Submit([this, name, epoch] {
    pullSpecifiedMembersMetrics(name, epoch);
    endTask();
  });
  if (!queued) {
    // A refused task will never clear the flag itself. The member stays in the table, and a later
    // PullAll can try it again.
    pullDone(name, epoch);
    endTask();
  }
  return Ok();
}

Status BaseScheduler::deleteMember(const std::string& name, const std::string&) {
  // Declared outside the locked block, so that this handle is released only after the mutex.
  ClientConn conn;
  {
    std::unique_lock lock(mux_);
    auto it = membersMap_.find(name);
    if (it == membersMap_.end()) {
      lock.unlock();
      logger::GetLogger().Warnf("member %s isn't exist!", name);
      return Fail("member isn't exist");
    }
    // The self totals lose what the member contributed.
    accumulate(MemberMetrics{}, it->second.Metrics);
    conn = std::move(it->second.Conn);
    membersMap_.erase(it);
  }
  return Ok();  // the connection closes with the last handle
}

void BaseScheduler::updateSelfLeader(const std::string& address) {
  std::unique_lock lock(mux_);
  self_.LeaderAddress = address;
}

void BaseScheduler::updateMemberMetrics(const std::string& name, const MemberMetrics& figures) {
  std::unique_lock lock(mux_);
  auto it = membersMap_.find(name);
  if (it == membersMap_.end()) {
    lock.unlock();
    logger::GetLogger().Warnf("member %s isn't exist!", name);
    return;
  }
  updateMemberMetricsLocked(it->second, figures);
}

// The caller holds mux_ exclusively. The old figures must reach accumulate before they are
// overwritten, or the totals would no longer equal the sum over the members.
void BaseScheduler::updateMemberMetricsLocked(Member& member, const MemberMetrics& figures) {
  accumulate(figures, member.Metrics);
  member.Metrics = figures;
}

void BaseScheduler::accumulate(const MemberMetrics& newer, const MemberMetrics& older) {
  auto& totals = self_.Metrics;
  AddDelta(totals.Resources.CPU, newer.Resources.CPU, older.Resources.CPU);
  AddDelta(totals.Resources.Memory, newer.Resources.Memory, older.Resources.Memory);

  // Takes the names of both sides, so that a resource the member has stopped reporting is
  // subtracted: 8 before and absent now adds -8.
  std::set<std::string> names;
  for (const auto& [n, _] : newer.Resources.CustomResources) names.insert(n);
  for (const auto& [n, _] : older.Resources.CustomResources) names.insert(n);
  auto& custom = totals.Resources.CustomResources;
  for (const auto& n : names) {
    const auto nv = ValueOr(newer.Resources.CustomResources, n);
    if (auto it = custom.find(n); it != custom.end()) {
      AddDelta(it->second, nv, ValueOr(older.Resources.CustomResources, n));
    } else {
      logger::GetLogger().Warnf("new custom resources: %s", n);
      // Totals never lose a name here, so one missing from them was not contributed before, and
      // the new value is the whole change.
      custom.emplace(n, nv);
    }
  }

  std::set<std::string> labels;
  for (const auto& [l, _] : newer.LabelInfo.LabelMap) labels.insert(l);
  for (const auto& [l, _] : older.LabelInfo.LabelMap) labels.insert(l);
  auto& counts = totals.LabelInfo.LabelMap;
  for (const auto& l : labels) {
    const std::int32_t nv = ValueOr(newer.LabelInfo.LabelMap, l);
    if (auto it = counts.find(l); it != counts.end()) {
      it->second += nv - ValueOr(older.LabelInfo.LabelMap, l);
    } else {
      logger::GetLogger().Debugf("new label: %s", l);
      counts.emplace(l, nv);
    }
  }
  totals.LabelInfo.ManagedNodeNumber +=
      newer.LabelInfo.ManagedNodeNumber - older.LabelInfo.ManagedNodeNumber;
}

// Chooses and marks the due members under the lock, then submits after releasing it, because the
// pull takes mux_ itself. The mark limits each member to one pull at a time, so a slow member does
// not pile up tasks.
void BaseScheduler::PullAll() {
  std::vector<std::pair<std::string, std::uint64_t>> due;
  {
    std::unique_lock lock(mux_);
    for (auto& [name, m] : membersMap_) {
      if (m.pulling) continue;  // the previous pull of this member has not ended
      m.pulling = true;
      due.emplace_back(name, m.epoch);
    }
  }
  for (auto& [name, epoch] : due) {
    startTask();
    const bool queued = executor_.Submit([this, name, epoch] {
      pullSpecifiedMembersMetrics(name, epoch);
      endTask();
    });
    if (!queued) {
      pullDone(name, epoch);
      endTask();
    }
  }
}

void BaseScheduler::pullDone(const std::string& name, std::uint64_t epoch) {
  std::unique_lock lock(mux_);
  auto it = membersMap_.find(name);
  // The epoch check keeps a late task from clearing the mark of a newer entry with the same name.
  if (it != membersMap_.end() && it->second.epoch == epoch) it->second.pulling = false;
}

// Dials if needed, pulls, and applies the result, with mux_ released during both network steps.
// After each step the member is looked up again, since it may have been deleted or replaced
// meanwhile. Those returns skip pullDone because the entry that held the mark is gone.
void BaseScheduler::pullSpecifiedMembersMetrics(const std::string& name, std::uint64_t epoch) {
  auto& log = logger::GetLogger();
  ClientConn conn;
  std::string address;
  {
    std::shared_lock lock(mux_);
    auto it = membersMap_.find(name);
    if (it == membersMap_.end() || it->second.epoch != epoch) return;
    conn = it->second.Conn;
    address = it->second.Address;
  }
  if (!conn) {
    auto dialed = handlers_.dialFunc(address, &dialStop_);
    if (!dialed) {
      log.Errorf("failed to dial member %s address %s, error: %s", name, address, dialed.error());
      pullDone(name, epoch);
      return;
    }
    conn = std::move(*dialed);
    std::unique_lock lock(mux_);
    auto it = membersMap_.find(name);
    if (it == membersMap_.end() || it->second.epoch != epoch) return;
    it->second.Conn = conn;
  }

  // Taken after the dial, so that time spent connecting does not shorten the pull.
  const auto deadline =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.pullDeadline);
  Result<MemberMetrics> figures = handlers_.pullMetricsFunc(conn, deadline);

  // Outlives the locked block below, so a dropped connection is released without holding the
  // mutex; the log flags likewise move the logging outside it.
  ClientConn dropped;
  bool logFailure = false;
  bool logFigures = false;
  {
    std::unique_lock lock(mux_);
    auto it = membersMap_.find(name);
    if (it == membersMap_.end() || it->second.epoch != epoch) return;
    Member& m = it->second;
    if (figures) {
      m.HeartBeatHealthy = true;
      updateMemberMetricsLocked(m, *figures);
      // Logs successes number 0, 60, 120 and so on; a failure resets the count, so the first
      // success after it is logged.
      logFigures = m.pullMetricsCount % 60 == 0;
      ++m.pullMetricsCount;
      m.pullErrorLogCount = 0;
      m.printPullingMetricsErrorLog = true;
    } else {
      // Logs the first failure after a success and stays quiet on the following ones until a pull
      // succeeds again.
      logFailure = m.printPullingMetricsErrorLog;
      // Counts failures in a row. With a limit of 3, the third gives up the connection and the
      // next pull dials anew.
      if (++m.pullErrorLogCount >= settings_.dropConnectionAfter) {
        dropped = std::move(m.Conn);
        m.Conn = nullptr;
        m.pullErrorLogCount = 0;
      }
      if (m.HeartBeatHealthy) {
        // The totals lose everything the member contributed until it answers again.
        updateMemberMetricsLocked(m, MemberMetrics{});
        m.HeartBeatHealthy = false;
      }
      m.pullMetricsCount = 0;
      m.printPullingMetricsErrorLog = false;
    }
    m.pulling = false;
  }
  if (logFigures) log.Debugf("pull metrics of %s: %s", name, figures->String());
  if (logFailure) {
    log.Errorf(handlers_.pullFailureFormat, name, figures.error());
  }
}

pb::SchedulerMetrics BaseScheduler::selfMetrics() {
  MemberMetrics copy;
  {
    std::shared_lock lock(mux_);
    copy = self_.Metrics;
  }
  return ToSchedulerMetrics(copy);
}

// Copies the figures under the shared lock and builds the messages after it, which keeps the lock
// short. Members that have not answered yet are listed too.
std::map<std::string, pb::SchedulerMetrics> BaseScheduler::subdomainSchedulersMetrics() {
  std::vector<std::pair<std::string, MemberMetrics>> copies;
  {
    std::shared_lock lock(mux_);
    copies.reserve(membersMap_.size());
    for (const auto& [name, m] : membersMap_) copies.emplace_back(name, m.Metrics);
  }
  std::map<std::string, pb::SchedulerMetrics> out;
  for (const auto& [name, m] : copies) out.emplace(name, ToSchedulerMetrics(m));
  return out;
}

// Adds up the members afresh instead of reading the self totals.
void BaseScheduler::printResource() {
  float cpu = 0;
  float memory = 0;
  {
    std::shared_lock lock(mux_);
    for (const auto& [_, m] : membersMap_) {
      cpu += m.Metrics.Resources.CPU.Total;
      memory += m.Metrics.Resources.Memory.Total;
    }
  }
  logger::GetLogger().Infof("domain scheduler %s total CPU: %f, total memory: %f", name_, cpu,
                            memory);
}

// Drops failures at least failureTTL old. As the timer has the same period, an entry can stay for
// nearly two: with 60 s, one saved at second 1 is 59 s old at the first sweep and goes at the
// second.
void BaseScheduler::Sweep() {
  const auto now = clock_.Now();
  std::unique_lock lock(mux_);
  std::erase_if(latestScheduleErr_,
                [&](const auto& e) { return now - e.second.saved >= settings_.failureTTL; });
}

Member BaseScheduler::Self() const {
  std::shared_lock lock(mux_);
  return self_;
}

// Returns a copy, so the caller needs no lock, but its connection handle keeps the connection open
// while the copy lives.
std::optional<Member> BaseScheduler::GetMember(const std::string& name) const {
  std::shared_lock lock(mux_);
  auto it = membersMap_.find(name);
  if (it == membersMap_.end()) return std::nullopt;
  return it->second;
}

std::size_t BaseScheduler::SavedFailures() const {
  std::shared_lock lock(mux_);
  return latestScheduleErr_.size();
}

}  // namespace taskweave::scheduler::domainscheduler
