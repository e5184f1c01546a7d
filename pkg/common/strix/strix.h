// The system's wrapper over the object storage client: one flat settings record becomes a
// configured StrixClient (TLS or plain, path-style addressing, V2 signing, retries and
// time-outs), copies of the two keys are kept until the caller wipes them, and an object
// download is consumed into a file or into memory.
//
// The free functions use one process-wide Wrapper; a test builds its own Wrapper (with its own
// resolver) to stay independent. Every call may run from any task: the TLS configurations are
// built once per (CA file, TrustedCA) and the kept key copies are replaced and wiped under one
// lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/utils.h"
#include "strix/client.h"

namespace taskweave::strix {
struct GetObjectOutput;
}

namespace taskweave::common::strix {

inline constexpr std::string_view kDefaultCaFile = "/home/zd/module/ca-strix.crt";

struct Option {
  bool Secure = false;
  std::string AccessKey;  // deciphered by the caller
  std::string SecretKey;
  std::string Endpoint;    // host or host:port, with or without "http://" / "https://"
  std::string CaFile;      // empty: kDefaultCaFile
  bool TrustedCA = false;  // verify against the system's roots instead of CaFile
  int MaxRetryCount = 0;
  int Timeout = 0;  // seconds; below 1: 60
};

// (host part, scheme prefix): a leading "http://" is removed, then a leading "https://" gives
// the prefix "https://"; otherwise the prefix is "http://".
std::pair<std::string, std::string> getEndpoint(std::string_view endpoint);

class Wrapper {
 public:
  explicit Wrapper(utils::Resolver resolve = utils::SystemResolve) : resolve_(std::move(resolve)) {}

  Result<::taskweave::strix::StrixClient> NewStrixClient(const Option& option);
  // Zeroes the kept key copies (their lengths stay); the clients keep signing.
  void ClearSecretKeyMemory();
  // The kept copies (secret key, access key), for checks.
  std::pair<std::string, std::string> KeptKeys() const;

  // The TLS configuration of secure clients for (caFile, trustedCA), built once. A CA file that
  // cannot be read is an error.
  Result<tls::TLSConfig> getTLSConfig(const std::string& caFile, bool trustedCA);

 private:
  utils::Resolver resolve_;
  std::mutex tlsMu_;
  std::map<std::pair<std::string, bool>, Result<tls::TLSConfig>> tlsConfigs_;
  mutable std::mutex keysMu_;
  std::string secretKeyCopy_;
  std::string accessKeyCopy_;
};

// The process-wide wrapper.
Wrapper& DefaultWrapper();

Result<::taskweave::strix::StrixClient> NewStrixClient(const Option& option);
void ClearSecretKeyMemory();

// Streams output's Body into path (directories made with mode 0700; the file created or
// truncated with mode 0600, never through a symbolic link) and checks the byte count against
// output.ContentLength. The body is closed on every way out.
Status DownloadFileToPath(const std::string& path, ::taskweave::strix::GetObjectOutput& output);
// Reads output's Body to its end and closes it.
Result<std::string> GetOutputObjectBuffer(::taskweave::strix::GetObjectOutput& output);

}  // namespace taskweave::common::strix
