// The repository module's etcd client, built from the "etcd" record of its configuration.
#pragma once

#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"

namespace taskweave::function_repository::etcd {

// Endpoints, authentication kind and TLS files as the configuration completed them; a password
// is deciphered with the configuration work key while the client is built. No retry; a failure
// is logged "failed to new etcd client :%s" and returned.
Result<common::etcd3::EtcdClient> NewClient(const config::Configs& c);

}  // namespace taskweave::function_repository::etcd
