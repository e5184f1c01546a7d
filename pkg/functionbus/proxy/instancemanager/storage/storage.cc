/*
 * Matches the configured type exactly, case included, and passes that kind's connection settings
 * to its factory. An unknown type is logged here and gives null. A failed creation also gives
 * null, but this function adds no log line for it, so the caller can't tell the two apart by the
 * result.
 */
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

#include "pkg/common/logger/log.h"
#include "pkg/functionbus/config/config.h"
#include "pkg/functionbus/proxy/instancemanager/storage/redisstorage/redisstorage.h"
#include "pkg/functionbus/proxy/instancemanager/storage/s3storage/s3storage.h"

namespace taskweave::functionbus::proxy::instancemanager::storage {

std::shared_ptr<StoreProvider> NewStoreClient(const config::BusStorageConfig& cfg) {
  if (cfg.StorageType == "minio") {
    const auto& s3 = cfg.S3ClientConfig;
    auto c = s3storage::CreateS3StoreClient(s3.Endpoint, s3.AccessKey, s3.SecretKey, s3.Secure,
                                            s3.CaFile, s3.TrustedCA);
    if (!c) return nullptr;
    // Moves the client out of the result, so the caller owns it through the base pointer.
    return std::move(*c);
  }
  if (cfg.StorageType == "redis") {
    const auto& r = cfg.RedisClientConfig;
    auto c = redisstorage::CreateRedisStoreClient(r.ServerAddr, r.ServerMode, r.ServerPassword,
                                                  r.ServerEnableTLS);
    if (!c) return nullptr;
    return std::move(*c);
  }
  common::logger::GetLogger().Infof("invalid StorageType, StorageType: %s ", cfg.StorageType);
  return nullptr;
}

}  // namespace taskweave::functionbus::proxy::instancemanager::storage
