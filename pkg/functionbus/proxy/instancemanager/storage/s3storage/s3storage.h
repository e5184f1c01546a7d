// The object-store kind of the bus's state store: each instance has a bucket of its own named
// by its ID, holding one object whose key is also the ID and whose body is the state bytes.
// A key must be one plain path segment (see ValidKey); anything else is refused before a
// request is built. An S3Client may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"
#include "strix/client.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage {

class S3Client final : public StoreProvider {
 public:
  explicit S3Client(::taskweave::strix::StrixClient client) : client_(std::move(client)) {}

  // Closes the idle connections.
  Status Close() override;
  // Removes the object, then the bucket.
  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  // Lists every bucket, makes the instance's bucket when it is not there, then writes the object.
  Status Put(std::string_view key, std::string_view value) override;
  std::string String() const override { return "minio"; }

 private:
  ::taskweave::strix::StrixClient client_;
};

// True for a key that names one bucket and one object and nothing else: not empty, not "." or
// "..", and without "/", "\", "?", "#", blanks or control characters.
bool ValidKey(std::string_view key);

// Deciphers both keys with the configuration work key and makes the client (path-style, one
// try per request, 60 s time-outs). The plain keys are wiped on every way out.
Result<std::shared_ptr<S3Client>> CreateS3StoreClient(std::string_view endpoint,
                                                      std::string_view encryptedAccessKey,
                                                      std::string_view encryptedSecretKey,
                                                      bool secure, std::string_view caFile,
                                                      bool trustedCA);

}  // namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage
