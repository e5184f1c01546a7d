// The domain scheduler's configuration file ("/home/zd/config/conf.json"): its mutual-TLS
// section and the identity the global scheduler's certificate carries. The file is read once per
// process; every domain scheduler of the process then shares that immutable snapshot.
//
// TLS is on unless the file says "tlsEnable": false; with TLS on, the four TLS settings must be
// given. All calls are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::scheduler::domainscheduler::config {

inline constexpr char kDefaultConfigPath[] = "/home/zd/config/conf.json";
inline constexpr char kDefaultGlobalSchedulerIdentity[] = "worker-manager";

struct DomainSchedulerConfig {
  taskweave::common::tls::MutualTLSConfig MutualTLSConfig = DefaultTLS();
  // The DNS name or common name of the certificate with which the global scheduler calls.
  std::string GlobalSchedulerIdentity = kDefaultGlobalSchedulerIdentity;

  static taskweave::common::tls::MutualTLSConfig DefaultTLS() {
    taskweave::common::tls::MutualTLSConfig c;
    c.TLSEnable = true;
    return c;
  }
};

TW_JSON_RECORD(DomainSchedulerConfig,
               Field("mutualTLSConfig", &DomainSchedulerConfig::MutualTLSConfig),
               Field("globalSchedulerIdentity", &DomainSchedulerConfig::GlobalSchedulerIdentity))

using ConfigPtr = std::shared_ptr<const DomainSchedulerConfig>;

// Reads and checks the file; a file that does not exist gives the defaults (TLS on, so the
// check then fails for the missing settings).
Result<ConfigPtr> LoadConfig(const std::string& path);

// The process's snapshot: the first call loads the file, every later call answers the same
// outcome (a failed load stays failed) whatever path it names.
Result<ConfigPtr> InitConfig(const std::string& path = kDefaultConfigPath);

}  // namespace taskweave::scheduler::domainscheduler::config
