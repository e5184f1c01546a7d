// The management client library's configuration and fixed tables. The configuration is one
// process-wide value, all zero until the embedding program sets it before first use; the
// library only reads it. A test builds its own CliConfig and hands it to the calls that read
// one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::cli::constant {

struct CliConfig {
  std::string AdminHost;                  // "adminService.host"
  std::string AccessName;                 // "accessName"
  common::utils::SecretBuffer AccessKey;  // "accessKey": a secret, never logged
  std::string UserID;
  std::string TenantID;
  bool EnableLog = false;
  std::string CaPath;
  std::int64_t ZipFileSizeMaxMB = 0;     // 0: 300
  std::uint64_t UnzipFileSizeMaxMB = 0;  // 0: 600
  common::tls::MutualTLSConfig MTLSConfig;
  bool SecurityEnable = false;
};

// The process-wide configuration.
CliConfig& ProcessCliConfig();

// Runtimes CheckRuntime accepts, in this order.
inline constexpr std::array<std::string_view, 5> kRuntimes = {"nodejs10.15.2", "java1.8",
                                                              "python3.7", "python3.8", "go1.13"};

// Function kinds by number.
inline const std::map<int, std::string_view>& FunctionKinds() {
  static const std::map<int, std::string_view> kinds = {
      {1, "faas"}, {2, "vqlib"}, {3, "posix-runtime-custom"}};
  return kinds;
}

}  // namespace taskweave::cli::constant
