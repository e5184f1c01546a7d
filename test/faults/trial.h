// The pieces shared by the fault trials of the platform on one machine: a steady load of
// synchronous invocations on one function (threads that each send one call per slot, paced to
// a total rate, over kept-alive connections), the record of every call, how a call is judged
// (succeeded, hung, a clear failure), and small readers of /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/http/client.h"
#include "test/support/process/process.h"
#include "test/support/wait/scale.h"

namespace faults {

using Clock = std::chrono::steady_clock;

inline std::string Quote(const std::string& s) {
  return taskweave::test::support::process::ShellQuote(s);
}
inline std::string ReadAll(const std::filesystem::path& p) {
  return taskweave::test::support::process::ReadFile(p);
}

// NUL-separated fields of a /proc file.
inline std::vector<std::string> ProcFields(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string all = ReadAll(p);
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

inline bool Alive(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// TCP ports listening (IPv4 or IPv6) in [first, first + count), each with its socket's inode.
inline std::map<int, std::set<std::string>> ListeningSockets(int first, int count) {
  std::map<int, std::set<std::string>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadAll(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;
      const int port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (port >= first && port < first + count) out[port].insert(inode);
    }
  }
  return out;
}

inline std::set<int> ListeningPorts(int first, int count) {
  std::set<int> out;
  for (const auto& [port, inodes] : ListeningSockets(first, count)) out.insert(port);
  return out;
}

// The text of a failure without its ids, so that failures of one kind count together.
inline std::string Kind(const std::string& text) {
  static const std::regex kId(R"([0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}|\b[0-9a-f]{8}\b)");
  return std::regex_replace(text, kId, "ID").substr(0, 110);
}

// One call of the load, its times in seconds from the trial's start.
struct Call {
  double start = 0;
  double end = 0;
  int status = 0;     // 0: no HTTP answer
  std::string error;  // the client's error when there was no answer
  std::string body;
};

// What the load sends, where, and how often.
struct LoadSpec {
  uint16_t port = 0;
  std::string target;  // the invocation's path
  std::string body;
  int threads = 6;
  int callsPerSecond = 300;  // over all threads
  // A call without an answer this long after it was sent hangs (the client gives up); longer
  // for the slow sanitizer builds.
  std::chrono::milliseconds callBound{
      taskweave::test::support::Scaled(std::chrono::milliseconds(8000))};
};

inline bool Succeeded(const Call& c, const std::string& body) {
  return c.status == 200 && c.body == body;
}
inline bool Hung(const Call& c, std::chrono::milliseconds bound) {
  return c.end - c.start >= std::chrono::duration<double>(bound).count() - 0.05 ||
         c.error.find("time-out") != std::string::npos;
}
// A failure a caller can act on: a failure status whose body carries a code, or (once the
// frontend is gone) a refused or closed connection.
inline bool ClearFailure(const Call& c, bool frontendGone, std::chrono::milliseconds bound) {
  static const std::regex kCode(R"("code"\s*:\s*[0-9]+)");
  if (c.status >= 400) return std::regex_search(c.body, kCode);
  if (c.status == 0) return frontendGone && !Hung(c, bound);
  return false;
}

class Load {
 public:
  Load(LoadSpec spec, Clock::time_point epoch) : spec_(std::move(spec)), epoch_(epoch) {}
  ~Load() { Stop(); }

  void Start() {
    for (int i = 0; i < spec_.threads; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - epoch_).count(); }

  void Run(int index) {
    namespace http = taskweave::test::support::http;
    const auto interval =
        std::chrono::microseconds(1'000'000 * spec_.threads / spec_.callsPerSecond);
    auto next = Clock::now() + interval * index / spec_.threads;
    std::unique_ptr<http::Client> client;
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += interval;
      Call c;
      c.start = Now();
      if (!client) {
        auto dialed = http::Client::Dial(spec_.port, nullptr, spec_.callBound);
        if (dialed) client = std::move(*dialed);
        if (!dialed) c.error = dialed.error().Text();
      }
      if (client) {
        auto reply = client->Do("POST", spec_.target, spec_.body);
        if (reply) {
          c.status = reply->status;
          c.body = reply->body;
          const auto connection = reply->Header("Connection");
          if (connection && *connection == "close") client.reset();
        } else {
          c.error = reply.error().Text();
          client.reset();
        }
      }
      c.end = Now();
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
  }

  const LoadSpec spec_;
  const Clock::time_point epoch_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace faults
