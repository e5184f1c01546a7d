// The runtime start: the repeated-start rule, ports, command, attempts, and the hand-over of the
// running process to its supervision.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/runtime-manager/monitoring/monitoring.h"
#include "pkg/runtime-manager/portmanager/portmanager.h"
#include "pkg/runtime-manager/process/manager.h"
#include "pkg/runtime-manager/process/request_body.h"
#include "pkg/runtime-manager/process/runtime_state.h"
#include "pkg/runtime-manager/runtime/buildargs.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;
namespace tcpmsg = common::tcpmsg;
namespace childproc = common::childproc;

namespace {

tcpmsg::ResponseMessage Failure(int code, Error err) { return {std::move(err), code, {}}; }

tcpmsg::ResponseMessage PortsReply(int32_t rpc, int32_t grpc, const std::string& runtimeID) {
  tcpmsg::RuntimeRSP rsp{rpc, grpc, runtimeID};
  return {std::nullopt, kCodeSuccess, {common::jsoncodec::Marshal(rsp)}};
}

// Writes all of data; the error number of the failed write, or 0.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Closes the stream's completion signal on every way out of the start.
struct Completion {
  std::optional<common::concurrency::StopSignal> done;
  ~Completion() {
    if (done) done->Stop();
  }
};

}  // namespace

Result<childproc::Child> Manager::StartSpecRuntimeProcess(const Start& s) {
  const runtime::StartRequest& r = s.request;
  const auto& log = logger::GetLogger();
  log.Infof("scale up a new instance runtimeID: %s, instanceID: %s", r.RuntimeID,
            r.LogicInstanceID);
  auto cmd = BuildCmd(r, s.uid, s.gid, s.args, s.envs, options_.command);
  if (!cmd) return Fail(cmd.error());
  auto child = childproc::Spawn(*cmd);
  if (!child) {
    log.Errorf("failed to start runtime with version: %s, error: %s", r.Version,
               child.error().Text());
    return Fail(child.error());
  }
  // The output goes to the runtime's log file; without one it is read and dropped.
  std::shared_ptr<functionlog::FunctionLogger> fl;
  if (auto made = logs_.GetPosixLogger(r, true)) fl = *made;
  logs_.GetStdLog(std::move(child->stdoutPipe), r, "INFO", fl);
  logs_.GetStdLog(std::move(child->stderrPipe), r, "ERROR", fl);

  int err = 0;
  {
    std::lock_guard lock(s.tlsMu);
    std::string_view doc = s.tls ? s.tls->View() : std::string_view();
    err = WriteAll(child->stdinPipe.Get(), doc);
  }
  if (err != 0) {
    log.Warnf("failed to write tls config %s, error: %s", r.RuntimeID,
              "write |1: " + std::string(std::strerror(err)));
    (void)child->stdinPipe.Reset();
    // The process must not outlive a start that is retried or refused.
    KillProcess(*child, r.RuntimeID);
    (void)child->Exit()->Wait();
    return Fail("failed to write tls config");
  }
  if (int rc = child->stdinPipe.Reset(); rc != 0) {
    log.Warnf("failed to close stdin, error: %s", std::string(std::strerror(rc)));
  }
  return std::move(*child);
}

