// The transaction of one service operation: 122002 when the store is not initialised.
#pragma once

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::service {

inline Result<storage::Txn> OpenTxn(server::Context& ctx) {
  auto txn = storage::NewTxn(ctx);
  if (!txn) return Fail(errmsg::EtcdError().AsError());
  return std::move(*txn);
}

}  // namespace taskweave::function_repository::service
