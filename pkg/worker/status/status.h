// The worker's load status: one process-wide value under a read-write lock.
#pragma once

#include <cstdint>
#include <string>

namespace taskweave::worker::status {

enum Status : std::int32_t {
  kWaiting = 0,       // no function loaded by this process
  kInitializing = 1,  // a start-time reload is running
  kReady = 2,         // the start-time reload has finished
};

// "waiting", "initializing", "ready", or "Unknown status - %d".
std::string String(std::int32_t s);

void Set(std::int32_t s);
std::int32_t Get();
// Replaces the value when it equals expected; whether it did.
bool CompareAndSet(std::int32_t expected, std::int32_t value);

}  // namespace taskweave::worker::status
