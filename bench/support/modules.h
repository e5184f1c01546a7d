// The `taskweave` modules as the start-time benchmark and the start-time test start them: each
// with the least configuration it needs to reach its first listener (files written into a
// directory of the caller's), on loopback only. A module that needs etcd gets the endpoint it is
// given; a module that needs key material gets the key fixture's files. The one-shot fass-trigger
// has no listener: it runs until it exits, its invocation refused by a port where nothing
// listens.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/startup.h"
#include "pkg/common/result/result.h"

namespace taskweave::bench {

// What a module start needs from around it.
struct ModuleSurroundings {
  std::string binary;                                               // the taskweave program
  std::string etcdEndpoint;                                         // host:port
  std::vector<std::pair<std::string, std::string>> keyEnvironment;  // the key fixture's
  int firstPort = 0;  // a reserved block of kModulePorts ports
  // The worker's peers (WorkerPeers); 0: none listens there and the worker does not start.
  int localSchedulerPort = 0;
  int runtimeManagerPort = 0;
};

// The peers the worker registers with before it listens: a local scheduling service that takes
// every registration and a runtime manager stand-in, both on 127.0.0.1.
class WorkerPeers {
 public:
  static Result<std::unique_ptr<WorkerPeers>> Start();
  ~WorkerPeers();
  WorkerPeers(const WorkerPeers&) = delete;
  WorkerPeers& operator=(const WorkerPeers&) = delete;
  int LocalSchedulerPort() const;
  int RuntimeManagerPort() const;

 private:
  struct Parts;
  explicit WorkerPeers(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

inline constexpr int kModulePorts = 6;

struct ModuleStart {
  StartedProgram program;
  int port = 0;  // the listener timed (unused when the program runs to its exit)
};

// The modules, in the order the table of the benchmark lists them.
const std::vector<std::string>& ModuleNames();

// Writes the module's configuration under dir (created) and says how to start it.
Result<ModuleStart> PrepareModule(const std::string& module, const std::filesystem::path& dir,
                                  const ModuleSurroundings& around);

}  // namespace taskweave::bench
