/*
 * Plays a worker agent for tests, and backs each deployed runtime with a real gRPC server inside
 * the same process. A deploy starts such a server on its own port and files it under a new id; a
 * kill looks up that id, removes the entry and shuts the server down. Handlers record or count the
 * call first, then pass through Gate for the scripted delay and failure, and only then do their
 * work. One mutex guards scripts, records and the runtime map, and it is released around sleeping
 * and around starting or stopping servers.
 */
#include "test/standins/workeragent/workeragent.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <thread>

#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"
#include "test/standins/grpcserver/grpcserver.h"
#include "test/standins/runtime/peer.h"

namespace taskweave::test::standins::workeragent {

namespace {

// One in-process stand-in runtime.
struct Runtime {
  // Declared before server so that it is destroyed after it: a gRPC server does not own the
  // services registered with it.
  std::unique_ptr<runtime::StreamService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

}  // namespace

struct WorkerAgentStandin::Impl final : public schedule::UnimplementedWorkerAgentServiceServer {
  mutable std::mutex mu;
  // The agent's and its runtimes' TLS (null: plain); set before the agent serves.
  std::shared_ptr<grpc::ServerCredentials> creds;
  Knobs knobs;
  std::map<std::string, std::pair<float, float>> system;
  // Keyed by function, then instance, then resource name; the pair holds the total and the amount
  // in use.
  std::map<std::string, std::map<std::string, std::map<std::string, std::pair<float, float>>>>
      instances;
  std::vector<schedule::DeployInstanceRequest> deploys;
  std::vector<schedule::KillInstanceRequest> kills;
  int metricsCalls = 0;
  int queryCalls = 0;
  std::map<std::string, Runtime> runtimes;
  // Atomic because DeployInstance takes the next number without holding mu, and concurrent deploys
  // must not get the same id.
  std::atomic<int> nextRuntime{1};
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Applies the delay and the failure budget.
  grpc::Status Gate() {
    // Gate locks mu itself and the mutex is not recursive, so a handler must have released it
    // before calling.
    std::chrono::milliseconds delay;
    bool fail = false;
    {
      std::lock_guard lock(mu);
      delay = knobs.delay;
      if (knobs.failNext > 0) {
        --knobs.failNext;
        fail = true;
      }
    }
    // Sleeps without the lock, so other calls and the setters go on meanwhile. The failure was
    // already claimed above: with failNext 1 and a 50 ms delay, the first call fails after 50 ms
    // and the next one succeeds after 50 ms.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in worker agent failure");
    return grpc::Status::OK;
  }

  grpc::Status DeployInstance(grpc::ServerContext*, const schedule::DeployInstanceRequest* req,
                              schedule::DeployInstanceResponse* resp) override {
    {
      std::lock_guard lock(mu);
      // Recorded before Gate, so deploys that are made to fail are listed as well.
      deploys.push_back(*req);
    }
    if (auto st = Gate(); !st.ok()) return st;
    Runtime rt;
    rt.service = std::make_unique<runtime::StreamService>(runtime::Behaviour{}, nullptr);
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which BuildAndStart writes to rt.port. The
    // runtime uses the agent's own credentials, or plain text when there are none.
    b.AddListeningPort("127.0.0.1:0", creds ? creds : grpc::InsecureServerCredentials(), &rt.port);
    b.RegisterService(rt.service.get());
    rt.server = b.BuildAndStart();
    if (!rt.server || rt.port == 0) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "failed to start the runtime");
    }
    const std::string id = "runtime-" + std::to_string(nextRuntime++);
    resp->set_runtimeid(id);
    resp->set_grpcport(std::to_string(rt.port));
    // Locked only to file the finished runtime. Entries in the map therefore always have a running
    // server at the time they are added, and a failed start leaves no entry.
    std::lock_guard lock(mu);
    runtimes.emplace(id, std::move(rt));
    return grpc::Status::OK;
  }

  grpc::Status KillInstance(grpc::ServerContext*, const schedule::KillInstanceRequest* req,
                            schedule::KillInstanceResponse* resp) override {
    {
      std::lock_guard lock(mu);
      kills.push_back(*req);
    }
    if (auto st = Gate(); !st.ok()) return st;
    Runtime stopped;
    {
      std::lock_guard lock(mu);
      auto it = runtimes.find(req->runtimeid());
      if (it != runtimes.end()) {
        // Moved out under the lock and shut down after it is released, so a slow shutdown does not
        // block other handlers. Of two kills for one id, only the first finds the server.
        stopped = std::move(it->second);
        runtimes.erase(it);
      }
      // The reply follows the knob alone: an unknown runtime id gets the same answer as a known
      // one.
      resp->set_success(knobs.killSuccess);
    }
    // A deadline of now cancels calls still in progress instead of waiting for them to finish.
    if (stopped.server) stopped.server->Shutdown(std::chrono::system_clock::now());
    return grpc::Status::OK;
  }

