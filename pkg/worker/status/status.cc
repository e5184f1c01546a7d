/*
 * Keeps one process-wide status number behind a reader-writer lock, starting at kWaiting, and
 * turns status numbers into text.
 */
#include "pkg/worker/status/status.h"

#include <mutex>
#include <shared_mutex>

namespace taskweave::worker::status {
namespace {

std::shared_mutex mu;
std::int32_t current = kWaiting;

}  // namespace

std::string String(std::int32_t s) {
  switch (s) {
    case kWaiting:
      return "waiting";
    case kInitializing:
      return "initializing";
    case kReady:
      return "ready";
    default:
      return "Unknown status - " + std::to_string(s);
  }
}

void Set(std::int32_t s) {
  std::unique_lock lock(mu);
  current = s;
}

std::int32_t Get() {
  std::shared_lock lock(mu);
  return current;
}

// Comparing and writing share one exclusive lock, so when two threads race from kWaiting to
// kInitializing, one gets true and the other false.
bool CompareAndSet(std::int32_t expected, std::int32_t value) {
  std::unique_lock lock(mu);
  if (current != expected) return false;
  current = value;
  return true;
}

}  // namespace taskweave::worker::status
