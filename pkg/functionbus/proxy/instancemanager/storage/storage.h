// The bus's state store: one opaque byte string per instance, kept under the instance's ID in
// Redis or in an object store, chosen by the task configuration's "busstorageconfig".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::functionbus::config {
struct BusStorageConfig;
}

namespace taskweave::functionbus::proxy::instancemanager::storage {

// Shared by every task of the bus and the local scheduler; implementations accept concurrent use.
class StoreProvider {
 public:
  virtual ~StoreProvider() = default;
  virtual Status Close() = 0;
  virtual Status Delete(std::string_view key) = 0;
  // A missing key is an error.
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // "redis" or "minio".
  virtual std::string String() const = 0;
};

// The text every state operation fails with when the process runs without a store.
inline constexpr std::string_view kNoStateClient = "StateClient is nil";

// Makes the configured store, or none (null) for an unknown "storagetype" or a failed creation.
std::shared_ptr<StoreProvider> NewStoreClient(const config::BusStorageConfig& cfg);

}  // namespace taskweave::functionbus::proxy::instancemanager::storage
