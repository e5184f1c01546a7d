// The admin's worker-manager client: a tenant's instance list and instance deletion go to the
// worker manager's REST API under its functions prefix, with the caller's identity in four
// headers. Errors carry the admin code (130500 for a transport failure or a reply that cannot
// be read) or the worker manager's own. The running admin makes one at its start and only reads
// it afterwards; the operations may be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/admin/config/config.h"
#include "pkg/admin/model/relay.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::instancemanager {

// The worker manager's code of a deletion that succeeded.
inline constexpr int kDeleteSucceeded = 150200;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<model::FunctionInstanceGetResponse> GetFunctionInstance(
      const model::FunctionInstanceGetRequest& request) = 0;
  // Deletes the instance as the request's tenant; a reply of 400, or of 200 whose code is not
  // 150200, is the error it carries.
  virtual Result<model::FunctionInstanceKillResponse> KillFunctionInstance(
      const model::FunctionInstanceKillRequest& request) = 0;
};

class instanceManager : public Interface {
 public:
  instanceManager(std::shared_ptr<common::httpclient::HTTPClient> c, std::string baseURL)
      : c_(std::move(c)), baseURL_(std::move(baseURL)) {}
  Result<model::FunctionInstanceGetResponse> GetFunctionInstance(
      const model::FunctionInstanceGetRequest& request) override;
  Result<model::FunctionInstanceKillResponse> KillFunctionInstance(
      const model::FunctionInstanceKillRequest& request) override;

 private:
  std::shared_ptr<common::httpclient::HTTPClient> c_;
  std::string baseURL_;
};

// Whether an instance belongs to a tenant, by the instance routes the function bus keeps in
// etcd ("/zd/instance/business/vqk/tenant/<tenant>/...", the instance id last). An instance of a
// system function belongs to no tenant.
class InstanceOwners {
 public:
  virtual ~InstanceOwners() = default;
  virtual Result<bool> Owns(const std::string& tenantID, const std::string& instanceID) = 0;
};

// The etcd prefix of a tenant's instance routes.
std::string InstanceRoutePrefix(std::string_view tenantID);

// Makes the check over the configured "etcd" cluster (one client, keys-only reads); null without
// that section.
Result<std::shared_ptr<InstanceOwners>> NewOwners(const config::Config& cfg);
// The running admin's check (set by its start, cleared by its stop); null when there is none
// (signals are then refused).
InstanceOwners* Owners();
// Replaces the check Owners answers (the admin's start and stop; tests).
std::shared_ptr<InstanceOwners> SetOwnersForTest(std::shared_ptr<InstanceOwners> owners);

// Makes a client from the "instance_manager" section: base URL = addr + api_version +
// "/functions", its own time-out (0: 30 s), no TLS.
std::shared_ptr<Interface> New(const config::Config& cfg);
// The running admin's client: set by its start, cleared by its stop; null outside.
Interface* Get();
// Replaces the client Get answers (the admin's start and stop; tests); returns the one it
// replaced.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client);

}  // namespace taskweave::admin::service::instancemanager
