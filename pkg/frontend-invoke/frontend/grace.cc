#include "pkg/frontend-invoke/frontend/grace.h"

namespace taskweave::frontend_invoke::frontend {

namespace {
std::atomic<bool>& Flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

WaitGroup& HandlerWaitGroup() {
  static WaitGroup* wg = new WaitGroup();
  return *wg;
}

bool GraceExitFlag() { return Flag().load(std::memory_order_acquire); }

void GraceExit() {
  Flag().store(true, std::memory_order_release);
  HandlerWaitGroup().Wait();
}

}  // namespace taskweave::frontend_invoke::frontend
