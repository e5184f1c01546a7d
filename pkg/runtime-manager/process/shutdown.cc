// The runtime manager's shutdown and its zombie reaper.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "pkg/common/childproc/reaper.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/runtime-manager/process/manager.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;
namespace concurrency = common::concurrency;

// Does not return: after the stop signal or the loss of the connection it notifies the worker,
// waits at most graceWait for the answer, and ends the process with status 0 even on a timeout.
void GracefulShutdown(Manager& manager, concurrency::StopSignal stop,
                      std::chrono::milliseconds graceWait) {
  const auto& log = logger::GetLogger();
  concurrency::StopSignal lost = manager.ConnectionLost();
  {
    concurrency::StopSignal either;
    // A stop_callback runs at once if its token has already been stopped, so a signal that came
    // before this point still ends the wait.
    std::stop_callback onStop(stop.Token(), [either] { either.Stop(); });
    std::stop_callback onLost(lost.Token(), [either] { either.Stop(); });
    either.Wait();
  }
  // If both signals have fired by now, the lost connection is the one reported.
  if (lost.Stopped()) {
    log.Warnf("process exit signal is closed");
  } else {
    log.Warnf("runtime-manager received termination signal, shutdown");
  }
  if (auto conn = manager.Connection()) {
    if (auto st = conn->SendMessageWithNoResp(common::tcpmsg::BuildMessage(kMsgManagerExit, {}));
        !st) {
      log.Warnf("failed to send message to worker: %s", st.error().Text());
    }
  }
  if (manager.GracefulExitReceived().WaitFor(graceWait)) {
    log.Warnf("process exit signal on no request is closed");
  } else {
    log.Warnf("runtime-manager graceful shutdown timeout");
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so the log and open
  // streams are flushed by hand first.
  log.Infof("runtime-manager shutdown after processing graceful exit");
  (void)log.Sync();
  logger::FlushAsyncSinks();
  std::fflush(nullptr);
  std::_Exit(0);
}

void ReapZombies(concurrency::StopSignal stop) {
  auto& reaper = common::childproc::Reaper::Default();
  // Installed before Start, so that the first child collected is already reported.
  reaper.SetUnregisteredObserver([](pid_t pid, const common::childproc::ExitStatus&, int raw) {
    const auto& log = logger::GetLogger();
    log.Debugf(" received signal %v", "child exited");
    log.Warnf("cleanup: pid=%d, status=%+v", pid, raw);
  });
  if (auto st = reaper.Start(); !st) {
    logger::GetLogger().Errorf("failed to start the child reaper: %s", st.error().Text());
  }
  stop.Wait();
  reaper.SetUnregisteredObserver(nullptr);
  logger::GetLogger().Warnf("zombie reaper exits because of the termination signal");
}

}  // namespace taskweave::runtime_manager::process
