/*
 * Serves the worker agent's gRPC interface: it deploys function instances as runtimes, kills them,
 * and reports metrics and runtime exceptions. A deploy registers a runtime, fetches its code,
 * starts its process and loads the function, undoing these steps on failure; its answer is kept,
 * so a repeated request gets the same one. Two tables and the set of running deploys share one
 * mutex, which is not held during slow work. Metrics calls double as heartbeats, and a background
 * thread registers the worker again when they stay away. Start must succeed before an agent
 * exists, and Stop joins its threads.
 */
#include "cmd/worker/agent/agent.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcutil/status.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"
#include "pkg/worker/invoke/invoke.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/urn/urn.h"
#include "pkg/worker/utils/utils.h"

namespace taskweave::cmd::worker::agent {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace rtmgr = ::taskweave::worker::rtmgr;
namespace deploy = ::taskweave::worker::deploy;
using Clock = std::chrono::steady_clock;

// The answer of calls that need the runtime manager when the agent was started without one.
constexpr const char* kOnlyMultiRt = "the worker agent serves deploys only in multi-runtime mode";

// The cast truncates toward zero: 1.9 ms becomes 1.
long long Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Formats the three durations in a fixed order: 12, 3 and 40 give "12ms/3ms/40ms". A load of -1
// marks one that was not measured.
std::string TimeInfo(long long func, long long layer, long long load) {
  return gofmt::Sprintf("%dms/%dms/%dms", func, layer, load);
}

// Copies the request into the runtime's configuration copy.
Status setRuntimeConfig(const schedule::DeployInstanceRequest& r, config::Configuration& c) {
  const auto& spec = r.funcdeployspec();
  c.Deployment.BucketID = spec.bucketid();
  c.Deployment.ObjectID = spec.objectid();
  c.Deployment.LayerInfo = spec.layers();
  c.Deployment.DeployDir = spec.deploydir();
  // The fields above are already written when this fails, so the caller has to discard the
  // configuration, as DeployNew does.
  if (spec.storagetype().empty()) {
    logger::GetLogger().Errorf("invalid deploy type");
    return Fail("invalid deploy type");
  }
  c.Deployment.DeployType = spec.storagetype();
  auto& rt = c.Runtime;
  rt.LogicInstanceID = r.logicinstanceid();
  rt.BusAddress = r.busaddress();
  rt.URN = r.urn();
  rt.EntryFile = r.entryfile();
  rt.EnvInfo = r.environment();
  rt.EnvKey = r.envkey();
  rt.EncryptedUserData = r.encrypteduserdata();
  rt.HandlerName = r.handler();
  rt.Timeout = r.timeout();
  rt.Language = r.language();
  rt.CodeSha256 = r.codesha256();
  rt.HookHandler = {r.hookhandler().begin(), r.hookhandler().end()};
  rt.ResourceMetaData.CPU = r.resourcemetadata().cpu();
  rt.ResourceMetaData.Mem = r.resourcemetadata().memory();
  rt.Initializer.InitializerHandler = r.initializer().handler();
  rt.Initializer.InitializerTimeout = r.initializer().timeout();
  rt.FuncMountConfig.MountUser.UserID = r.funcmountconfig().userid();
  rt.FuncMountConfig.MountUser.GroupID = r.funcmountconfig().groupid();
  rt.BrinDovaService.GroupID = r.brindovaservice().groupid();
  rt.BrinDovaService.StreamID = r.brindovaservice().streamid();
  rt.TraceService.TraceAK = r.traceservice().traceak();
  rt.TraceService.TraceSK = r.traceservice().tracesk();
  rt.TraceService.ProjectName = r.traceservice().projectname();
  return Ok();
}

}  // namespace

