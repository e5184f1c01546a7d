// The TLS settings of the management client library's transport: mutual TLS from the library
// configuration (the client key file optionally AES-GCM enciphered with the context's key),
// else TLS 1.2 with three suites against the system roots. Failures are written to standard
// error and leave a configuration without the failed part.
#pragma once

#include <string>
#include <string_view>

#include "pkg/cli/constant/constant.h"
#include "pkg/cli/pkg/context/context.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::cli::pkg::cert {

common::tls::TLSConfig GetTLSConf(const constant::CliConfig& cfg, context::Context& ctx);

// The key file's bytes, opened with the context's key when it has one (the key is wiped after
// this one use); empty on failure.
common::utils::SecretBuffer decryptModuleKeyFile(const std::string& path, context::Context& ctx);

// AES-GCM: a 12-byte nonce, then the sealed text with its 16-byte tag.
Result<common::utils::SecretBuffer> decrypt(std::string_view cipherText, std::string_view key);

}  // namespace taskweave::cli::pkg::cert
