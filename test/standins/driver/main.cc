// twdriver: a stand-in job driver for tests. Serves RuntimeRPC.MessageStream like a runtime (it
// answers notifications and, with --print-notify, prints them), then makes itself known to the
// bus at --bus with DiscoverDriver {driverIP = --address, driverPort = the port it listens on,
// jobID = --job-id}. Standard output: the port, then "discovered" once the bus answered.
// Exits 1 when the bus cannot be reached or refuses; otherwise stops on SIGINT or SIGTERM.
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "bus_service.grpc.pb.h"
#include "pkg/common/grpcutil/presets.h"
#include "test/standins/runtime/peer.h"

namespace rt = taskweave::test::standins::runtime;
namespace gu = taskweave::common::grpcutil;

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::map<std::string, std::string> flags = {{"address", "127.0.0.1"}, {"port", "0"}};
  std::map<std::string, std::string> given;
  auto behaviour = rt::ParseBehaviour(argc, argv, given);
  if (!behaviour) {
    std::fprintf(stderr, "twdriver: %s\n", behaviour.error().c_str());
    return 2;
  }
  for (auto& [k, v] : given) {
    if (k != "port" && k != "address" && k != "bus" && k != "job-id") {
      std::fprintf(stderr, "twdriver: flag provided but not defined: -%s\n", k.c_str());
      return 2;
    }
    flags[k] = v;
  }
  if (flags["bus"].empty()) {
    std::fprintf(stderr, "twdriver: --bus host:port is required\n");
    return 2;
  }

  rt::StreamService stream(*behaviour);
  grpc::ServerBuilder builder;
  gu::ApplyStreamServerOptions(builder);
  int port = 0;
  const std::string listen = flags["address"] + ":" + flags["port"];
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&stream);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "twdriver: failed to listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  grpc::ChannelArguments args;
  auto channel = gu::DialBlocking(flags["bus"], grpc::InsecureChannelCredentials(), args,
                                  gu::kStreamDialTimeout);
  if (!channel) {
    std::fprintf(stderr, "twdriver: dial %s: %s\n", flags["bus"].c_str(), channel.error().c_str());
    std::_Exit(1);
  }
  auto bus = bus_service::BusService::NewStub(*channel);
  bus_service::DiscoverDriverRequest req;
  req.set_driverip(flags["address"]);
  req.set_driverport(std::to_string(port));
  req.set_jobid(flags["job-id"]);
  bus_service::DiscoverDriverResponse rsp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (grpc::Status st = bus->DiscoverDriver(&ctx, req, &rsp); !st.ok()) {
    std::fprintf(stderr, "twdriver: DiscoverDriver: %s\n", st.error_message().c_str());
    std::_Exit(1);
  }
  std::printf("discovered\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(0);
}
