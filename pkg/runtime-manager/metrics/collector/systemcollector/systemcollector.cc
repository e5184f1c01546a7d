/*
 * Turns cgroup files, the instance table and the environment into pod-level collectors. Each
 * factory builds a collector from a limit callback and a measurement, starts it with Run on the
 * given timer and returns it already running. CPU from the cgroup needs two counter readings a
 * window apart, while the other measurements are a single call. File and parse failures are logged
 * and become 0, so a poll yields a number even when a source is missing. The accelerator count
 * passes through a shared atomic, which NPUExists must fill before NewNPUCollector reads it.
 */
#include "pkg/runtime-manager/metrics/collector/systemcollector/systemcollector.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "pkg/common/logger/log.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::metrics::collector::systemcollector {

namespace logger = common::logger;

namespace {

constexpr int64_t kWindowNs = 100000000;  // the 100 ms window in nanoseconds
// Written by NPUExists and read by NewNPUCollector; it stays 0 until the former has run.
std::atomic<int64_t> npuCount{0};

// Strips newlines from both ends and nothing else, because ParseInt rejects any leftover
// character; blanks stay and make the parse fail. A text of newlines alone becomes empty.
std::string TrimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && s[b] == '\n') ++b;
  return s.substr(b);
}

// Go's strconv.ParseInt error text.
bool ParseInt(const std::string& s, int64_t& out, std::string& err) {
  // from_chars skips no leading blanks and accepts "-" but not "+". It leaves `out` untouched on
  // failure, so callers initialise it.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The check for unread characters comes before the range check, so an overlong number followed
  // by a letter is reported as invalid syntax, not as out of range.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    err = "strconv.ParseInt: parsing \"" + s + "\": invalid syntax";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    err = "strconv.ParseInt: parsing \"" + s + "\": value out of range";
    return false;
  }
  return true;
}

std::string CpuFile(const FsRoots& r, const char* name) { return r.cgroup + "/cpu/" + name; }

}  // namespace

// The pod's CPU limit in millicores, or 0 when a file can't be read or parsed. NewCPUCollector
// treats any result of 0 or less as having no usable limit.
int64_t CPULimit(const FsRoots& roots) {
  auto period = utils::ReadStringValueFromFile(CpuFile(roots, "cpu.cfs_period_us"));
  if (!period) {
    logger::GetLogger().Errorf("failed to get cpu period data error %s", period.error().Text());
    return 0;
  }
  auto quota = utils::ReadStringValueFromFile(CpuFile(roots, "cpu.cfs_quota_us"));
  if (!quota) {
    logger::GetLogger().Errorf("failed to get cpu quota data error %s", quota.error().Text());
    return 0;
  }
  const std::string p = TrimNewlines(*period), q = TrimNewlines(*quota);
  int64_t pv = 0, qv = 0;
  std::string err;
  // A period below 1 is refused because it is the divisor of the result.
  if (!ParseInt(p, pv, err) || pv < 1) {
    logger::GetLogger().Errorf("failed to convert cpu period from string %s error %s", p, err);
    return 0;
  }
  if (!ParseInt(q, qv, err)) {
    logger::GetLogger().Errorf("failed to convert cpu quota from string %s error %s", q, err);
    return 0;
  }
  // Multiplying before dividing keeps fractions of a core: quota 50000 over period 100000 gives
  // 500, where dividing first would give 0. A quota of -1, which cgroup v1 uses for no limit,
  // gives -1000 / 100000 = 0.
  return qv * 1000 / pv;
}

