// Waiting in a test for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace taskweave::test::support {

// Polls `cond` every `step` until it holds or `limit` has passed; then its last answer.
template <class Pred>
bool Eventually(Pred&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace taskweave::test::support
