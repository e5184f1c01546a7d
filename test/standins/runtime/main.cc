// twruntime: a stand-in language runtime for tests. Serves RuntimeRPC.MessageStream and
// Specialize.InitRuntime on 127.0.0.1 (or --address) at --port (TWRUNTIME_PORT; 0 picks a free
// port) and prints the port as the first line of standard output. Behaviour knobs: see peer.h.
// Stops on SIGINT or SIGTERM.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/common/grpcutil/presets.h"
#include "test/standins/runtime/peer.h"

namespace rt = taskweave::test::standins::runtime;

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::map<std::string, std::string> flags;
  if (const char* port = std::getenv("TWRUNTIME_PORT")) flags["port"] = port;
  flags["address"] = "127.0.0.1";
  std::map<std::string, std::string> given;
  auto behaviour = rt::ParseBehaviour(argc, argv, given);
  if (!behaviour) {
    std::fprintf(stderr, "twruntime: %s\n", behaviour.error().c_str());
    return 2;
  }
  for (auto& [k, v] : given) flags[k] = v;
  for (const auto& [k, v] : flags) {
    if (k != "port" && k != "address") {
      std::fprintf(stderr, "twruntime: flag provided but not defined: -%s\n", k.c_str());
      return 2;
    }
  }

  rt::StreamService stream(*behaviour);
  rt::SpecializeService specialize(*behaviour);
  grpc::ServerBuilder builder;
  taskweave::common::grpcutil::ApplyStreamServerOptions(builder);
  int port = 0;
  const std::string listen = flags["address"] + ":" + (flags.count("port") ? flags["port"] : "0");
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&stream);
  builder.RegisterService(&specialize);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "twruntime: failed to listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(0);
}
