#include "pkg/functionbus/utils/delay_exit.h"

#include <atomic>
#include <thread>

#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::utils {
namespace {

std::atomic<std::int64_t> delayMs{std::chrono::milliseconds(kDefaultDelayExit).count()};

}  // namespace

void DelayExit(std::string_view module, const taskweave::Error& err) {
  taskweave::common::logger::GetLogger().Errorf("panic, module: %s, err: %s", module, err.Text());
  // A deliberate hold of this task only: nothing waits for it to end early.
  std::this_thread::sleep_for(DelayExitDuration());
}

void SetDelayExitDuration(std::chrono::milliseconds delay) { delayMs.store(delay.count()); }

std::chrono::milliseconds DelayExitDuration() { return std::chrono::milliseconds(delayMs.load()); }

}  // namespace taskweave::functionbus::utils