// The counter is in nanoseconds, and one millicore over the window is 100000 ns. Readings 20000000
// ns apart therefore give 200 millicores, and a fully used core gives 1000. The limit has to be
// positive for the clamp to make sense, which NewCPUCollector checks before calling.
int64_t CPUUsageFromReadings(int64_t limit, const std::string& first, const std::string& second) {
  int64_t v1 = 0, v2 = 0;
  std::string err;
  if (!ParseInt(first, v1, err)) {
    logger::GetLogger().Errorf("failed to parse cpu usage from %s error %s", first, err);
    return 0;
  }
  if (!ParseInt(second, v2, err)) {
    logger::GetLogger().Errorf("failed to parse cpu usage from %s error %s", second, err);
    return 0;
  }
  // Full readings: a pod that used its whole limit reports the limit, not a wrapped remainder.
  int64_t usage = (v2 - v1) / (kWindowNs / 1000);
  // A counter that went backwards between the readings counts as no use.
  if (usage < 0) usage = 0;
  if (usage > limit) usage = limit;
  return usage;
}

// Reads one byte count and returns it in whole MiB, rounded down: 536870912 gives 512, and
// anything under 1048576 gives 0. It serves both the limit and the usage file, and a failure also
// gives 0.
int64_t MemoryFile(const std::string& path) {
  auto text = utils::ReadStringValueFromFile(path);
  if (!text) {
    logger::GetLogger().Errorf("failed to get memory limit data error %s", text.error().Text());
    return 0;
  }
  const std::string t = TrimNewlines(*text);
  int64_t v = 0;
  std::string err;
  if (!ParseInt(t, v, err)) {
    logger::GetLogger().Errorf("failed to convert memory limit from string %s error %s", t, err);
    return 0;
  }
  return v / 1048576;
}

// Counts directory entries whose name does not start with a dot. The error_code overloads keep a
// missing directory from throwing: the iterator then equals `end` and the count is 0. An error
// midway ends the loop with what was counted so far.
int64_t GPUCount(const FsRoots& roots) {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it(roots.proc + "/driver/nvidia/gpus", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind('.', 0) != 0) ++n;
  }
  return n;
}

std::shared_ptr<GenericCollector> NewCPUCollector(const StopSignal* stop, TimerService& timer,
                                                  const FsRoots& roots) {
  // Read once and captured by value, so a quota changed later is not seen by this collector.
  const int64_t limit = CPULimit(roots);
  const std::string usageFile = CpuFile(roots, "cpuacct.usage");
  // An empty string stands for "no reading"; the window's closing step turns it into a usage of 0
  // without trying to parse it.
  auto read = [usageFile]() -> std::string {
    auto text = utils::ReadStringValueFromFile(usageFile);
    if (!text) {
      logger::GetLogger().Errorf("failed to convert cpu period from string to int error %s",
                                 text.error().Text());
      return {};
    }
    return TrimNewlines(*text);
  };
  auto c = PrepareGenericCollector(
      "system cpu collector", kCPU, std::chrono::milliseconds(400), [limit] { return limit; },
      Measurement::Windowed(
          std::chrono::milliseconds(100),
          [limit, read]() -> std::string {
            // Without a usable limit the file is not read at all; the closing step below logs the
            // reason.
            if (limit <= 0) return {};
            return read();
          },
          [limit, read](const std::string& first) -> int64_t {
            if (limit <= 0) {
              logger::GetLogger().Errorf("invalid cpu limit %d", limit);
              return 0;
            }
            if (first.empty()) return 0;
            std::string second = read();
            if (second.empty()) return 0;
            return CPUUsageFromReadings(limit, first, second);
          }));
  c->Run(stop, timer);
  return c;
}

std::shared_ptr<GenericCollector> NewMemoryCollector(const StopSignal* stop, TimerService& timer,
                                                     const FsRoots& roots) {
  const std::string limitFile = roots.cgroup + "/memory/memory.limit_in_bytes";
  const std::string usageFile = roots.cgroup + "/memory/memory.usage_in_bytes";
  auto c = PrepareGenericCollector(
      "system memory collector", kMemory, std::chrono::milliseconds(500),
      [limitFile] { return MemoryFile(limitFile); },
      Measurement::Plain([usageFile] { return MemoryFile(usageFile); }));
  c->Run(stop, timer);
  return c;
}

