/*
 * Checks a decoded Configs record and turns the first missing value into an error, going from the
 * etcd section to its server list and then to the worker manager's name and port.
 */
#include "pkg/functionbus/common/configs.h"

#include <string>

namespace taskweave::functionbus::common {

namespace {

taskweave::Status Required(const std::string& path, const std::string& field) {
  return Fail("Key: 'Configs." + path + "' Error:Field validation for '" + field +
              "' failed on the 'required' tag");
}

}  // namespace

taskweave::Status ValidateConfigs(const Configs& configs) {
  // Presence is tested first because the next check dereferences the optional.
  if (!configs.EtcdConfig) return Required("EtcdConfig", "EtcdConfig");
  if (configs.EtcdConfig->Servers.empty()) return Required("EtcdConfig.Servers", "Servers");
  if (configs.WorkerManager) {
    if (configs.WorkerManager->ServiceName.empty()) {
      return Required("WorkerManager.ServiceName", "ServiceName");
    }
    if (configs.WorkerManager->Port.empty()) return Required("WorkerManager.Port", "Port");
  }
  return Ok();
}

}  // namespace taskweave::functionbus::common
