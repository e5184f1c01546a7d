// Watcher: one open watch stream, read event by event. Next runs on one thread; Stop may be
// called from any other to end the stream.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient {

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

struct WatchEvent {
  EventType type = EventType::kAdded;
  // The object (for kError the Status object).
  std::shared_ptr<const nlohmann::json> object;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; none when the stream ended. An ERROR event (e.g. 410 when the version is
  // too old) is returned as an API error.
  virtual Result<std::optional<WatchEvent>> Next(std::stop_token stop = {}) = 0;
  virtual void Stop() = 0;
};

}  // namespace taskweave::common::k8sclient
