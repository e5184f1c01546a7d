// The invoke server: the one load operation of the worker. Each load builds the adapter of the
// configuration's runtime kind, starts an idle-pause watch and loads the function. One Server
// per process (held by the worker's start-up); LoadAndServe and DeleteInstance may run
// concurrently (the current adapter is swapped under a lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/runtime/runtime.h"

namespace taskweave::worker::rtmgr {
class RuntimeManager;
}  // namespace taskweave::worker::rtmgr

namespace taskweave::worker::runtime {
class ProcessLimit;
}  // namespace taskweave::worker::runtime

namespace taskweave::worker::invoke {

class Server {
 public:
  // registry and limit default to the process's; conn gives the current runtime-manager
  // connection (may give null).
  Server(runtime::Registry* registry = nullptr, runtime::ProcessLimit* limit = nullptr,
         std::function<rtmgr::RuntimeManager*()> conn = {});

  Status LoadAndServe(config::Configuration& conf);
  void DeleteInstance(const std::string& runtimeID);
  std::shared_ptr<runtime::Runtime> Runtime() const;

 private:
  runtime::Registry* registry_;
  runtime::ProcessLimit* limit_;
  std::function<rtmgr::RuntimeManager*()> conn_;
  mutable std::mutex mu_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace taskweave::worker::invoke