  grpc::Status GetMetrics(grpc::ServerContext*, const schedule::GetWorkerMetricsRequest*,
                          schedule::GetWorkerMetricsResponse* resp) override {
    {
      std::lock_guard lock(mu);
      ++metricsCalls;
      // Checked ahead of Gate, so a refused call is counted but neither sleeps nor uses up the
      // failure budget.
      if (knobs.refuseMetrics) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "metrics refused");
      }
    }
    if (auto st = Gate(); !st.ok()) return st;
    std::lock_guard lock(mu);
    auto& sys = *resp->mutable_systemresources()->mutable_resources();
    for (const auto& [name, v] : system) {
      // A system entry {"CPU", {4000, 0}} is reported as total 4000 with 0 in use.
      sys[name].set_total(v.first);
      sys[name].set_inuse(v.second);
    }
    for (const auto& [fn, ins] : instances) {
      auto& f = (*resp->mutable_functionresources())[fn];
      for (const auto& [id, res] : ins) {
        auto& m = *(*f.mutable_instanceresources())[id].mutable_resources();
        for (const auto& [name, v] : res) {
          m[name].set_total(v.first);
          m[name].set_inuse(v.second);
        }
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status QueryRuntimeException(grpc::ServerContext*, const schedule::QueryExceptionRequest*,
                                     schedule::Exception* resp) override {
    {
      std::lock_guard lock(mu);
      ++queryCalls;
    }
    if (auto st = Gate(); !st.ok()) return st;
    std::lock_guard lock(mu);
    // Read after Gate, so a knob changed during the delay applies to this call.
    if (knobs.noException)
      return grpc::Status(grpc::StatusCode::UNKNOWN, "code: 161908, msg: no exception record");
    resp->set_body(knobs.exceptionBody);
    return grpc::Status::OK;
  }
};

WorkerAgentStandin::WorkerAgentStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkerAgentStandin::~WorkerAgentStandin() { Stop(); }

Result<std::unique_ptr<WorkerAgentStandin>> WorkerAgentStandin::Start(
    int port, std::shared_ptr<grpc::ServerCredentials> creds) {
  auto impl = std::make_unique<Impl>();
  // Set before the server starts, since a deploy may read it from a gRPC thread as soon as the
  // agent listens.
  impl->creds = creds;
  auto server = grpcserver::StartLoopback(std::vector<grpc::Service*>{impl.get()}, port,
                                          "worker agent", &impl->port, std::move(creds));
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<WorkerAgentStandin>(new WorkerAgentStandin(std::move(impl)));
}

int WorkerAgentStandin::Port() const { return impl_->port; }

void WorkerAgentStandin::Stop() {
  // The agent is stopped before its runtimes are collected, so that deploys do not keep adding to
  // the map.
  grpcserver::StopNow(impl_->server);
  std::map<std::string, Runtime> runtimes;
  {
    std::lock_guard lock(impl_->mu);
    // The swap empties the shared map under the lock and lets the shutdowns run without it. A
    // second Stop, such as the destructor's, finds no runtimes left.
    runtimes.swap(impl_->runtimes);
  }
  for (auto& [id, rt] : runtimes) rt.server->Shutdown(std::chrono::system_clock::now());
}

void WorkerAgentStandin::SetKnobs(const Knobs& knobs) {
  std::lock_guard lock(impl_->mu);
  // Replaces the whole set, including failNext, so a budget given earlier through FailNext is
  // overwritten; call FailNext after SetKnobs.
  impl_->knobs = knobs;
}

void WorkerAgentStandin::FailNext(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->knobs.failNext = n;
}

void WorkerAgentStandin::SetSystemMetrics(std::map<std::string, std::pair<float, float>> m) {
  std::lock_guard lock(impl_->mu);
  impl_->system = std::move(m);
}

void WorkerAgentStandin::SetInstanceMetrics(
    std::map<std::string, std::map<std::string, std::map<std::string, std::pair<float, float>>>>
        m) {
  std::lock_guard lock(impl_->mu);
  impl_->instances = std::move(m);
}

std::vector<schedule::DeployInstanceRequest> WorkerAgentStandin::Deploys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deploys;
}

std::vector<schedule::KillInstanceRequest> WorkerAgentStandin::Kills() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kills;
}

int WorkerAgentStandin::MetricsCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->metricsCalls;
}

int WorkerAgentStandin::QueryCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queryCalls;
}

std::map<std::string, int> WorkerAgentStandin::Runtimes() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, int> out;
  // Maps each live runtime's id to its port; killed runtimes are no longer listed.
  for (const auto& [id, rt] : impl_->runtimes) out[id] = rt.port;
  return out;
}

Result<::scheduler::RegisterWorkerResponse> WorkerAgentStandin::RegisterWorker(
    const std::string& schedulerAddress, const ::scheduler::RegisterWorkerRequest& request,
    std::chrono::milliseconds timeout) {
  auto channel = grpc::CreateChannel(schedulerAddress, grpc::InsecureChannelCredentials());
  auto stub = ::scheduler::LocalSchedulerService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // Waits for a scheduler that is not listening yet instead of failing at once; the deadline set
  // above bounds that wait.
  ctx.set_wait_for_ready(true);
  ::scheduler::RegisterWorkerResponse resp;
  auto st = stub->RegisterWorker(&ctx, request, &resp);
  // Only a failed RPC becomes an error here. A scheduler that refuses the worker still yields a
  // response, so callers must check its code too.
  if (!st.ok()) return Fail("RegisterWorker failed: " + st.error_message());
  return resp;
}

}  // namespace taskweave::test::standins::workeragent
