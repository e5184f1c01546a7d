// twpodrunner: plays the kubelet of one machine for the worker manager's pool pods (see
// runner.h). Runs until SIGINT or SIGTERM, then stops every pod it runs and prints each of its
// processes' exit status.
//   twpodrunner -kubeconfig PATH -taskweave BIN -dir DIR -etcd HOST:PORT -bus-grpc-port P
//               [-node NAME] [-host-ip IP] [-log-level L] [-runtime-ports N]
//               [-ready-timeout-ms N] [-kill-grace-ms N] [-set-cmd-cred=false]
//               [-worker-resource DIR] [-object-store URL] [-env NAME=VALUE]...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/k8sclient/config.h"
#include "pkg/common/signals/signals.h"
#include "tools/podrunner/runner.h"

namespace pr = taskweave::tools::podrunner;

namespace {

// Ends with _Exit, so no static destructors run. Being noreturn, it also lets Number end without a
// return value on its failure path.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(
      stderr,
      "%s\nusage: twpodrunner -kubeconfig PATH -taskweave BIN -dir DIR -etcd HOST:PORT "
      "-bus-grpc-port P [-node NAME] [-host-ip IP] [-log-level L] [-runtime-ports N] "
      "[-ready-timeout-ms N] [-kill-grace-ms N] [-set-cmd-cred=false] [-worker-resource DIR] "
      "[-object-store URL] [-env NAME=VALUE]...\n",
      why.c_str());
  std::_Exit(2);
}

// stoi stops at the first character that is no digit, so the count of used characters must match
// the whole text: "10ms" uses 2 of 4 and is refused. Negative numbers are refused too, and a
// number too big for int throws and ends in Usage as well.
int Number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    const int v = std::stoi(text, &used);
    if (used == text.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  Usage("invalid value \"" + text + "\" for flag -" + flag);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before Runner::Start makes threads. They inherit the signal mask, and a stop signal
  // delivered to an unblocked thread would end the process before the pods are stopped.
  taskweave::common::signals::BlockStopSignals();
  taskweave::common::childproc::BlockChildSignal();
  pr::RunnerOptions o;
  std::string kubeconfig;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Turns "--dir" into "-dir", so both spellings reach the same comparison.
    if (a.starts_with("--")) a.erase(0, 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only: "-env=A=B" gives the flag "-env" and the value "A=B".
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Takes the value after '=' if there was one, else consumes the following argument by
    // advancing i. Call it at most once per flag.
    auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) Usage("flag needs an argument: " + a);
      return argv[++i];
    };
    if (a == "-kubeconfig") {
      kubeconfig = next();
    } else if (a == "-taskweave") {
      o.binary = next();
    } else if (a == "-dir") {
      o.rootDir = next();
    } else if (a == "-etcd") {
      o.etcd = next();
    } else if (a == "-bus-grpc-port") {
      o.busGrpcPort = next();
    } else if (a == "-worker-resource") {
      o.workerResourceDir = next();
    } else if (a == "-object-store") {
      o.objectStore = next();
    } else if (a == "-node") {
      o.nodeName = next();
    } else if (a == "-host-ip") {
      o.hostIP = next();
    } else if (a == "-log-level") {
      o.logLevel = next();
    } else if (a == "-runtime-ports") {
      o.runtimePorts = Number("runtime-ports", next());
    } else if (a == "-ready-timeout-ms") {
      o.readyTimeout = std::chrono::milliseconds(Number("ready-timeout-ms", next()));
    } else if (a == "-kill-grace-ms") {
      o.killGrace = std::chrono::milliseconds(Number("kill-grace-ms", next()));
    } else if (a == "-set-cmd-cred") {
      // Does not call next(): a bare flag means true and must not swallow the argument after it,
      // so a false value has to be joined with '='.
      o.setCmdCred = !hasValue || value == "true";
    } else if (a == "-env") {
      o.env.push_back(next());
    } else {
      Usage("flag provided but not defined: " + a);
    }
  }
  if (kubeconfig.empty() || o.binary.empty() || o.rootDir.empty() || o.etcd.empty() ||
      o.busGrpcPort.empty()) {
    Usage("-kubeconfig, -taskweave, -dir, -etcd and -bus-grpc-port are required");
  }
  auto kube = taskweave::common::k8sclient::BuildConfigFromFlags("", kubeconfig);
  if (!kube) {
    std::fprintf(stderr, "twpodrunner: %s\n", kube.error().Text().c_str());
    std::_Exit(1);
  }
  o.kube = *kube;
  auto runner = pr::Runner::Start(o);
  if (!runner) {
    std::fprintf(stderr, "twpodrunner: %s\n", runner.error().Text().c_str());
    std::_Exit(1);
  }
  // The registrar's port is chosen at run time, so it is printed for whoever started the program.
  // The flush gets it through a pipe at once.
  std::printf("registrar=127.0.0.1:%d\n", (*runner)->RegistrarPort());
  std::fflush(stdout);
  taskweave::common::signals::WaitForSignal().Wait();
  (*runner)->Stop();
  // _Exit does not flush stdio buffers, so the exit status lines would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);
}
