// twruntime: a stand-in language runtime. It first drains standard input (a runtime manager
// writes the TLS material there and closes it), then serves RuntimeRPC.MessageStream and
// Specialize.InitRuntime at the first of: POSIX_LISTEN_ADDR (host:port; an empty host is
// 127.0.0.1), -grpcAddress=host:port, or --address (default 127.0.0.1) and --port (TWRUNTIME_PORT;
// 0 picks a free port). It prints the port as the first line of standard output. The other
// arguments a runtime manager passes (-runtimeId=, -logLevel=, ...) are accepted and ignored.
// Handler and behaviour knobs: see peer.h (`--handler=exec -- PROGRAM [ARGS...]` runs the user's
// program per call: exec.h). Needs nothing of its environment (no PATH, no home directory) and
// writes no file. Stops on SIGINT or SIGTERM.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/utils/utils.h"
#include "test/standins/runtime/peer.h"

namespace rt = taskweave::test::standins::runtime;

namespace {

// Reads standard input to its end and wipes what was read. A terminal is left alone, so the
// program can be started by hand.
void DrainStandardInput() {
  if (::isatty(STDIN_FILENO)) return;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // the end, or no usable standard input at all
  }
  taskweave::common::utils::ClearByteMemory(std::span<std::uint8_t>(buf, sizeof buf));
}

// The address to listen at; empty (with a message in `error`) when it is not usable.
std::string ListenAddress(const std::map<std::string, std::string>& flags, std::string& error) {
  if (const char* posix = std::getenv("POSIX_LISTEN_ADDR"); posix && *posix) {
    const std::string addr = posix;
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos || colon + 1 == addr.size()) {
      error = "POSIX_LISTEN_ADDR \"" + addr + "\" is not host:port";
      return {};
    }
    // No host: the runtime address the worker dials is then 127.0.0.1 as well.
    return colon == 0 ? "127.0.0.1" + addr : addr;
  }
  if (auto it = flags.find("grpcAddress"); it != flags.end() && !it->second.empty()) {
    return it->second;
  }
  const std::string port = flags.count("port") ? flags.at("port") : "0";
  return flags.at("address") + ":" + port;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The exec handler's children are collected by the reaper thread; a program that ends
  // before it has read its input must not end this process with SIGPIPE.
  taskweave::common::childproc::BlockChildSignal();
  ::signal(SIGPIPE, SIG_IGN);

  DrainStandardInput();

  std::map<std::string, std::string> flags;
  if (const char* port = std::getenv("TWRUNTIME_PORT")) flags["port"] = port;
  flags["address"] = "127.0.0.1";
  std::map<std::string, std::string> given;
  auto behaviour = rt::ParseBehaviour(argc, argv, given);
  if (!behaviour) {
    std::fprintf(stderr, "twruntime: %s\n", behaviour.error().c_str());
    return 2;
  }
  const std::set<std::string> accepted = {"port",     "address", "grpcAddress",       "runtimeId",
                                          "logLevel", "jobId",   "runtimeConfigPath", "rpcAddress",
                                          "logPath"};
  for (auto& [k, v] : given) {
    if (!accepted.count(k)) {
      std::fprintf(stderr, "twruntime: flag provided but not defined: -%s\n", k.c_str());
      return 2;
    }
    flags[k] = v;
  }
  std::string error;
  const std::string listen = ListenAddress(flags, error);
  if (listen.empty()) {
    std::fprintf(stderr, "twruntime: %s\n", error.c_str());
    return 2;
  }

  rt::StreamService stream(*behaviour);
  rt::SpecializeService specialize(*behaviour);
  grpc::ServerBuilder builder;
  taskweave::common::grpcutil::ApplyStreamServerOptions(builder);
  int port = 0;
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
