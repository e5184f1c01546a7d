// Internal to the Manager's sources: the state of one start request and of one running runtime.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/runtime-manager/process/command.h"
#include "pkg/runtime-manager/process/locked_secret.h"
#include "pkg/runtime-manager/process/manager.h"
#include "pkg/runtime-manager/runtime/request.h"

namespace taskweave::runtime_manager::process {

// What every attempt of one start (and every restart of its runtime) uses; fixed once built.
struct Manager::Start {
  runtime::StartRequest request;
  uint32_t uid = kRuntimeUID;
  uint32_t gid = kRuntimeGID;
  std::vector<std::string> args;
  EnvLists envs;
  int32_t rpcPort = 0;
  int32_t grpcPort = 0;
  // The TLS document on the runtime's standard input. Held for the start only, except for
  // runtimes without an instance (the only ones restarted), which keep it until their stop.
  mutable std::mutex tlsMu;
  mutable std::unique_ptr<LockedSecret> tls;
};

// wrapperProcess's entry: the runtime's current process. The stop and the supervision meet
// under mu: a stop marks the runtime stopped and kills the process it finds; a restart installs
// its process only while the runtime is not stopped.
struct Manager::Runtime {
  std::string runtimeID;
  std::shared_ptr<const Start> start;  // its TLS document is wiped at the stop
  std::mutex mu;
  std::optional<common::childproc::Child> child;
  bool stopped = false;
  common::concurrency::StopSignal stop;  // closed by the stop: ends the restart pause
};

}  // namespace taskweave::runtime_manager::process
