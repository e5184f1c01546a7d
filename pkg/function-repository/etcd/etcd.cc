/*
 * Builds the etcd client from the configuration's etcd record; a failure is logged here and still
 * returned to the caller.
 */
#include "pkg/function-repository/etcd/etcd.h"

#include "pkg/common/logger/log.h"

namespace taskweave::function_repository::etcd {

Result<common::etcd3::EtcdClient> NewClient(const config::Configs& c) {
  auto cli = common::etcd3::NewEtcdWatcher(c.Etcd);
  if (!cli) common::logger::GetLogger().Errorf("failed to new etcd client :%s", cli.error().Text());
  return cli;
}

}  // namespace taskweave::function_repository::etcd
