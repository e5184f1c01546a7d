// twkube: the fake cluster API server for scripts. Prints its URL and serves until SIGINT or
// SIGTERM.
//   twkube [-port N (unused; a free port)] [-token T] [-kubeconfig PATH] [-cert F -key F]
//          [-kubelet-delay-ms N | -kubelet-never | -no-kubelet] [-node NAME=IP]...
// -no-kubelet leaves pods as they are created: another program (the pod runner) plays the
// kubelet.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/common/signals/signals.h"
#include "test/support/kube/fake_apiserver.h"

namespace kube = taskweave::test::support::kube;

int main(int argc, char** argv) {
  taskweave::common::signals::BlockStopSignals();
  kube::FakeOptions options;
  std::string kubeconfig;
  std::vector<std::pair<std::string, std::string>> nodes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", a.c_str());
        std::_Exit(2);
      }
      return argv[++i];
    };
    if (a == "-token") {
      options.token = next();
    } else if (a == "-kubeconfig") {
      kubeconfig = next();
    } else if (a == "-cert") {
      options.certFile = next();
    } else if (a == "-key") {
      options.keyFile = next();
    } else if (a == "-kubelet-delay-ms") {
      options.kubeletDelay = std::chrono::milliseconds(std::atoi(next().c_str()));
    } else if (a == "-kubelet-never") {
      options.kubeletDelay.reset();
    } else if (a == "-no-kubelet") {
      options.simulateKubelet = false;
    } else if (a == "-node") {
      std::string v = next();
      auto eq = v.find('=');
      nodes.emplace_back(v.substr(0, eq), eq == std::string::npos ? "127.0.0.1" : v.substr(eq + 1));
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", a.c_str());
      std::_Exit(2);
    }
  }
  auto server = kube::FakeApiServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "twkube: %s\n", server.error().c_str());
    std::_Exit(1);
  }
  for (const auto& [name, ip] : nodes) (*server)->AddNode(name, ip);
  if (!kubeconfig.empty()) {
    if (auto st = (*server)->WriteKubeconfig(kubeconfig); !st) {
      std::fprintf(stderr, "twkube: %s\n", st.error().c_str());
      std::_Exit(1);
    }
  }
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);
  taskweave::common::signals::WaitForSignal().Wait();
  (*server)->Stop();
  std::_Exit(0);
}
