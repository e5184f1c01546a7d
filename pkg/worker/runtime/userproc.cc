#include "pkg/worker/runtime/userproc.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker::runtime {
namespace {

namespace cp = common::childproc;

struct Table {
  std::mutex mu;
  std::vector<std::shared_ptr<cp::Child>> started;
};

Table& Processes() {
  static Table* t = new Table();  // lives as long as the process
  return *t;
}

// The exit records whose WatchExit callback has not returned yet.
struct Watchers {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::shared_ptr<const cp::ExitRecord>> pending;
};

Watchers& ExitWatchers() {
  static Watchers* w = new Watchers();  // lives as long as the process
  return *w;
}

// The exit watchers and output pumps: each blocks for as long as its process runs, so they get
// threads that come and go with them (the executor joins those that end), on full-size stacks
// since a watcher's callback runs the worker's own stop.
common::concurrency::ElasticExecutor& Tasks() {
  static auto* e = new common::concurrency::ElasticExecutor(
      {.stackSize = 8 << 20, .keepAlive = std::chrono::seconds(5), .shards = 1});
  return *e;  // lives as long as the process
}

void Run(std::function<void()> task) {
  if (!Tasks().Submit(std::move(task))) {
    common::logger::GetLogger().Errorf("no thread could be started for a user process");
  }
}

// Waits, at most until deadline, until no callback of an ended process is still pending.
void AwaitEndedWatchers(std::chrono::steady_clock::time_point deadline) {
  Watchers& w = ExitWatchers();
  std::unique_lock lock(w.mu);
  (void)w.done.wait_until(lock, deadline, [&w] {
    return std::none_of(w.pending.begin(), w.pending.end(),
                        [](const auto& e) { return e->Done(); });
  });
}

}  // namespace

cp::SpawnOptions BuildRunCmd(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  cp::SpawnOptions o;
  o.path = args.empty() ? std::string() : args.front();
  o.argv = args;
  o.env.reserve(env.size());
  for (const auto& e : env) {
    if (e.size() > 4 && e.compare(0, 5, "func-") == 0) {
      o.env.push_back(e.substr(5));
    } else {
      o.env.push_back(e);
    }
  }
  o.stdoutMode = cp::Stdio::kInherit;
  o.stderrMode = cp::Stdio::kInherit;
  return o;
}

std::optional<cp::Credential> UserCredential(const config::Configuration& conf, uid_t euid) {
  if (euid != 0) return std::nullopt;
  const auto& user = conf.Runtime.FuncMountConfig.MountUser;
  cp::Credential c;
  if (user.UserID > 0) {
    c.uid = static_cast<std::uint32_t>(user.UserID);
    c.gid = static_cast<std::uint32_t>(user.GroupID);
  } else {
    c.uid = kRuntimeUserID;
    c.gid = kRuntimeGroupID;
  }
  c.groups = {1002, 1003};
  return c;
}

void RunAs(cp::SpawnOptions& cmd, std::uint32_t uid, std::uint32_t gid) {
  cmd.credential = cp::Credential{uid, gid, {1002, 1003}};
  cmd.newProcessGroup = true;
  cmd.noNewPrivileges = true;
}

Result<std::shared_ptr<cp::Child>> StartUserProcess(const cp::SpawnOptions& cmd) {
  cp::SpawnOptions o = cmd;
  o.newProcessGroup = true;
  auto child = cp::Spawn(o);
  if (!child) return Fail(child.error());
  auto shared = std::make_shared<cp::Child>(std::move(*child));
  Table& t = Processes();
  std::lock_guard lock(t.mu);
  std::erase_if(t.started, [](const auto& c) { return c->Exit()->Done(); });
  t.started.push_back(shared);
  return shared;
}

void WatchExit(std::shared_ptr<const cp::ExitRecord> exit,
               std::function<void(const cp::ExitStatus&)> onEnd) {
  Watchers& w = ExitWatchers();
  {
    std::lock_guard lock(w.mu);
    w.pending.push_back(exit);
  }
  Run([exit = std::move(exit), onEnd = std::move(onEnd)] {
    onEnd(exit->Wait());
    Watchers& w = ExitWatchers();
    {
      std::lock_guard lock(w.mu);
      auto it = std::find(w.pending.begin(), w.pending.end(), exit);
      if (it != w.pending.end()) w.pending.erase(it);
    }
    w.done.notify_all();
  });
}

void StopUserProcesses(std::chrono::milliseconds grace, std::chrono::milliseconds watchers) {
  std::vector<std::shared_ptr<cp::Child>> running;
  {
    Table& t = Processes();
    std::lock_guard lock(t.mu);
    running.swap(t.started);
  }
  // SignalGroup reaches a group only while its leader is uncollected.
  for (const auto& c : running) (void)c->SignalGroup(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& c : running) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->Exit()->WaitFor(left)) break;
  }
  for (const auto& c : running) (void)c->SignalGroup(SIGKILL);
  for (const auto& c : running) (void)c->Exit()->WaitFor(std::chrono::seconds(1));
  // The end of a process is reported by its watcher: the caller (the worker's exit) must not
  // outrun that report.
  AwaitEndedWatchers(std::chrono::steady_clock::now() + watchers);
}

void PumpOutput(cp::UniqueFd out, cp::UniqueFd err, std::function<void(std::string_view)> sink) {
  // The task must be copyable: it shares the pipes it reads.
  auto pipes =
      std::make_shared<std::pair<cp::UniqueFd, cp::UniqueFd>>(std::move(out), std::move(err));
  Run([pipes, sink = std::move(sink)] {
    auto& [out, err] = *pipes;
    pollfd fds[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};
    int open = (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0);
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) {
          sink(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          p.fd = -1;
          --open;
        }
      }
    }
  });
}

}  // namespace taskweave::worker::runtime
