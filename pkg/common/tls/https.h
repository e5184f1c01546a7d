// The shared HTTPS configuration, loaded once from the files under SSL_ROOT: trust.cer (CAs),
// server.cer, server_key.pem (key as a value under the configuration work key, possibly
// RFC 1423 encrypted) and cert_pwd (its pass phrase as cipher text of the engine). The outcome
// of the first load is kept; later calls return it. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::tls {

// "TLSv1.2" -> 0x0303.
Result<uint16_t> ParseSSLProtocol(std::string_view name);
// Names separated by ",", trimmed, empty ones skipped, unknown ones logged and skipped.
Result<std::vector<uint16_t>> ParseSSLCipherSuites(std::string_view names);

class SharedTLSLoader {
 public:
  // sslRoot yields the directory of the files (by default the environment variable SSL_ROOT).
  explicit SharedTLSLoader(std::function<std::string()> sslRoot = nullptr);

  Status Init(std::string_view protocol, std::string_view ciphers);
  // The configuration after a successful Init, else null.
  const TLSConfig* Config() const;

 private:
  Status Load(std::string_view protocol, std::string_view ciphers);

  std::function<std::string()> sslRoot_;
  std::once_flag once_;
  Status outcome_;
  std::atomic<bool> ready_{false};
  std::optional<TLSConfig> config_;
};

Status InitTLSConfig(std::string_view protocol, std::string_view ciphers);
// The process-wide shared configuration; null until InitTLSConfig succeeded.
const TLSConfig* SharedTLSConfig();

}  // namespace taskweave::common::tls
