/*
 * Guards the process against exceeding a memory threshold taken from two environment variables.
 * Init computes the threshold, enables the guard and arms a timer; each firing takes a sample and
 * arms the next one. Sample stores the resident bytes in used_, and Allow adds reservations to the
 * same value by compare-and-exchange. Stop and the destructor set stopped_ under mu_, which keeps
 * a sample still in progress from arming the timer again. The free functions at the end reach the
 * one monitor kept in a BusContext.
 */
#include "pkg/functionbus/monitor/monitor.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::monitor {

namespace concurrency = taskweave::common::concurrency;
namespace crypto = taskweave::common::crypto;
namespace logger = taskweave::common::logger;

namespace {

// An unsigned decimal 64-bit number, digits only.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  // An unset variable arrives here as an empty string, so it counts as invalid and not as zero.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that v * 10 + d still fits. With v = 1844674407370955161 a final
    // digit 5 gives exactly the maximum and passes, while a 6 is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Reads options_ and not the parameter, which has been moved from. This works because options_ is
// declared before timers_ and so is initialized first.
MemMonitor::MemMonitor(Options options)
    : options_(std::move(options)),
      timers_(options_.timers != nullptr ? *options_.timers
                                         : concurrency::TimerService::Default()) {
  if (options_.pid == 0) options_.pid = getpid();
  if (options_.pageSize == 0) options_.pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (!options_.getenv) options_.getenv = ProcessEnv;
}

MemMonitor::~MemMonitor() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  auto sampler = sampler_;
  // Called without mu_, because a running callback may be waiting for that lock in Arm.
  lock.unlock();
  (void)sampler.StopSync();
}

// The percentage is checked first, so if both variables are invalid only its warning is logged.
// After either warning the guard stays disabled and no timer is armed.
void MemMonitor::Init() {
  auto& log = logger::GetLogger();
  auto pct = ParseUint(options_.getenv("MEM_THRESHOLD_PERCENTAGE"));
  if (!pct) {
    log.Warnf("MEM_THRESHOLD is not valid");
    return;
  }
  auto limit = ParseUint(options_.getenv("MEM_LIMIT"));
  if (!limit) {
    log.Warnf("MEM_LIMIT is not valid");
    return;
  }
  // Unsigned arithmetic: the product wraps as the system computes it.
  threshold_ = *pct * *limit / 100;
  // Must come after threshold_ is written: a thread that sees the flag through the acquire load in
  // Enabled also sees the threshold.
  enable_.store(true, std::memory_order_release);
  log.Infof("memory threshold is %d", threshold_);
  Arm();
}

void MemMonitor::Arm() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // The weak pointer keeps a pending timer from prolonging the monitor's life. Once locked, the
  // strong one holds the monitor until the sample and the next Arm are done.
  sampler_ = timers_.After(options_.period, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->Sample();
      self->Arm();  // the next period starts at the end of this sample
    }
  });
}

// Leaves used_ unchanged on any failure, so admission goes on with the last known amount plus
// later reservations.
void MemMonitor::Sample() {
  std::string path = options_.procRoot + "/" + std::to_string(options_.pid) + "/statm";
  auto fail = [&](const taskweave::Error& err) {
    logger::GetLogger().Errorf(
        "memory monitor get rss failed, curPid=%d, pageSize=%d, rss=%d, err:%s",
        static_cast<int>(options_.pid), options_.pageSize, Used(), err);
  };
  auto text = crypto::ReadFile(path);
  if (!text) {
    fail(text.error());
    return;
  }
  // The fields are separated by single blanks; the second is the resident pages.
  std::string_view rest(*text);
  std::size_t first = rest.find(' ');
  if (first == std::string_view::npos) {
    fail(taskweave::Error("invalid statm fields"));
    return;
  }
  rest.remove_prefix(first + 1);
  std::string_view field = rest.substr(0, rest.find(' '));
  // Needed when the second field is also the last one and the line break is still attached to it.
  if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
  auto pages = ParseUint(field);
  if (!pages) {
    fail(taskweave::Error("strconv.ParseUint: parsing \"" + std::string(field) +
                          "\": invalid syntax"));
    return;
  }
  used_.store(*pages * options_.pageSize, std::memory_order_release);
}

bool MemMonitor::Allow(std::uint64_t want) {
  if (!Enabled()) return true;
  std::uint64_t cur = used_.load(std::memory_order_acquire);
  for (;;) {
    // Compared without the sum, which could wrap around and admit a huge reservation.
    if (cur > threshold_ || want > threshold_ - cur) {
      logger::GetLogger().Errorf("memory threshold triggered, current=%d want=%d threshold=%d", cur,
                                 want, threshold_);
      return false;
    }
    // On failure cur is reloaded with the present value, so the loop repeats the threshold test
    // before trying again.
    if (used_.compare_exchange_weak(cur, cur + want, std::memory_order_acq_rel)) return true;
  }
}

void MemMonitor::Stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  auto sampler = sampler_;
  lock.unlock();
  (void)sampler.StopSync();
  logger::GetLogger().Infof("memory monitor stopped");
}

namespace {

// Get runs the builder when the context has no monitor yet, so a call of Allow is enough to start
// the guard without InitMemMonitor.
MemMonitor& ContextMonitor(common::BusContext& ctx) {
  return ctx.memMonitor.Get([&] {
    MemMonitor::Options o;
    o.timers = &ctx.Timers();
    o.period = ctx.GetSettings().memSamplePeriod;
    auto m = std::make_shared<MemMonitor>(std::move(o));
    m->Init();
    return m;
  });
}

}  // namespace

Status InitMemMonitor(common::BusContext& ctx) {
  (void)ContextMonitor(ctx);
  return Ok();
}

bool Allow(std::uint64_t want, common::BusContext& ctx) { return ContextMonitor(ctx).Allow(want); }

}  // namespace taskweave::functionbus::monitor