tcpmsg::ResponseMessage Manager::StartProcessByRuntimeID(const tcpmsg::Message& message) {
  const auto& log = logger::GetLogger();
  auto body = CheckMsg(message.Body);
  if (!body) return Failure(kCodeFailure, body.error());
  if (!body->Conf) return Failure(kCodeFailure, Error("Conf is null"));

  auto start = std::make_shared<Start>();
  start->request = ToStartRequest(*body);
  const runtime::StartRequest& r = start->request;
  const std::string& runtimeID = r.RuntimeID;
  const std::string& instanceID = r.LogicInstanceID;

  // The repeated-start rule and the registration of this start, one step per instance. A
  // runtime without an instance is never a repeat and never replaces another.
  Completion completion;
  if (!instanceID.empty()) {
    for (;;) {
      std::unique_lock lock(insMu_);
      auto bound = ins2Runtime_.Get(instanceID);
      if (bound && *bound == runtimeID) {
        lock.unlock();
        auto [rpc, grpc] = portmanager::GetRuntimePort(runtimeID);
        return PortsReply(rpc, grpc, runtimeID);
      }
      auto it = insToStart_.find(instanceID);
      if (it != insToStart_.end() && !it->second.Stopped()) {
        common::concurrency::StopSignal earlier = it->second;
        lock.unlock();
        earlier.Wait();
        continue;
      }
      common::concurrency::StopSignal mine;
      insToStart_.insert_or_assign(instanceID, mine);
      completion.done = mine;
      lock.unlock();
      if (bound) {
        // The stop reports no failure; the warning of a failed one is never due.
        StopRuntime(*bound, r.JobID);
      }
      break;
    }
  }

  auto builder = runtime::GetBuildArgs(r.Version);
  if (!builder) return Failure(kCodeFailure, builder.error());
  WatchRuntime(runtimeID);
  monitoring::StartOOMDetection();

  auto ports = portmanager::GetPort(runtimeID, r.Version);
  if (!ports) {
    log.Errorf("failed to start runtime %s because no available ports", runtimeID);
    return Failure(kCodeNoPorts, ports.error());
  }
  start->rpcPort = ports->first;
  start->grpcPort = ports->second;
  start->args = (*builder)->GetArgs(start->rpcPort, start->grpcPort, &r, options_.command.runtime);
  if (start->args.empty()) {
    portmanager::ClearSpecRuntimeInfo(runtimeID);
    return Failure(kCodeFailure, Error("failed to get build args: unknown language and version"));
  }
  start->envs = GenerateEnvs(r, start->grpcPort);
  {
    auto& tlsConfig = body->Conf->Runtime.TLSConfig;
    std::string doc = common::jsoncodec::Marshal(tlsConfig);
    tlsConfig.Clear();
    start->tls = std::make_unique<LockedSecret>(doc);
    common::utils::Cleanse(doc);
  }

  const int64_t attempts = (options_.retryTimes < 0 ? 0 : options_.retryTimes) + 1;
  std::optional<childproc::Child> child;
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    auto made = StartSpecRuntimeProcess(*start);
    if (made) {
      child = std::move(*made);
      break;
    }
    if (attempt + 1 == attempts) {
      start->tls.reset();
      portmanager::ClearSpecRuntimeInfo(runtimeID);
      if (auto fl = logs_.GetPosixLogger(r, true)) logs_.ClearLog(runtimeID, r.JobID);
      return Failure(kCodeFailure, made.error());
    }
    log.Warnf("failed to start runtime %s, error: %+v, try again", runtimeID, made.error().Text());
    std::this_thread::sleep_for(options_.retryPause);
  }
  // Only runtimes without an instance are restarted; the others need the document no more.
  if (!instanceID.empty()) {
    std::lock_guard lock(start->tlsMu);
    start->tls.reset();
  }

  // Recorded before the reply, so that a stop sent after it always finds the process.
  auto rt = std::make_shared<Runtime>();
  rt->runtimeID = runtimeID;
  rt->start = start;
  const pid_t pid = child->Pid();
  rt->child = std::move(child);
  wrapperProcess_.Set(runtimeID, rt);
  (void)portmanager::SetProcess(start->rpcPort,
                                std::make_shared<portmanager::ProcessRef>(
                                    portmanager::ProcessRef{pid, std::shared_ptr<const void>(rt)}));
  SpawnSupervision(rt, start);

  log.Infof("succeed to start runtime process runtimeID %s", runtimeID);
  if (!instanceID.empty()) ins2Runtime_.Set(instanceID, runtimeID);
  runtime2Ins_.Set(runtimeID, instanceID);
  return PortsReply(start->rpcPort, start->grpcPort, runtimeID);
}

}  // namespace taskweave::runtime_manager::process