// The service and all its state. gRPC threads, the stop task and the heartbeat task hold its bare
// address, so it stays at one place on the heap until WorkerAgent::Stop has ended them.
struct WorkerAgent::Impl final : public schedule::UnimplementedWorkerAgentServiceServer {
  AgentDeps deps;
  config::StartArgs args;
  // Heartbeat ticks since the last metrics call. Atomic because gRPC threads reset it while the
  // heartbeat task counts.
  std::atomic<int> heartbeatLoss{0};
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // The agent's own signal, closed by the process's stop or by StopServing; both background tasks
  // wait on it.
  common::concurrency::StopSignal agentStop;
  std::optional<std::stop_callback<std::function<void()>>> onProcessStop;
  std::jthread stopTask;
  std::jthread heartbeatTask;
  // The stop task and WorkerAgent::Stop may both shut down; the second caller waits here until the
  // first has finished.
  std::once_flag stopOnce;

  std::mutex mu;  // the two tables and the deploys in flight
  // Logic instance ID to the answer of its successful deploy, returned again for duplicates.
  std::unordered_map<std::string, schedule::DeployInstanceResponse> deployedInstances;
  // Runtime ID to logic instance ID, the way back that Kill needs because it is given only the
  // runtime.
  std::unordered_map<std::string, std::string> runtimeInstances;
  using Outcome = Result<schedule::DeployInstanceResponse>;
  // Deploys still running, by logic instance ID; duplicates wait on the entry instead of starting
  // a second runtime.
  std::unordered_map<std::string, common::concurrency::OneShot<Outcome>> inFlight;

  // --- gRPC calls ---
  grpc::Status DeployInstance(grpc::ServerContext*, const schedule::DeployInstanceRequest* req,
                              schedule::DeployInstanceResponse* rsp) override {
    auto r = Deploy(*req);
    if (!r) return common::grpcutil::ErrorStatus(r.error());
    *rsp = std::move(*r);
    return grpc::Status::OK;
  }

