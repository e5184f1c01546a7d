// The Redis kind of the bus's state store: the state bytes of an instance are the Redis string
// value under its ID, written with SET (no expiry), read with GET and removed with DEL.
// A Client owns its Redis command client; every method may run from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/redisclient/redisclient.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage {

class Client final : public StoreProvider {
 public:
  explicit Client(std::unique_ptr<taskweave::common::redisclient::Client> client);

  // Logs and reports success; the connection stays up for the life of the process.
  Status Close() override;
  Status Delete(std::string_view key) override;
  // A missing key fails with the Redis client's nil-reply error ("redis: nil").
  Result<std::string> Get(std::string_view key) override;
  Status Put(std::string_view key, std::string_view value) override;
  std::string String() const override { return "redis"; }

 private:
  std::unique_ptr<taskweave::common::redisclient::Client> client_;
};

// Deciphers the configured password with the configuration work key (an undecipherable one
// becomes empty) and connects in serverMode ("single" or "cluster"; a cluster's addresses are
// joined by ","), checked by a PING. options are applied after the TLS switch (TLS files and
// time-outs for tests and special set-ups).
Result<std::shared_ptr<Client>> CreateRedisStoreClient(
    std::string_view serverAddr, std::string_view serverMode, std::string_view encryptedPassword,
    bool enableTLS, const std::vector<taskweave::common::redisclient::Option>& options = {});

}  // namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage
