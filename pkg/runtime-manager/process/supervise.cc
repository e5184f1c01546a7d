// Supervision of running runtimes, the kill, and the stop.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/common/logger/logwrap/logwrap.h"
#include "pkg/runtime-manager/metrics/metrics.h"
#include "pkg/runtime-manager/portmanager/portmanager.h"
#include "pkg/runtime-manager/process/command.h"
#include "pkg/runtime-manager/process/manager.h"
#include "pkg/runtime-manager/process/request_body.h"
#include "pkg/runtime-manager/process/runtime_state.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;
namespace logwrap = common::logger::logwrap;
namespace tcpmsg = common::tcpmsg;
namespace childproc = common::childproc;

// The stop and the supervision call this with the runtime's mu held, so that the child cannot be
// replaced meanwhile. A start calls it without the lock, on a child that no other thread can reach
// yet.
void Manager::KillProcess(const childproc::Child& child, const std::string& runtimeID) const {
  Status st;
  if (BareMetal() || child.Pgid() == 0) {
    // No group of its own (credentials off) or bare metal: the process alone, via its pidfd.
    st = child.Signal(SIGKILL);
  } else if (!child.Exit()->Done()) {
    st = child.SignalGroup(SIGKILL);
  } else if (::kill(-child.Pgid(), SIGKILL) != 0) {
    // The leader is gone; what it left in its group is killed too.
    st = Fail(std::string(std::strerror(errno)));
  }
  // A failure is only logged, since no caller can do more about it. If the leader has ended and
  // its group is empty, kill reports ESRCH and the warning appears as well.
  if (!st) {
    logger::GetLogger().Warnf("failed to kill process group, pid: %d, runtimeID: %s, err: %s",
                              child.Pid(), runtimeID, st.error().Text());
  }
}