  grpc::Status KillInstance(grpc::ServerContext*, const schedule::KillInstanceRequest* req,
                            schedule::KillInstanceResponse* rsp) override {
    auto s = Kill(req->runtimeid(), req->jobid());
    if (!s) return common::grpcutil::ErrorStatus(s.error());
    // Also set for a runtime that is not in the table: Kill treats that as a repeated request and
    // succeeds.
    rsp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status GetMetrics(grpc::ServerContext*, const schedule::GetWorkerMetricsRequest*,
                          schedule::GetWorkerMetricsResponse* rsp) override {
    // Reset before the checks, so a call counts as a heartbeat even when no metrics can be
    // delivered.
    heartbeatLoss.store(0);
    if (!deps.runtimeManager) return common::grpcutil::ErrorStatus(Error("failed to get metrics"));
    auto m = deps.runtimeManager->GetMetrics();
    if (!m) return common::grpcutil::ErrorStatus(Error("failed to get metrics"));
    if (deps.printMetrics) logger::GetLogger().Debugf("get metrics data: %+v", &*m);
    // Operator [] on the output map creates the entry for each resource name, which is then filled
    // in place.
    auto fill = [](const common::types::ResourceMetrics& in, schedule::ResourceMetrics* out) {
      for (const auto& [name, d] : in) {
        auto& md = (*out->mutable_resources())[name];
        md.set_total(d.TotalResource);
        md.set_inuse(d.InUseResource);
      }
    };
    auto* sys = rsp->mutable_systemresources();
    if (m->SystemResources) fill(*m->SystemResources, sys);
    if (m->FunctionResources) {
      for (const auto& [fn, instances] : *m->FunctionResources) {
        auto& fm = (*rsp->mutable_functionresources())[fn];
        for (const auto& [inst, res] : instances)
          fill(res, &(*fm.mutable_instanceresources())[inst]);
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status QueryRuntimeException(grpc::ServerContext*,
                                     const schedule::QueryExceptionRequest* req,
                                     schedule::Exception* rsp) override {
    logger::GetLogger().Infof("QueryRuntimeException, runtimeID: %s", req->runtimeid());
    if (!deps.runtimeManager) return common::grpcutil::ErrorStatus(Error(kOnlyMultiRt));
    auto body = deps.runtimeManager->QueryRuntimeException(req->runtimeid());
    if (!body) return common::grpcutil::ErrorStatus(body.error());
    rsp->set_body(*body);
    return grpc::Status::OK;
  }

  // --- steps ---
  void ClearS3Code(const config::Configuration& c, const std::vector<std::string>& keys) {
    // Without an "s3" deployer there is nothing to clear, and the call does nothing.
    auto it = deps.deployers.find("s3");
    if (it == deps.deployers.end()) return;
    for (const auto& key : keys) {
      it->second->Clear(deploy::CodeKeyDir(c.Deployment.DeployDir, key), key);
    }
  }

  rtmgr::ClearCallback Clearer() {
    // Captures this, so the callback must not be kept beyond the life of this object.
    return [this](const config::Configuration& c, const std::vector<std::string>& keys) {
      ClearS3Code(c, keys);
    };
  }

  // Registers a new runtime and returns its ID. Random IDs can collide, so a refused ID is
  // replaced once; a second refusal fails the deploy.
  Result<std::string> GenMultiRuntime() {
    auto& log = logger::GetLogger();
    auto id = deps.genRuntimeID();
    if (!id) {
      log.Errorf("failed to generate RuntimeID, error: %s", id.error().Text());
      return Fail(id.error());
    }
    auto copy = std::make_shared<config::Configuration>();
    // Each runtime gets its own deep copy, because the deploy writes request data into it and must
    // not change the shared configuration.
    if (auto s = config::DeepCopyYaml(deps.conf, copy.get()); !s) {
      log.Errorf("failed to new config, error :%s", s.error().Text());
      return Fail(s.error());
    }
    copy->UserEnvs.clear();
    copy->Runtime.RuntimeID = *id;
    if (deps.runtimeManager->AddRuntime(*id, copy)) return *id;
    auto second = deps.genRuntimeID();
    if (!second) {
      log.Errorf("failed to generate RuntimeID, error: %s", second.error().Text());
      return Fail(second.error());
    }
    // The same copy is offered again, so the ID inside it has to change along with the key.
    copy->Runtime.RuntimeID = *second;
    if (deps.runtimeManager->AddRuntime(*second, copy)) return *second;
    return Fail(gofmt::Sprintf("duplicated runtime ID %s", *second));
  }

  // What StartRuntimeProcess achieved, filled in even when it fails; started tells DeployNew
  // whether there is a process to stop.
  struct StartOutcome {
    std::string timeInfo;
    std::string port;
    bool started = false;
  };

  Status StartRuntimeProcess(const std::string& id, config::Configuration& c,
                             const std::string& traceID, StartOutcome& out) {
    auto& log = logger::GetLogger();
    auto it = deps.deployers.find(c.Deployment.DeployType);
    // A missing deployer is turned into a failed result, so it takes the same error path as a
    // failed deploy.
    Result<deploy::DurationInfo> d =
        it == deps.deployers.end()
            ? Result<deploy::DurationInfo>(Fail(
                  gofmt::Sprintf("runtime %s DeployType %s mismatch", id, c.Deployment.DeployType)))
            : it->second->Deploy(c);
    if (!d) {
      return Fail(gofmt::Sprintf("failed to deploy function for runtime %s, error: %s", id,
                                 d.error().Text()));
    }
    log.Infof("finished deploying the function:%s, runtimeID:%s", c.Runtime.URN, id);
    const long long funcMs = Millis(d->DeployFuncTime);
    const long long layerMs = Millis(d->DeployLayerTime);
    c.Runtime.LoadTime = funcMs;
    // The load has not run yet, hence -1; the text is rebuilt with the real figure after loading.
    out.timeInfo = TimeInfo(funcMs, layerMs, -1);
    if (auto s = deps.runtimeManager->StartRuntimeProcess(id, traceID); !s) {
      log.Errorf("failed to start runtime process by runtime manager, error: %s", s.error().Text());
      return s;
    }
    // Set before loading, so a failure in LoadAndServe still makes the caller stop the running
    // process.
    out.started = true;
    out.port = std::to_string(c.Runtime.GRPCPort);
    // Measures loading alone; starting the process is not included in any of the three figures.
    const auto loadStart = Clock::now();
    if (auto s = deps.invoke->LoadAndServe(c); !s) {
      log.Errorf("failed to load, runtimeID: %s, err:%s", id, s.error().Text());
      return s;
    }
    out.timeInfo = TimeInfo(funcMs, layerMs, Millis(Clock::now() - loadStart));
    log.Infof("succeed to start and init runtime process, runtimeID:%s, timeInfo:%s", id,
              out.timeInfo);
    return Ok();
  }

  // Makes deploys idempotent per logic instance ID. A finished one is answered from the table, a
  // running one is waited for, and only the first request does the work.
  Outcome Deploy(const schedule::DeployInstanceRequest& req) {
    auto& log = logger::GetLogger();
    const std::string& logicID = req.logicinstanceid();
    log.Infof("start to deploy instance: %s", logicID);
    if (!deps.runtimeManager) return Fail(kOnlyMultiRt);
    common::concurrency::OneShot<Outcome> mine;
    {
      std::unique_lock lock(mu);
      if (auto it = deployedInstances.find(logicID); it != deployedInstances.end()) {
        log.Infof("duplicated deploy request, instanceID:%s", logicID);
        return it->second;
      }
      if (auto it = inFlight.find(logicID); it != inFlight.end()) {
        // Takes its own handle and releases the mutex before waiting. The first deploy needs that
        // mutex to record its result, so waiting with it held would block both for good.
        auto first = it->second;
        lock.unlock();
        log.Infof("duplicated deploy request, instanceID:%s", logicID);
        return first.Wait();  // the first deploy's answer
      }
      inFlight.emplace(logicID, mine);
    }
    // Runs without the mutex, so deploys of other instances and kills can go on meanwhile.
    Outcome result = DeployNew(req);
    {
      std::lock_guard lock(mu);
      // On success DeployNew has already stored the answer, so a duplicate finds either this entry
      // or the stored one, with no gap between. After a failure neither remains and a later
      // request starts afresh. Waiters keep their own handles and are still answered by the Set
      // that follows.
      inFlight.erase(logicID);
    }
    (void)mine.Set(result);
    return result;
  }

  // Carries out one deploy in steps, each failure undoing the steps before it. The unknown storage
  // type is refused first, while there is nothing to undo.
  Outcome DeployNew(const schedule::DeployInstanceRequest& req) {
    auto& log = logger::GetLogger();
    const std::string& logicID = req.logicinstanceid();
    const std::string& storageType = req.funcdeployspec().storagetype();
    if (deps.deployers.find(storageType) == deps.deployers.end()) {
      std::string err =
          gofmt::Sprintf("request storageType %s not exist in worker Deployers", storageType);
      log.Errorf("failed to DeployInstance, instanceID:%s, error: %s", logicID, err);
      return Fail(err);
    }
    auto id = GenMultiRuntime();
    if (!id) {
      log.Errorf("failed to generate runtimeID:%s, instanceID:%s, error: %s", "", logicID,
                 id.error().Text());
      return Fail(id.error());
    }
    // The runtime's registered configuration; this handle keeps it alive even after DeleteRuntime
    // during the clean-up.
    auto conf = deps.runtimeManager->GetRuntime(*id);
    // Everything this deploy put in place goes again when it fails.
    auto dropEntries = [&] {
      deps.runtimeManager->DeleteRuntime(*id);
      deps.urns->DeleteRuntimeURN(*id);
    };
    if (auto s = setRuntimeConfig(req, *conf); !s) {
      dropEntries();
      return Fail(s.error());
    }
    if (auto s = deps.urns->AddRuntimeURN(*id, conf->Runtime.URN); !s) {
      log.Errorf("failed to add runtime urn for runtimeID:%s, instanceID:%s, error %s", *id,
                 logicID, s.error().Text());
      // The URN entry was not added, so only the runtime itself is removed.
      deps.runtimeManager->DeleteRuntime(*id);
      return Fail(s.error());
    }
    // Counts this runtime as a user of its code. The count is taken back with -1, either in the
    // failure path below or in Kill.
    deps.runtimeManager->UpdateCodeReferInfo(conf.get(), 1, Clearer());
    StartOutcome out;
    if (auto s = StartRuntimeProcess(*id, *conf, req.traceid(), out); !s) {
      log.Errorf("failed to start runtime process for runtimeID:%s, instanceID:%s, error %s", *id,
                 logicID, s.error().Text());
      // A process exists only if the start got that far; it is stopped before its code reference
      // is given up.
      if (out.started) {
        if (auto st = deps.runtimeManager->StopRuntimeProcess(*id, ""); !st) {
          log.Errorf("failed to stop runtime %s process, error: %s", *id, st.error().Text());
        }
        deps.invoke->DeleteInstance(*id);
      }
      deps.runtimeManager->UpdateCodeReferInfo(conf.get(), -1, Clearer());
      dropEntries();
      return Fail(s.error());
    }
    schedule::DeployInstanceResponse rsp;
    rsp.set_timeinfo(out.timeInfo);
    rsp.set_runtimeid(*id);
    rsp.set_grpcport(out.port);
    {
      // Both tables change under one lock, so a stored answer always has its way back. From here
      // on Kill knows the runtime; before, it would take the request for a duplicate.
      std::lock_guard lock(mu);
      deployedInstances[logicID] = rsp;
      runtimeInstances[*id] = logicID;
    }
    log.Infof("succeed to start runtime process for runtimeID:%s, instanceID:%s", *id, logicID);
    return rsp;
  }

  // Stops a runtime and removes its traces, the tables last. An unknown runtime ID counts as
  // already killed and succeeds.
  Status Kill(const std::string& runtimeID, const std::string& jobID) {
    auto& log = logger::GetLogger();
    {
      // Held for the lookup only, since stopping the process may take long.
      std::lock_guard lock(mu);
      if (runtimeInstances.find(runtimeID) == runtimeInstances.end()) {
        log.Infof("duplicated kill request, runtimeID:%s", runtimeID);
        return Ok();
      }
    }
    log.Infof("start to kill runtime %s", runtimeID);
    // On failure the tables are left as they are, so the kill can be requested again.
    if (auto s = deps.runtimeManager->StopRuntimeProcess(runtimeID, jobID); !s) {
      log.Errorf("failed to stop runtime %s process, error: %s", runtimeID, s.error().Text());
      return s;
    }
    // Has to come before DeleteRuntime, because the configuration is looked up by the runtime ID.
    if (auto conf = deps.runtimeManager->GetRuntime(runtimeID)) {
      deps.runtimeManager->UpdateCodeReferInfo(conf.get(), -1, Clearer());
    }
    deps.invoke->DeleteInstance(runtimeID);
    deps.runtimeManager->DeleteRuntime(runtimeID);
    deps.urns->DeleteRuntimeURN(runtimeID);
    // The mutex was released in between, so the entry is looked up again. Once both are erased, a
    // deploy with the same logic instance ID starts a new runtime.
    std::lock_guard lock(mu);
    auto it = runtimeInstances.find(runtimeID);
    if (it != runtimeInstances.end()) {
      deployedInstances.erase(it->second);
      runtimeInstances.erase(it);
    }
    return Ok();
  }

  // Counts one loss per tick and registers the worker again from the fourth on: without a metrics
  // call, ticks 1 to 3 only count and tick 4 registers. A failed registration leaves the count, so
  // the next tick tries again; a successful one starts over at 0.
  void RegisterWorkerAgent() {
    auto& log = logger::GetLogger();
    // The wait is also the stop check, so a stop ends the loop without sitting out the tick.
    while (!agentStop.WaitFor(deps.heartbeatTick)) {
      const int loss = heartbeatLoss.fetch_add(1) + 1;
      if (loss <= 3) continue;
      log.Errorf("heartbeat loss: %d, start to register to local scheduler", loss);
      if (auto s = deps.registerWorker(args); !s) {
        log.Errorf("register worker to local scheduler error: %s", s.error().Text());
        continue;
      }
      heartbeatLoss.store(0);
    }
    log.Infof("stop register worker agent routine");
  }

  void StopServing() {
    std::call_once(stopOnce, [this] {
      (void)agentStop.Stop();
      // Calls in flight get up to ten seconds to finish; gRPC cancels those left after the
      // deadline.
      if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
      logger::GetLogger().Infof("worker agent stopped gracefully");
    });
  }
};

WorkerAgent::WorkerAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop may have run before; the once flag and the joinable checks let it run again.
WorkerAgent::~WorkerAgent() { Stop(); }

int WorkerAgent::Port() const { return impl_->port; }
int WorkerAgent::HeartbeatLoss() const { return impl_->heartbeatLoss.load(); }

void WorkerAgent::Stop() {
  // Destroying the callback waits for one that is running on another thread, so afterwards the
  // process's signal can no longer reach impl_.
  impl_->onProcessStop.reset();
  impl_->StopServing();
  // Joined after StopServing has closed agentStop, the signal that both tasks wait for; joining
  // earlier could wait forever.
  if (impl_->stopTask.joinable()) impl_->stopTask.join();
  if (impl_->heartbeatTask.joinable()) impl_->heartbeatTask.join();
  if (impl_->server) impl_->server->Wait();
}

// Fills in missing dependencies, binds the port and only then starts the background tasks, so a
// failure up to that point leaves no thread behind.
Result<std::unique_ptr<WorkerAgent>> WorkerAgent::Start(AgentDeps deps,
                                                        const config::StartArgs& args,
                                                        common::concurrency::StopSignal stop) {
  auto& log = logger::GetLogger();
  auto impl = std::make_unique<Impl>();
  if (!deps.genRuntimeID)
    deps.genRuntimeID = [] { return ::taskweave::worker::utils::GenRandID(8); };
  if (!deps.urns) deps.urns = &::taskweave::worker::urn::FuncURNMgr();
  if (!deps.pause) deps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  impl->deps = std::move(deps);
  impl->args = args;
  const std::string address = gofmt::Sprintf("%s:%s", impl->deps.podIP, args.WorkerAgentPort);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  const auto& mtls = impl->deps.conf->Server.MutualTLSConfig;
  if (mtls.TLSEnable) {
    log.Infof("the mutual TLS config switch is on, will initialize a server with credentials");
    auto c = common::tls::GrpcServerCredentials(
        common::tls::NewTLSConfig(common::tls::BuildServerTLSConfOpts(mtls)));
    if (!c) return Fail(c.error());
    creds = *c;
  }
  Error last("failed to listen");
  // Tries to bind three times with a one-second pause after the first and second failure, so a
  // port that stays taken costs about two seconds of pauses.
  for (int i = 1; i <= 3; ++i) {
    grpc::ServerBuilder b;
    b.AddListeningPort(address, creds, &impl->port);
    b.RegisterService(impl.get());
    impl->server = b.BuildAndStart();
    // gRPC writes the bound port to impl->port; 0 means that the bind failed, even if a server
    // object was returned.
    if (impl->server && impl->port != 0) break;
    impl->server.reset();
    last = Error(gofmt::Sprintf("listen tcp %s: bind failed", address));
    log.Errorf("failed to listen on address %s for %d times, error: %s", address, i, last.Text());
    if (i < 3) impl->deps.pause(std::chrono::seconds(1));
  }
  if (!impl->server) {
    log.Errorf("failed to listen on worker agent port %s, error: %s", args.WorkerAgentPort,
               last.Text());
    return Fail(last);
  }
  // Moving the unique_ptr into the WorkerAgent below does not move the object, so this address
  // stays valid for the callback and the tasks.
  Impl* p = impl.get();
  // Only closes agentStop, because the callback runs on the thread that requests the stop; the
  // slow shutdown is left to the stop task. If the stop was already requested, the callback runs
  // right here.
  impl->onProcessStop.emplace(stop.Token(),
                              std::function<void()>([p] { (void)p->agentStop.Stop(); }));
  impl->stopTask = std::jthread([p, stop] {
    p->agentStop.Wait();
    // Tells a stop of the process from a call of WorkerAgent::Stop, which closes agentStop alone
    // and logs no warning.
    if (stop.Stopped()) logger::GetLogger().Warnf("received termination signal, shutdown");
    p->StopServing();
  });
  impl->heartbeatTask = std::jthread([p] { p->RegisterWorkerAgent(); });
  log.Infof("worker agent started");
  return std::unique_ptr<WorkerAgent>(new WorkerAgent(std::move(impl)));
}

}  // namespace taskweave::cmd::worker::agent
