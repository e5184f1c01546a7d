// FunctionRepoHandler: keeps the function services in step with the function metadata records
// under "/zd/functions/business/": a put adds or updates the function's service, a delete
// removes it. Records that can never be used (not decodable, invalid, without a code location)
// are logged and dropped; only the function service manager's failures are retried. Keeps no
// state of its own: called from many reactor workers at once.
#pragma once

#include <functional>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/eventsource/event.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

// The bounds of a function's timeout in seconds; below the minimum it becomes the default.
inline constexpr int kMinTimeout = 1;
inline constexpr int kDefaultTimeout = 900;
inline constexpr int kMaxTimeout = 8640000;

struct RepoConversion {
  // The deployment directory of the function services; empty: the configuration's.
  std::function<std::string()> deployDir;
  apis::faasfunction::WorkKeyLookup keys;  // empty: the process's work keys
};

// The function service of a metadata put event: decoded, timeout corrected, checked by the
// record's rules and converted; "NODEPLOY" without a code location in object storage.
Result<apis::faasfunction::FunctionService> generateFunctionServiceFromRepo(
    const eventsource::Event& event, const RepoConversion& conversion = {});

class FunctionRepoHandler final : public eventsource::EventHandler {
 public:
  explicit FunctionRepoHandler(functionservicemanager::FunctionServiceManager* funcSvcMgr,
                               RepoConversion conversion = {})
      : FuncSvcMgr(funcSvcMgr), conversion_(std::move(conversion)) {}

  Status HandleEvent(const eventsource::Event& event) override;

  functionservicemanager::FunctionServiceManager* const FuncSvcMgr;

 private:
  const RepoConversion conversion_;
};

}  // namespace taskweave::worker_manager::reactor::etcdhandler
