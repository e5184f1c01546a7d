// twworkeragent: a stand-in worker agent for tests. Serves WorkerAgentService on 127.0.0.1 at
// --port (0 picks a free port) and prints the port as the first line of standard output. With
// --register=<host:port> it registers with that local scheduler on start (--worker-id,
// --node-id, --node-name, --cpu, --memory describe it). --cpu and --memory are also reported
// as its system metrics. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "test/standins/workeragent/workeragent.h"

namespace wa = taskweave::test::standins::workeragent;

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::map<std::string, std::string> flags = {
      {"port", "0"},   {"worker-id", "worker-1"}, {"node-id", ""},  {"node-name", "node"},
      {"cpu", "4000"}, {"memory", "8192"},        {"register", ""}, {"exception", ""}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    while (!arg.empty() && arg[0] == '-') arg.erase(0, 1);
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (!flags.count(arg)) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", arg.c_str());
      return 2;
    }
    flags[arg] = value;
  }

  auto agent = wa::WorkerAgentStandin::Start(std::atoi(flags["port"].c_str()));
  if (!agent) {
    std::fprintf(stderr, "twworkeragent: %s\n", agent.error().c_str());
    return 1;
  }
  const float cpu = std::strtof(flags["cpu"].c_str(), nullptr);
  const float memory = std::strtof(flags["memory"].c_str(), nullptr);
  (*agent)->SetSystemMetrics({{"CPU", {cpu, 0}}, {"Memory", {memory, 0}}});
  wa::Knobs knobs;
  knobs.exceptionBody = flags["exception"];
  (*agent)->SetKnobs(knobs);
  std::printf("%d\n", (*agent)->Port());
  std::fflush(stdout);

  if (!flags["register"].empty()) {
    ::scheduler::RegisterWorkerRequest req;
    req.set_ip("127.0.0.1");
    req.set_port(std::to_string((*agent)->Port()));
    req.set_nodeip("127.0.0.1");
    req.set_nodename(flags["node-name"]);
    req.set_nodeid(flags["node-id"]);
    req.set_workeragentid(flags["worker-id"]);
    req.set_allocatablecpu(static_cast<long long>(cpu));
    req.set_allocatablememory(static_cast<long long>(memory));
    auto resp = wa::WorkerAgentStandin::RegisterWorker(flags["register"], req);
    if (!resp) {
      std::fprintf(stderr, "twworkeragent: %s\n", resp.error().c_str());
    } else if (resp->code() != 0) {
      std::fprintf(stderr, "twworkeragent: registration refused: %d %s\n",
                   static_cast<int>(resp->code()), resp->message().c_str());
    }
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*agent)->Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
