/*
 * Announces this worker to the node's local scheduler over gRPC and withdraws it again. A
 * registration draws a fresh agent id, builds a channel, stores the channel with its address, then
 * repeats the call until it is accepted or the attempts run out; Unregister works from what was
 * stored. The lock covers only the copies into and out of these members, not the network calls or
 * pauses, so WorkerAgentID does not wait for a long registration.
 */
#include "pkg/worker/registry/registry.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker/config/loader.h"

namespace taskweave::worker::registry {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;

Error GrpcError(const grpc::Status& st) {
  return Error(gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message()));
}

}  // namespace

RegistryOptions DefaultRegistryOptions() {
  RegistryOptions o;
  o.workerConfig = [] { return config::GetWorkerConfig(); };
  o.hostname = []() -> Result<std::string> {
    char buf[256] = {};
    // One byte is held back so that the zeroed buffer still ends in a terminator when the name
    // fills it.
    if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(std::strerror(errno));
    return std::string(buf);
  };
  o.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return o;
}

Registry::Registry(RegistryOptions options) : options_(std::move(options)) {
  // The retry loops call pause unchecked, so a missing one becomes a no-op and retries follow each
  // other without delay.
  if (!options_.pause) options_.pause = [](std::chrono::milliseconds) {};
  if (!options_.getenv) options_.getenv = common::utils::GetEnv;
}

Registry::~Registry() = default;

std::string Registry::WorkerAgentID() const {
  std::lock_guard lock(mu_);
  return workerAgentID_;
}

Result<std::shared_ptr<grpc::Channel>> Registry::BuildGrpcConnection(const std::string& address) {
  auto& log = logger::GetLogger();
  if (!options_.workerConfig) return Fail("failed to get worker config, error: no configuration");
  auto conf = options_.workerConfig();
  if (!conf)
    return Fail(gofmt::Sprintf("failed to get worker config, error: %s", conf.error().Text()));
  auto dial = common::grpcconn::BuildSecurityDialOption((*conf)->Server.MutualTLSConfig);
  if (!dial) {
    log.Errorf("failed to get grpc transport credentials, error: %s", dial.error().Text());
    return Fail(dial.error());
  }
  Error last("failed to build grpc connection");
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    grpc::ChannelArguments args;
    dial->ApplyTo(args);
    // Connects on first use.
    auto channel = grpc::CreateCustomChannel(address, dial->credentials, args);
    // A channel in hand does not show that the scheduler is reachable; that comes out at the
    // RegisterWorker call, which has its own retries.
    if (channel) return channel;
    log.Warnf("failed to build grpc connection to local scheduler, error: %s", last.Text());
    options_.pause(std::chrono::seconds(1));
  }
  return Fail(last);
}

Status Registry::RegisterWorkerData(const config::StartArgs& args) {
  auto& log = logger::GetLogger();
  auto host = options_.hostname ? options_.hostname() : Result<std::string>(std::string());
  if (!host) {
    log.Errorf("failed to get hostname, error: %s", host.error().Text());
    return Fail(host.error());
  }
  const std::string agentID = common::utils::UniqueID();
  {
    // The new id is visible from here on, before the scheduler has accepted it, and it stays if
    // the registration fails.
    std::lock_guard lock(mu_);
    workerAgentID_ = agentID;
  }
  const std::string address = options_.getenv("HOST_IP") + ":" + args.LocalSchedulerPort;
  scheduler::RegisterWorkerRequest req;
  req.set_ip(options_.getenv("POD_IP"));
  req.set_port(args.WorkerAgentPort);
  req.set_nodeip(options_.getenv("HOST_IP"));
  req.set_p2pport(std::to_string(args.BusServerPort));
  req.set_nodename(*host);
  req.set_nodeid(options_.getenv("NODE_ID"));
  req.set_workeragentid(agentID);
  req.set_allocatablecpu(args.CPU);
  req.set_allocatablememory(args.Memory);

  auto channel = BuildGrpcConnection(address);
  if (!channel) {
    log.Errorf("failed to build grpc connection to local scheduler, error: %s",
               channel.error().Text());
    return Fail(channel.error());
  }
  {
    std::lock_guard lock(mu_);
    address_ = address;
    conn_ = *channel;  // the replaced connection closes once no call holds it
  }
  auto stub = scheduler::LocalSchedulerService::NewStub(*channel);
  // Every attempt sends the same request with the same agent id. The context is made anew each
  // time because a ClientContext serves one call only.
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    grpc::ClientContext ctx;
    scheduler::RegisterWorkerResponse rsp;
    grpc::Status st = stub->RegisterWorker(&ctx, req, &rsp);
    if (st.ok() && rsp.code() == 0) {
      log.Infof("register worker agent to local scheduler successfully, worker agent id: %s",
                agentID);
      return Ok();
    }
    // A reply with a non-zero code is retried too, but without a log line. If all 60 attempts fail
    // there are 60 pauses, the last just before the failure is returned.
    if (!st.ok()) {
      log.Errorf("failed to register worker agent to local scheduler for %d times, err: %s",
                 attempt, GrpcError(st).Text());
    }
    options_.pause(std::chrono::seconds(1));
  }
  return Fail("failed to register worker agent to local scheduler");
}

Status Registry::Unregister() {
  auto& log = logger::GetLogger();
  std::shared_ptr<grpc::Channel> channel;
  std::string agentID;
  std::string address;
  {
    // The copied pointer keeps the channel alive for this call even if a registration replaces
    // conn_ meanwhile.
    std::lock_guard lock(mu_);
    channel = conn_;
    agentID = workerAgentID_;
    address = address_;
  }
  if (!channel) {
    auto built = BuildGrpcConnection(address);
    if (!built) {
      log.Errorf("failed to build grpc connection to local scheduler, error: %s",
                 built.error().Text());
      return Fail(built.error());
    }
    channel = *built;
    std::lock_guard lock(mu_);
    conn_ = channel;
  }
  auto stub = scheduler::LocalSchedulerService::NewStub(channel);
  grpc::ClientContext ctx;
  scheduler::UnregisterWorkerRequest req;
  req.set_workeragentid(agentID);
  scheduler::UnregisterWorkerResponse rsp;
  // This is a single attempt, unlike registration, and the gRPC status decides its outcome.
  grpc::Status st = stub->UnregisterWorker(&ctx, req, &rsp);
  if (!st.ok()) {
    Error e = GrpcError(st);
    log.Errorf("failed to unregister worker from local scheduler, error: %s", e.Text());
    return Fail(e);
  }
  return Ok();
}

Registry& ProcessRegistry() {
  // The object is not deleted, so no destructor runs at process exit while another thread may
  // still be using it.
  static Registry* registry = new Registry(DefaultRegistryOptions());  // lives as the process
  return *registry;
}

}  // namespace taskweave::worker::registry