namespace {

// Shared body of the two summing collectors. `type` is both the collector's own type and the key
// looked up in each instance's collectors, so it must match the key under which they were filed.
std::shared_ptr<GenericCollector> NewSumCollector(const char* type, std::chrono::milliseconds poll,
                                                  const StopSignal* stop,
                                                  std::shared_ptr<InstanceCollectorMap> table,
                                                  int64_t limit, TimerService& timer) {
  const std::string name =
      std::string(type) == kCPU ? "system cpu collector" : "system memory collector";
  auto c = PrepareGenericCollector(
      name, type, poll, [limit] { return limit; },
      Measurement::Plain([table, type = std::string(type)] {
        int64_t sum = 0;
        // Shared with other readers; filing or removing an instance takes the same mutex
        // exclusively, so the maps can't change during the walk.
        std::shared_lock lock(table->mu);
        for (const auto& [urn, instances] : table->CollectorMap) {
          for (const auto& [id, entry] : instances) {
            if (auto it = entry.collectors.find(type); it != entry.collectors.end()) {
              // An instance without a collector of this type adds nothing.
              sum += it->second->GetUsage();
            }
          }
        }
        return sum;
      }));
  c->Run(stop, timer);
  return c;
}

}  // namespace

std::shared_ptr<GenericCollector> NewProcCPUCollector(const StopSignal* stop,
                                                      std::shared_ptr<InstanceCollectorMap> table,
                                                      int64_t limit, TimerService& timer) {
  return NewSumCollector(kCPU, std::chrono::milliseconds(400), stop, std::move(table), limit,
                         timer);
}

std::shared_ptr<GenericCollector> NewProcMemoryCollector(
    const StopSignal* stop, std::shared_ptr<InstanceCollectorMap> table, int64_t limit,
    TimerService& timer) {
  return NewSumCollector(kMemory, std::chrono::milliseconds(500), stop, std::move(table), limit,
                         timer);
}

std::shared_ptr<GenericCollector> NewGPUCollector(const StopSignal* stop, TimerService& timer,
                                                  const FsRoots& roots) {
  // Only the number of devices is measured, as the limit; the usage is a constant 0. The closure
  // copies `roots`, since the caller's reference may be gone by the next poll.
  auto c = PrepareGenericCollector(
      "system gpu collector", kGPU, std::chrono::seconds(1), [roots] { return GPUCount(roots); },
      Measurement::Plain([] { return int64_t{0}; }));
  c->Run(stop, timer);
  return c;
}

bool NPUExists() {
  const char* v = std::getenv("KORVEN_VISIBLE_DEVICES");
  int64_t n = 0;
  if (v != nullptr && *v != '\0') {
    n = 1;
    // The number of devices is the number of commas plus one: "0,1" gives 2. An unset or empty
    // variable skips this and stores 0, replacing any earlier count.
    for (const char* p = v; *p != '\0'; ++p) n += *p == ',' ? 1 : 0;
  }
  npuCount.store(n);
  return n > 0;
}

std::shared_ptr<GenericCollector> NewNPUCollector(const StopSignal* stop, TimerService& timer) {
  // Fixed at creation: a later NPUExists call changes the stored count but not this collector's
  // limit.
  const int64_t n = npuCount.load();
  auto c = PrepareGenericCollector(
      "system npu collector", AcceleratorResourceName(), std::chrono::seconds(1), [n] { return n; },
      Measurement::Plain([] { return int64_t{0}; }));
  c->Run(stop, timer);
  return c;
}

std::string AcceleratorResourceName() {
  const char* v = std::getenv("ACCELERATOR_RESOURCE_NAME");
  return v != nullptr && *v != '\0' ? v : "npu";
}

}  // namespace taskweave::runtime_manager::metrics::collector::systemcollector
