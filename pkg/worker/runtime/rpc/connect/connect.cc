/*
 * Creates the gRPC channel to a runtime and makes the specialisation call over it. Build completes
 * the options, lets buildGrpcConnection turn the worker's TLS settings into a channel, and hangs a
 * stub on a new TinyComm; InitRequest later goes through that stub. Without a gRPC address no stub
 * is made and InitRequest fails at once.
 */
#include "pkg/worker/runtime/rpc/connect/connect.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker/config/loader.h"
#include "specialize.grpc.pb.h"

namespace taskweave::worker::runtime::rpc::connect {
namespace {
namespace logger = common::logger;
}  // namespace

// One slot is enough, since Close puts in at most one final message.
struct TinyComm::Pending {
  common::concurrency::BlockingQueue<message::Message> done{1};
};

struct TinyComm::Stub {
  std::unique_ptr<specialize::Specialize::Stub> stub;
};

Option ConnectType(std::string type) {
  return [type = std::move(type)](BuildOption& o) { o.ConnectType = type; };
}

// Defaulted here, where Stub is complete; the header only forward-declares it, and unique_ptr
// cannot delete an incomplete type.
TinyComm::~TinyComm() = default;

Status TinyComm::Close() {
  logger::GetLogger().Warnf("client socket is closing.......");
  std::lock_guard lock(mux_);
  // The message goes in before its queue is closed. A failed push is ignored, so one full queue
  // does not keep the others from being closed.
  for (auto& [id, p] : pending_) {
    message::Message m;
    m.Payload = "socket is closing";
    (void)p->done.TryPush(std::move(m));
    p->done.Close();
  }
  pending_.clear();
  return Ok();
}

bool TinyComm::HasClient() const { return client_ != nullptr; }

Result<specialize::InitResponse> TinyComm::InitRequest(grpc::ClientContext& ctx,
                                                       const specialize::InitRequest& req) {
  if (!client_) return Fail("no specialisation connection");
  specialize::InitResponse rsp;
  grpc::Status st = client_->stub->InitRuntime(&ctx, req, &rsp);
  // Only a failed call becomes an error here. A response with a non-zero code is returned as a
  // success, and AbstractRPC::HotLoad checks the code.
  if (!st.ok()) {
    return Fail(common::gofmt::GrpcErrorText(st.error_code(), st.error_message()));
  }
  return rsp;
}

Result<std::shared_ptr<grpc::Channel>> buildGrpcConnection(const std::string& address,
                                                           const WorkerConfigFn& confFn) {
  auto& log = logger::GetLogger();
  auto conf = confFn ? confFn() : config::GetWorkerConfig();
  if (!conf) {
    return Fail(
        common::gofmt::Sprintf("get worker's config failed, error: %s", conf.error().Text()));
  }
  // Plain credentials stay in force unless TLS is enabled below; a TLS setup error ends the
  // function instead of falling back to them.
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  const auto& mtls = (*conf)->Server.MutualTLSConfig;
  if (mtls.TLSEnable) {
    auto opt = common::grpcconn::TransportCredentials(common::grpcconn::BuildTLSConfOptions(mtls));
    if (!opt) {
      log.Errorf("failed to get grpc transport credentials, error: %s", opt.error().Text());
      return Fail(opt.error());
    }
    creds = opt->credentials;
    // The TLS options also change the channel arguments, so both must reach CreateCustomChannel.
    opt->ApplyTo(args);
  }
  // The load repeats its specialisation call every 150 ms: reconnect as quickly.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  // Repeated failures back off from 100 ms up to this cap of one second.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Does not wait for a connection: an unreachable runtime shows up in the first call, not here.
  auto ch = grpc::CreateCustomChannel(address, creds, args);
  if (!ch) return Fail("failed to dial " + address);
  return ch;
}

Result<std::pair<ConnOptions, std::shared_ptr<TinyComm>>> Build(ConnOptions options,
                                                                const WorkerConfigFn& conf) {
  if (options.connectType.empty()) options.connectType = "tcp";
  auto comm = std::make_shared<TinyComm>();
  if (!options.grpcAddress.empty()) {
    auto ch = buildGrpcConnection(options.grpcAddress, conf);
    if (!ch) {
      logger::GetLogger().Errorf("grpcClient connect failed %s", ch.error().Text());
      return Fail(ch.error());
    }
    comm->channel_ = *ch;
    comm->client_ = std::make_unique<TinyComm::Stub>();
    comm->client_->stub = specialize::Specialize::NewStub(*ch);
  }
  return std::make_pair(std::move(options), std::move(comm));
}

}  // namespace taskweave::worker::runtime::rpc::connect
