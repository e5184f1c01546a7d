// TLSConfig: the TLS and data-system key material a runtime is started with, carried in the
// runtime configuration as "TLSConfig". The private keys are held in plain form only between
// building a start request and its end; Clear wipes every byte field in place.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/worker/config/json_package.h"

namespace taskweave::worker::config {

struct TLSConfig {
  using Bytes = common::jsoncodec::Bytes;
  bool DSAuthEnable = false;
  std::optional<Bytes> DSClientPublicKey;
  std::optional<Bytes> DSClientPrivateKey;
  std::optional<Bytes> DSServerPublicKey;
  bool ServerAuthEnable = false;
  std::optional<Bytes> RootCertData;
  std::optional<Bytes> ModuleCertData;
  std::optional<Bytes> ModuleKeyData;

  // Overwrites the bytes of the six byte fields with zeros (their lengths stay).
  void Clear();

  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};
TW_JSON_RECORD(TLSConfig, Field("dsAuthEnable", &TLSConfig::DSAuthEnable),
               Field("dsClientPublicKey", &TLSConfig::DSClientPublicKey),
               Field("dsClientPrivateKey", &TLSConfig::DSClientPrivateKey),
               Field("dsServerPublicKey", &TLSConfig::DSServerPublicKey),
               Field("serverAuthEnable", &TLSConfig::ServerAuthEnable),
               Field("rootCertData", &TLSConfig::RootCertData),
               Field("moduleCertData", &TLSConfig::ModuleCertData),
               Field("moduleKeyData", &TLSConfig::ModuleKeyData))
TW_JSON_EXTERN(TLSConfig)

}  // namespace taskweave::worker::config