void Manager::SpawnSupervision(std::shared_ptr<Runtime> runtime,
                               std::shared_ptr<const Start> start) {
  std::lock_guard lock(supMu_);
  // Join the supervisions that have ended.
  for (auto it = supervisions_.begin(); it != supervisions_.end();) {
    // Erasing destroys the jthread and thereby joins it. The flag is set after InspectProcess has
    // returned, so the join is brief and supMu_ is not held for a runtime that is still alive.
    if (it->done->load()) {
      it = supervisions_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  supervisions_.push_back(Supervision{
      std::jthread([this, runtime = std::move(runtime), start = std::move(start), done] {
        InspectProcess(runtime, start);
        done->store(true);
      }),
      done});
}

// Runs on the supervision's thread, one pass of the loop per process. It ends after the first exit
// of a runtime with an instance, at a stop, or when a restart fails.
void Manager::InspectProcess(std::shared_ptr<Runtime> rt, std::shared_ptr<const Start> start) {
  const runtime::StartRequest& r = start->request;
  const std::string& id = r.RuntimeID;
  auto* metrics = metrics::GlobalMetrics();
  for (;;) {
    pid_t pid = 0;
    std::shared_ptr<const childproc::ExitRecord> exit;
    {
      // The exit record is copied so that the wait can happen without mu. A stop needs mu to kill
      // the process, so waiting under it would block both.
      std::lock_guard lock(rt->mu);
      pid = rt->child->Pid();
      exit = rt->child->Exit();
    }
    common::concurrency::StopSignal collectorsStop;
    if (metrics != nullptr) {
      metrics->CreateInstanceMetricsCollector(r.URN, r.LogicInstanceID, pid, r.CPU, r.Mem,
                                              &collectorsStop, id);
    }
    const childproc::ExitStatus status = exit->Wait();
    // No collector polls the ended pid, which the kernel may hand out again.
    collectorsStop.Stop();
    if (metrics != nullptr) metrics->DeleteInstanceMetricsCollector(r.URN, r.LogicInstanceID, id);
    {
      std::lock_guard lock(rt->mu);
      // The main process has ended, but children it left in its group may still run; they are
      // killed before a restart.
      KillProcess(*rt->child, id);
    }

    if (!r.LogicInstanceID.empty()) return;
    if (rt->stop.WaitFor(options_.restartPause)) return;
    // Held from the check of stopped until the new child is installed. A stop that arrives during
    // the restart waits here and then finds the new process to kill; releasing mu in between would
    // let a process start after its stop.
    std::lock_guard lock(rt->mu);
    if (rt->stopped) return;
    logwrap::Store(id);
    logwrap::Print(id, "ERROR", "runtime process status: %s, exit code: %v with runtimeID: %v",
                   status.String(), status.code, id);
    // Reuses the ports, arguments, environment and TLS document of the first start, which is why
    // that document is kept for runtimes without an instance.
    auto again = StartSpecRuntimeProcess(*start);
    if (!again) {
      logwrap::Print(id, "ERROR", "failed to restart runtime[%s], error: %s", id,
                     again.error().Text());
      // One failed restart ends the supervision; retryTimes applies to the first start only. The
      // entry stays in wrapperProcess_ until a stop takes it.
      return;
    }
    const pid_t newPid = again->Pid();
    rt->child = std::move(*again);
    (void)portmanager::SetProcess(
        start->rpcPort, std::make_shared<portmanager::ProcessRef>(
                            portmanager::ProcessRef{newPid, std::shared_ptr<const void>(rt)}));
  }
}

void Manager::StopSpecRuntimeProcess(const std::string& runtimeID) {
  const auto& log = logger::GetLogger();
  auto found = wrapperProcess_.Take(runtimeID);
  if (!found) {
    log.Debugf("runtime %s does not exist at current runtime manager", runtimeID);
    return;
  }
  const std::shared_ptr<Runtime>& rt = *found;
  if (!rt) {
    log.Infof("process of %s is nil", runtimeID);
    return;
  }
  std::shared_ptr<const childproc::ExitRecord> exit;
  pid_t pid = 0;
  {
    std::lock_guard lock(rt->mu);
    // The flag is what a restart checks under mu, while the signal cuts its pause short. The
    // signal alone would not do, as it may come just after the pause has run out.
    rt->stopped = true;
    rt->stop.Stop();
    if (rt->start) {
      // The order is mu, then tlsMu, as in a restart, where StartSpecRuntimeProcess locks tlsMu
      // under mu. Reversing it in one place could deadlock.
      std::lock_guard tlsLock(rt->start->tlsMu);
      rt->start->tls.reset();
    }
    if (!rt->child) {
      log.Infof("process of %s is nil", runtimeID);
      return;
    }
    pid = rt->child->Pid();
    exit = rt->child->Exit();
    KillProcess(*rt->child, runtimeID);
  }
  // The wait runs without mu, so the supervision can take it once the process ends. StopRuntime
  // clears the port manager's entry only after this returns.
  log.Debugf("send kill signal to %s whose pid=%d success, wait process exit", runtimeID, pid);
  (void)exit->Wait();
  log.Debugf("%s whose pid=%d exits successfully", runtimeID, pid);
}

void Manager::StopRuntime(const std::string& runtimeID, const std::string& jobID) {
  StopSpecRuntimeProcess(runtimeID);
  // The binding is removed only if it still names this runtime: if the instance already points to
  // rt-2, stopping rt-1 leaves it alone.
  if (auto instanceID = runtime2Ins_.Take(runtimeID); instanceID && !instanceID->empty()) {
    (void)ins2Runtime_.EraseIfEqual(*instanceID, runtimeID);
  }
  logwrap::Remove(runtimeID);
  portmanager::ClearSpecRuntimeInfo(runtimeID);
  runtime::StartRequest key;
  key.RuntimeID = runtimeID;
  key.JobID = jobID;
  if (auto fl = logs_.GetPosixLogger(key, false)) logs_.ClearLog(runtimeID, jobID);
}

// Fails only for a body that cannot be decoded or has no runtime ID. Stopping an unknown or
// already stopped runtime succeeds, so a stop may be repeated.
tcpmsg::ResponseMessage Manager::StopProcessByRuntimeID(const tcpmsg::Message& message) {
  auto body = CheckMsg(message.Body);
  if (!body) return {body.error(), kCodeFailure, {}};
  StopRuntime(body->RuntimeID, body->JobID);
  return {std::nullopt, kCodeSuccess, {}};
}

}  // namespace taskweave::runtime_manager::process
