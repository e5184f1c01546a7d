/*
 * Runs a local platform with a pool of worker pods and records when each pod is seen, taken from
 * the pool and ready. The constructor brings the platform up through local.sh, reads its
 * addresses, writes the function's code and only then starts the thread that runs Watch. Watch
 * polls the pod list and updates the shared records under mu_; the accessors return copies taken
 * under the same lock. Two free functions read times and matching lines out of logs.
 */
#include "bench/support/pool.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace taskweave::bench {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using taskweave::test::support::process::Line;
using taskweave::test::support::process::Shell;

namespace {

uint16_t PortOf(const std::string& url) {
  const auto at = url.rfind(':');
  if (at == std::string::npos) return 0;
  try {
    return static_cast<uint16_t>(std::stoi(url.substr(at + 1)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

PoolPlatform::PoolPlatform(int poolSize, const std::string& logLevel, const std::string& binDir,
                           const std::string& sourceDir)
    : poolSize_(poolSize) {
  // With the process id, the serial keeps apart the directories of several platforms in one
  // process and of several processes.
  static int serial = 0;
  dir_ = fs::path("/tmp") /
         ("twpoolbench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::remove_all(dir_);
  // Ends in a space, so that it can be put straight before a command as its variable assignments.
  env_ = "TW_BIN='" + binDir + "' NO_INVOKE_LIMITS=1 LOG_LEVEL=" + logLevel +
         " POOL_SIZE=" + std::to_string(poolSize) + " ";
  localSh_ = sourceDir + "/scripts/local.sh";
  const auto up = Shell(env_ + localSh_ + " up " + dir_.string());
  if (up.status != 0) {
    error_ = "local.sh up failed:\n" + up.output;
    return;
  }
  // Set before the addresses are checked, so that the destructor still takes the platform down
  // when they are missing.
  started_ = true;
  frontend_ = PortOf(Line(up.output, "frontend"));
  std::ifstream envFile(dir_ / "local.env");
  const std::string localEnv((std::istreambuf_iterator<char>(envFile)), {});
  kube_ = PortOf(Line(localEnv, "kube"));
  if (frontend_ == 0 || kube_ == 0) {
    error_ = "no frontend or kube address in:\n" + up.output + localEnv;
    return;
  }
  const fs::path code = dir_ / "code" / "echo";
  fs::create_directories(code);
  // The script records its process id in a file named after it, then execs the runtime. As exec
  // keeps the process id, the file names the running runtime.
  std::ofstream(code / "bootstrap")
      << "#!/bin/sh\necho $$ > \"" << (dir_ / "pids").string() << "/$$\"\nexec \""
      << (dir_ / "bin" / "twruntime").string() << "\" --handler=echo \"$@\"\n";
  fs::permissions(code, fs::perms(0755));
  fs::permissions(code / "bootstrap", fs::perms(0755));
  watch_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

// The watcher stops first, so it doesn't poll a platform that is being taken down. After an error
// the directory is kept for inspection, also when only AddFunction failed.
PoolPlatform::~PoolPlatform() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
  if (started_) (void)Shell(env_ + localSh_ + " down " + dir_.string());
  if (error_.empty()) fs::remove_all(dir_);
}

bool PoolPlatform::AddFunction(const std::string& name) {
  const auto put = Shell(env_ + localSh_ + " function " + name + " " +
                         (dir_ / "code" / "echo").string() + " " + dir_.string());
  if (put.status == 0) return true;
  error_ = "local.sh function failed:\n" + put.output;
  return false;
}

std::string PoolPlatform::Target(const std::string& name) {
  return "/serverless/v1/functions/zd:cn:vqk:0:function:" + name + ":$latest/invocations";
}

// Lists the worker pods every 2 ms; a state's time is the first poll that saw it.
void PoolPlatform::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto r = http::Fetch(kube_, "GET", "/api/v1/pods", "");
    const auto now = Clock::now();
    if (r && r->status == 200) {
      // Parsing without exceptions turns a malformed body into a value that is no object, so that
      // poll is skipped and the records stay as they were.
      const auto list = nlohmann::json::parse(r->body, nullptr, false);
      if (list.is_object() && list.contains("items") && list["items"].is_array()) {
        std::lock_guard lock(mu_);
        // Built afresh from each list, so a deleted pod drops out of pods_; its entries in taken_
        // and ready_ remain.
        std::map<std::string, PoolPod> next;
        for (const auto& pod : list["items"]) {
          const auto meta = pod.value("metadata", nlohmann::json::object());
          const auto labels = meta.value("labels", nlohmann::json::object());
          if (!labels.contains("isPoolPod")) continue;
          const std::string name = meta.value("name", "");
          PoolPod p;
          // Carrying the old record over preserves the first times; only the state fields below
          // are refreshed.
          if (auto it = pods_.find(name); it != pods_.end())
            p = it->second;
          else
            p.seen = now;
          p.pool = labels.value("isPoolPod", "") == "true";
          p.function = labels.value("functionName", "");
          p.ready = false;
          for (const auto& c : pod.value("status", nlohmann::json::object())
                                   .value("conditions", nlohmann::json::array()))
            if (c.value("type", "") == "Ready" && c.value("status", "") == "True") p.ready = true;
          // A default time_point means not taken yet, so each record enters taken_ once. A pod in
          // the pool at 0 ms and out of it at 40 ms gets taken = 40 ms. The copy holds readyAt
          // only if an earlier poll set it.
          if (!p.pool && p.taken == Clock::time_point{}) {
            p.taken = now;
            taken_.push_back(p);
          }
          // Set once: a pod that loses readiness and regains it keeps its first time.
          if (p.ready && p.readyAt == Clock::time_point{}) {
            p.readyAt = now;
            ready_.push_back(p);
          }
          next.emplace(name, std::move(p));
        }
        pods_ = std::move(next);
        watched_ = true;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::map<std::string, PoolPod> PoolPlatform::Pods() const {
  std::lock_guard lock(mu_);
  return pods_;
}

std::vector<PoolPod> PoolPlatform::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::vector<PoolPod> PoolPlatform::BecameReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

int PoolPlatform::ReadyPoolPods() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, p] : pods_) n += p.pool && p.ready;
  return n;
}

bool PoolPlatform::AwaitFull(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // The pool is checked before the clock, so a full pool gives true even with a limit of zero.
  while (ReadyPoolPods() < poolSize_) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool PoolPlatform::DeletePod(const std::string& name) const {
  auto r = http::Fetch(kube_, "DELETE", "/api/v1/namespaces/default/pods/" + name, "");
  return r && r->status < 300;
}

// Reads the first time stamp in the line as local time and returns microseconds since the epoch,
// or -1 without one. A fraction of .250 adds 250000.
double LogLineTimeUs(const std::string& line) {
  static const std::regex stamp(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Lets mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) * 1e6 + std::stod(m[7]) * 1e3;
}

// Accepts one file or a directory tree. Lines keep their order within a file, but files come in
// the iterator's unspecified order, so sort by time if that matters. A missing path gives an empty
// list.
std::vector<std::string> GrepLines(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  auto scan = [&](const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) out.push_back(line);
  };
  std::error_code ec;
  if (fs::is_regular_file(dir, ec)) {
    scan(dir);
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() != ".gz") scan(it->path());
  return out;
}

}  // namespace taskweave::bench
