// EtcdConfig: the etcd settings block of a module's configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::common::etcd3 {

struct EtcdConfig {
  std::vector<std::string> Servers;  // endpoints, host:port each (required)
  std::string User;
  std::string Passwd;  // enciphered with the work key
  bool SslEnable = false;
  int LimitRate = 0;     // carried for the worker manager
  int LimitBurst = 0;    // carried for the worker manager
  int LimitTimeout = 0;  // carried for the worker manager
  int64_t LeaseTTL = 0;
  int64_t RenewTTL = 0;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;  // content enciphered with the work key
};

TW_JSON_RECORD(EtcdConfig, Field("servers", &EtcdConfig::Servers), Field("user", &EtcdConfig::User),
               Field("password", &EtcdConfig::Passwd),
               Field("sslEnable", &EtcdConfig::SslEnable, kOmitEmpty),
               Field("limitRate", &EtcdConfig::LimitRate, kOmitEmpty),
               Field("limitBurst", &EtcdConfig::LimitBurst, kOmitEmpty),
               Field("limitTimeout", &EtcdConfig::LimitTimeout, kOmitEmpty),
               Field("leaseTTL", &EtcdConfig::LeaseTTL, kOmitEmpty),
               Field("renewTTL", &EtcdConfig::RenewTTL, kOmitEmpty),
               Field("CaFile", &EtcdConfig::CaFile), Field("CertFile", &EtcdConfig::CertFile),
               Field("KeyFile", &EtcdConfig::KeyFile))

}  // namespace taskweave::common::etcd3
