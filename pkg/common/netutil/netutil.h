// TryWithListen: retries a listen until the address is free. Up to `attempts` tries; after each
// failed one the failure is logged and the retry waits `pause` (also after the last one). The
// first listener obtained is returned at once; after the last failure, its error. A stop
// request ends the retries at once (a pause included) with the last error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "pkg/common/result/result.h"

namespace taskweave::common::netutil {

struct ListenRetryOptions {
  int attempts = 60;
  std::chrono::milliseconds pause = std::chrono::seconds(3);
  // Ends the retries (the module's stop signal, for instance).
  std::stop_token stop;
  // How a pause is spent; empty: wait in the calling thread until the pause ends or stop.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One attempt: Ok when listening, else the listen error. The address is used in log lines only.
Status RetryListen(const std::function<Status()>& attempt, std::string_view address,
                   const ListenRetryOptions& options = {});

// listen: a callable returning Result<L> (L the listener type, e.g. an open socket or server).
template <class F>
auto TryWithListen(F&& listen, std::string_view address, const ListenRetryOptions& options = {})
    -> decltype(listen()) {
  using R = decltype(listen());
  std::optional<typename R::value_type> listener;
  Status st = RetryListen(
      [&]() -> Status {
        R r = listen();
        if (!r) return Fail(std::move(r).error());
        listener.emplace(std::move(*r));
        return Ok();
      },
      address, options);
  if (!st) return Fail(std::move(st).error());
  return std::move(*listener);
}

}  // namespace taskweave::common::netutil
