// What the record logic shares: the tenant of a request (logged when absent), the request's
// store, and an error logged with the operation's text and passed on unchanged.
#pragma once

#include <string_view>

#include "pkg/common/logger/log.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage::record {

// The request's tenant; "failed to get tenant info, error: %s" and 122008 without one.
Result<TenantInfo> TenantOf(const server::Context& c);
// The request's store (c.Repo()), or kv; "uninitialized db" and 122002 without a store.
Result<const GeneratedKV*> Store(const server::Context& c);
Result<const GeneratedKV*> Store(const GeneratedKV* kv);

// Logs format (one "%s": the error's text) at error level and returns the error.
template <class R>
tl::unexpected<Error> Logged(const R& failed, std::string_view format) {
  common::logger::GetLogger().Errorf(format, failed.error().Text());
  return tl::unexpected<Error>(failed.error());
}

}  // namespace taskweave::function_repository::storage::record
