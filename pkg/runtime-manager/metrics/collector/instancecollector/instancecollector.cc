/*
 * Measures the CPU and memory use of one process from its stat and status files under the proc
 * root. The two factory functions wrap the reading and parsing in a windowed and a plain
 * measurement, start the collector and return it already polling. CPU use is the growth in ticks
 * between two stat texts, while memory use comes from a single status text. A failed read is
 * logged and makes that poll's usage 0.
 */
#include "pkg/runtime-manager/metrics/collector/instancecollector/instancecollector.h"

#include <charconv>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::metrics::collector::instancecollector {

namespace logger = common::logger;

namespace {

constexpr int kStatColumns = 52;

// Accepts a decimal number only if it fills the whole text; blanks, a leading plus sign or
// overflow make it fail. A failed call may still have changed out, as "12x" leaves 12 there, so
// callers must test the result first.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Returns an empty text when the read fails, which the CPU measurement takes as its sign to give
// up on this poll.
std::string ReadStat(const std::string& path) {
  auto text = utils::ReadStringValueFromFile(path);
  if (!text) {
    logger::GetLogger().Errorf("failed to get process cpu stat from %s error %s", path,
                               text.error().Text());
    return {};
  }
  return *text;
}

// Needed before ParseInt, which rejects surrounding blanks. An all-blank text becomes empty and is
// rejected there as well.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Adds up user and system time, both of the process itself and of the children it has waited for,
// in clock ticks. For ticks 1, 2, 3 and 4 the result is 10.
int64_t StatTicks(const std::string& stat) {
  // pid (comm) state ppid ...: the name may hold blanks and ")", so count after the last one.
  const auto close = stat.rfind(')');
  std::vector<std::string_view> fields;
  if (close != std::string::npos) {
    std::string_view rest = std::string_view(stat).substr(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      std::size_t j = i;
      while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
      if (j > i) fields.push_back(rest.substr(i, j - i));
      i = j;
    }
  }
  // Two fields (pid and name) precede the rest.
  if (close == std::string::npos || static_cast<int>(fields.size()) + 2 != kStatColumns) {
    logger::GetLogger().Errorf("process cpu stat %s format error expect column %d", stat,
                               kStatColumns);
    return 0;
  }
  int64_t sum = 0;
  // Fields 14 to 17 (from 1) are the 12th to 15th after the name.
  for (int k = 14; k <= 17; ++k) {
    int64_t v = 0;
    // Entry 0 is field 3, the state, so field k sits at k - 3 and field 14 at index 11.
    if (!ParseInt(fields[static_cast<std::size_t>(k - 3)], v)) {
      logger::GetLogger().Errorf("failed to get utime from %s", stat);
      return 0;
    }
    sum += v;
  }
  return sum;
}

int64_t CPUUsage(const std::string& first, const std::string& second) {
  // The factor fits ticks of 10 ms and the 100 ms window set in NewCPUCollector. One full core
  // gives 10 ticks, and 10 * 100 = 1000 thousandths of a core. A change of the window needs a
  // change here.
  return (StatTicks(second) - StatTicks(first)) * 100;
}

int64_t MemoryUsage(const std::string& status) {
  constexpr std::string_view kKey = "VmRSS:";
  auto at = status.find(kKey);
  if (at == std::string::npos) {
    logger::GetLogger().Errorf("failed to extract %s from process status %s", kKey, status);
    return 0;
  }
  auto start = at + kKey.size();
  // The search starts behind the key, so the first unit after it ends the number. If there is
  // none, the rest of the text is taken and parses only if it is a bare number.
  auto end = status.find("kB", start);
  std::string number = Trim(std::string_view(status).substr(
      start, end == std::string::npos ? std::string::npos : end - start));
  int64_t kb = 0;
  if (!ParseInt(number, kb)) {
    logger::GetLogger().Errorf("failed to convert memory size from %s to int64", number);
    return 0;
  }
  // Turns kB into MB and rounds down: 204800 becomes 200, and 1023 becomes 0.
  return kb / 1024;
}

std::shared_ptr<GenericCollector> NewCPUCollector(pid_t pid, int64_t cpuSize,
                                                  const common::concurrency::StopSignal* stop,
                                                  common::concurrency::TimerService& timer,
                                                  const FsRoots& roots) {
  const std::string path = roots.proc + "/" + std::to_string(pid) + "/stat";
  // The 400 ms wait starts after the 100 ms window has closed, so a full cycle takes about 500 ms,
  // like the memory collector's.
  auto c = PrepareGenericCollector(
      common::gofmt::Sprintf("process %d cpu collector", pid), kCPU, std::chrono::milliseconds(400),
      [cpuSize] { return cpuSize; },
      Measurement::Windowed(
          std::chrono::milliseconds(100), [path] { return ReadStat(path); },
          [path](const std::string& first) {
            // A failed read (logged) makes the poll's usage 0.
            if (first.empty()) return int64_t{0};
            // The path is captured by value because this step runs long after NewCPUCollector has
            // returned.
            std::string second = ReadStat(path);
            if (second.empty()) return int64_t{0};
            return CPUUsage(first, second);
          }));
  // Polling can start only now that a shared_ptr owns the collector. With a null stop it does not
  // start, and the usage stays 0.
  c->Run(stop, timer);
  return c;
}

std::shared_ptr<GenericCollector> NewMemoryCollector(pid_t pid, int64_t memorySize,
                                                     const common::concurrency::StopSignal* stop,
                                                     common::concurrency::TimerService& timer,
                                                     const FsRoots& roots) {
  const std::string path = roots.proc + "/" + std::to_string(pid) + "/status";
  auto c = PrepareGenericCollector(
      common::gofmt::Sprintf("process %d memory collector", pid), kMemory,
      std::chrono::milliseconds(500), [memorySize] { return memorySize; },
      Measurement::Plain([path] {
        auto text = utils::ReadStringValueFromFile(path);
        if (!text) {
          logger::GetLogger().Errorf("failed to get process status from %s error %s", path,
                                     text.error().Text());
          return int64_t{0};
        }
        return MemoryUsage(*text);
      }));
  c->Run(stop, timer);
  return c;
}

}  // namespace taskweave::runtime_manager::metrics::collector::instancecollector
