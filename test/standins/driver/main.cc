// twdriver: a stand-in job driver for tests. Serves RuntimeRPC.MessageStream like a runtime (it
// answers notifications and, with --print-notify, prints them), then makes itself known to the
// bus at --bus with DiscoverDriver {driverIP = --address, driverPort = the port it listens on,
// jobID = --job-id}. Standard output: the port, then "discovered" once the bus answered.
// With --keep FUNCTION_KEY (and --etcd host:port) it then keeps one instance of that function
// running, created through the bus as this driver: "running ID" for each instance that runs,
// "gone ID" when its route goes or leaves Running, and the next one is created at once.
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
#include <string>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "pkg/common/grpcutil/presets.h"
#include "test/standins/createinstance/create.h"
#include "test/standins/runtime/peer.h"

namespace ci = taskweave::test::standins::createinstance;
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
    if (k != "port" && k != "address" && k != "bus" && k != "job-id" && k != "keep") {
      std::fprintf(stderr, "twdriver: flag provided but not defined: -%s\n", k.c_str());
      return 2;
    }
    flags[k] = v;
  }
  if (flags["bus"].empty()) {
    std::fprintf(stderr, "twdriver: --bus host:port is required\n");
    return 2;
  }
  if (!flags["keep"].empty() && behaviour->etcd.empty()) {
    std::fprintf(stderr, "twdriver: --keep needs --etcd host:port\n");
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
  // The bus forgets the driver when it restarts; a repeated discovery is harmless.
  auto discover = [&bus, req]() -> taskweave::Status {
    bus_service::DiscoverDriverResponse rsp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (grpc::Status st = bus->DiscoverDriver(&ctx, req, &rsp); !st.ok()) {
      return taskweave::Fail("DiscoverDriver: " + st.error_message());
    }
    return taskweave::Ok();
  };
  if (taskweave::Status st = discover(); !st) {
    std::fprintf(stderr, "twdriver: %s\n", st.error().c_str());
    std::_Exit(1);
  }
  std::printf("discovered\n");
  std::fflush(stdout);

  std::jthread keeper;
  if (!flags["keep"].empty()) {
    ci::CreateOptions o;
    o.busAddress = flags["bus"];
    o.etcdEndpoint = behaviour->etcd;
    o.functionKey = flags["keep"];
    // The bus takes the caller for this driver by its address and port.
    o.identity = "driver-" + flags["address"] + "-" + std::to_string(port);
    ci::KeepOptions keep;
    keep.beforeCreate = discover;
    keep.onRunning = [](const std::string& id) {
      std::printf("running %s\n", id.c_str());
      std::fflush(stdout);
    };
    keep.onGone = [](const std::string& id) {
      std::printf("gone %s\n", id.c_str());
      std::fflush(stdout);
    };
    keep.onError = [](const taskweave::Error& e) {
      std::fprintf(stderr, "twdriver: %s\n", e.Text().c_str());
    };
    keeper = std::jthread([o, keep](std::stop_token stop) { ci::KeepRunning(o, keep, stop); });
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  keeper.request_stop();
  if (keeper.joinable()) keeper.join();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(0);
}
