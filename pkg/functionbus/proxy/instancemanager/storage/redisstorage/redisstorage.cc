/*
 * Keeps state values in Redis through one owned command client, and builds that client from an
 * enciphered password. Put, Get and Delete pass the key on unchanged, each with a single call on
 * the client, and keep nothing between calls. Put and Delete log their outcome, while Get returns
 * the client's result unlogged and leaves reporting to its caller.
 */
#include "pkg/functionbus/proxy/instancemanager/storage/redisstorage/redisstorage.h"

#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/functionbus/config/config.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage {

namespace logger = taskweave::common::logger;
namespace redisclient = taskweave::common::redisclient;
namespace utils = taskweave::common::utils;

Client::Client(std::unique_ptr<redisclient::Client> client) : client_(std::move(client)) {}

Status Client::Close() {
  logger::GetLogger().Infof("stopped connection to redis client");
  return Ok();
}

Status Client::Delete(std::string_view key) {
  auto& log = logger::GetLogger();
  // Only an error counts as failure. The number of removed keys is not looked at, so deleting a
  // missing key succeeds.
  auto n = client_->Del({key});
  if (!n) {
    log.Errorf("deleting key %s error: %s", key, n.error().Text());
    return Fail(std::move(n).error());
  }
  log.Debug("delete key successfully", logger::String("key", key));
  return Ok();
}

Result<std::string> Client::Get(std::string_view key) { return client_->Get(key); }

Status Client::Put(std::string_view key, std::string_view value) {
  auto& log = logger::GetLogger();
  if (Status st = client_->Set(key, value); !st) {
    log.Error("failed to save state", logger::String("key", key), logger::Err(st.error()));
    return st;
  }
  log.Debug("save state successfully", logger::String("key", key));
  return Ok();
}

Result<std::shared_ptr<Client>> CreateRedisStoreClient(
    std::string_view serverAddr, std::string_view serverMode, std::string_view encryptedPassword,
    bool enableTLS, const std::vector<redisclient::Option>& options) {
  // The plain password lives only in this buffer and in the client; it is wiped on every way out.
  const utils::SecretBuffer password(config::GetRedisPassword(encryptedPassword));
  std::vector<redisclient::Option> all;
  // One place more than the caller's options, for the TLS switch.
  all.reserve(options.size() + 1);
  // The switch goes in first, so a caller's option that touches the same setting is applied after
  // it.
  all.push_back(redisclient::SetEnableTLS(enableTLS));
  all.insert(all.end(), options.begin(), options.end());
  // The view points into password, which stays alive until this function returns.
  auto c = redisclient::New(serverMode, serverAddr, password.view(), all);
  if (!c) {
    logger::GetLogger().Errorf("failed to new a redis client, %s", c.error().Text());
    return Fail(std::move(c).error());
  }
  return std::make_shared<Client>(std::move(*c));
}

}  // namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage
