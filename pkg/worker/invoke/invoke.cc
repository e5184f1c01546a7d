/*
 * Turns a configuration into a loaded function: the registry builds the adapter, the server stores
 * it under its lock, the process limit is reset and set to watch the request count, and only then
 * is the function loaded. DeleteInstance later acts on whichever adapter was stored last.
 */
#include "pkg/worker/invoke/invoke.h"

#include "pkg/common/logger/log.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/runtime/process_limit.h"

namespace taskweave::worker::invoke {

Server::Server(runtime::Registry* registry, runtime::ProcessLimit* limit,
               std::function<rtmgr::RuntimeManager*()> conn)
    : registry_(registry ? registry : &runtime::ProcessRegistry()),
      limit_(limit ? limit : &runtime::GlobalProcessLimit()),
      conn_(conn ? std::move(conn) : [] { return rtmgr::ExistingRuntimeManager(); }) {}

std::shared_ptr<runtime::Runtime> Server::Runtime() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

Status Server::LoadAndServe(config::Configuration& conf) {
  auto rt = registry_->NewRuntime(conf);
  {
    std::lock_guard lock(mu_);
    // A failed build stores null, so the adapter of an earlier load is dropped and DeleteInstance
    // then does nothing.
    runtime_ = rt ? *rt : nullptr;
  }
  if (!rt) return Fail(rt.error());
  limit_->ResetPauseState();
  limit_->WatchRuntimeRequestCount(conn_());
  if (auto s = (*rt)->HotLoad(conf); !s) {
    common::logger::GetLogger().Errorf("failed to load the function, error: %s", s.error().Text());
    return s;
  }
  return Ok();
}

void Server::DeleteInstance(const std::string& runtimeID) {
  if (auto rt = Runtime()) rt->DeleteRuntimeInstance(runtimeID);
}

}  // namespace taskweave::worker::invoke
