// The context of one repository request, as handlers and record operations see it: the
// request's cancellation context, the HTTP layer's own context of the request, the tenant that
// the request acts for, the resource its log lines name, and the running repository's parts
// (configuration, metadata store, package store). The HTTP server layer implements it; tests
// implement it with a fixed tenant. One request's context is used by the threads that
// serve that request, one at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/common/etcd3/context.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/storage/codec/key_record.h"

namespace taskweave::function_repository {
namespace config {
struct Configs;
}
namespace storage {
class GeneratedKV;
}
namespace pkgstore {
struct Components;
}
}  // namespace taskweave::function_repository

namespace taskweave::function_repository::server {

// The parts of the running repository that requests use. The module's start builds them and
// keeps them alive and unchanged until every request has ended; any thread may read them.
class Parts {
 public:
  virtual ~Parts() = default;
  virtual const config::Configs& Config() const = 0;
  // The metadata store; null when there is none. Shared, so that background work of a request
  // may keep it past the module's end.
  virtual std::shared_ptr<const storage::GeneratedKV> Store() const = 0;
  virtual const pkgstore::Components& Packages() const = 0;
};

// Parts held by reference to the owner's members.
class PartsOf final : public Parts {
 public:
  PartsOf(const config::Configs& config, std::shared_ptr<const storage::GeneratedKV> store,
          const pkgstore::Components& packages)
      : config_(&config), store_(std::move(store)), packages_(&packages) {}
  const config::Configs& Config() const override { return *config_; }
  std::shared_ptr<const storage::GeneratedKV> Store() const override { return store_; }
  const pkgstore::Components& Packages() const override { return *packages_; }

 private:
  const config::Configs* config_;
  std::shared_ptr<const storage::GeneratedKV> store_;
  const pkgstore::Components* packages_;
};

// The tenant of a request, from its "x-business-id", "x-tenant-id" and "x-product-id" headers;
// the first three parts of every key of the metadata store.
struct TenantInfo {
  std::string BusinessID;
  std::string TenantID;
  std::string ProductID;
  friend bool operator==(const TenantInfo&, const TenantInfo&) = default;
};
TW_KEY_RECORD(TenantInfo, Part("BusinessID", &TenantInfo::BusinessID),
              Part("TenantID", &TenantInfo::TenantID), Part("ProductID", &TenantInfo::ProductID))

// The function or layer a request is about; it only feeds log lines.
struct ResourceInfo {
  std::string ResourceName;
  std::string VersionName;
  std::string FunctionType;
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

// The HTTP layer's context of one request (path parameters, query, headers, body, reply).
class RouterCtx;

class Context {
 public:
  virtual ~Context() = default;

  // The request's cancellation context (it ends when the client goes away); a background
  // context when the request carries none.
  virtual common::etcd3::Context Ctx() const = 0;
  virtual RouterCtx* RouterContext() const = 0;
  virtual void InitResourceInfo(ResourceInfo info) = 0;
  virtual void InitTenantInfo(TenantInfo info) = 0;
  // The recorded resource; empty when none was recorded.
  virtual ResourceInfo GetResourceInfo() const = 0;
  // The recorded tenant; without one, the error 122008 "tenantInfo does not exist".
  virtual Result<TenantInfo> GetTenantInfo() const = 0;
  // The running repository's parts.
  virtual const Parts& Repo() const = 0;
};

}  // namespace taskweave::function_repository::server
