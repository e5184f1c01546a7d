#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

#include "pkg/common/logger/log.h"
#include "pkg/functionbus/config/config.h"

namespace taskweave::functionbus::proxy::instancemanager::storage {

std::shared_ptr<StoreProvider> NewStoreClient(const config::BusStorageConfig& cfg) {
  // The Redis and object stores are chosen here once their packages land.
  common::logger::GetLogger().Infof("invalid StorageType, StorageType: %s ", cfg.StorageType);
  return nullptr;
}

}  // namespace taskweave::functionbus::proxy::instancemanager::storage
