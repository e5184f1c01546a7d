/*
 * Turns function metadata events from etcd into calls on the function service manager. A deletion
 * needs just the key, while any other event type passes through generateFunctionServiceFromRepo,
 * which decodes, corrects, checks and converts the value in that order. A failure there is logged
 * and reported as success, whereas the manager's own status goes back to the caller unchanged.
 */
#include "pkg/worker-manager/reactor/etcdhandler/functionrepohandler.h"

#include <utility>
#include <variant>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/function.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

namespace {

namespace etcd3 = common::etcd3;
namespace faas = apis::faasfunction;
using common::etcdkey::AnonymizeTenantCommonEtcdKey;
using common::logger::GetLogger;

const char* ObjectTypeName(const decltype(eventsource::Event::Object)& object) {
  if (std::holds_alternative<eventsource::KubeObject>(object)) return "kubernetes object";
  if (std::holds_alternative<etcd3::Event>(object)) return "etcd watch event";
  return "none";
}

}  // namespace

Result<faas::FunctionService> generateFunctionServiceFromRepo(const eventsource::Event& event,
                                                              const RepoConversion& conversion) {
  const auto* watched = std::get_if<etcd3::Event>(&event.Object);
  // get_if yields null when the variant holds a Kubernetes object or nothing, so the value is read
  // only after this check.
  if (watched == nullptr) {
    GetLogger().Errorf("funcSvc value type from etcd is invalid, key: %s, type: %s",
                       AnonymizeTenantCommonEtcdKey(event.KeyRef), ObjectTypeName(event.Object));
    return Fail("invalid parameter");
  }
  auto record = common::metadata::ParseFunction(watched->Value);
  if (!record) return Fail(record.error());
  // Taken by reference, so the correction lands in the record itself before Validate and the
  // conversion read it: 0 becomes 900, 9000000 becomes 8640000, and 1 stays 1.
  auto& timeout = record->FuncMetaData.Timeout;
  if (timeout < kMinTimeout) {
    timeout = kDefaultTimeout;
  } else if (timeout > kMaxTimeout) {
    timeout = kMaxTimeout;
  }
  if (auto st = common::metadata::Validate(*record); !st) {
    GetLogger().Errorf("param check error, err is: %s", st.error().Text());
    return Fail("invalid parameter");
  }
  const auto& code = record->CodeMetaData.S3MetaData;
  // One missing ID is enough to stop, since bucket and object together locate the code.
  if (code.BucketID.empty() || code.ObjectID.empty()) return Fail("NODEPLOY");
  faas::FunctionService fs;
  const std::string dir =
      conversion.deployDir ? conversion.deployDir() : config::PublishedValues()->DeployDir;
  if (auto st = faas::TransferRepoMetaToFunctionService(*record, fs, dir, conversion.keys); !st) {
    return Fail(st.error());
  }
  return fs;
}

Status FunctionRepoHandler::HandleEvent(const eventsource::Event& event) {
  if (event.Kind != eventsource::kKindFunctionRepo) return Fail("failed to match");
  auto& log = GetLogger();
  log.Infof("process function repo event, type %s, key %s", event.EventType,
            AnonymizeTenantCommonEtcdKey(event.KeyRef));
  // Handled before any decoding: the function is identified from the key alone, so the event's
  // value is not looked at.
  if (event.EventType == eventsource::kEventDeleted) {
    return FuncSvcMgr->DeleteFunctionService(faas::GetFuncMetaByEtcdKey(event.KeyRef));
  }
  auto fs = generateFunctionServiceFromRepo(event, conversion_);
  if (!fs) {
    // Such a record cannot become usable by retrying: the event is dropped.
    log.Errorf("get repo error, err is: %s", fs.error().Text());
    return Ok();
  }
  return FuncSvcMgr->AddFunctionService(*fs);
}

}  // namespace taskweave::worker_manager::reactor::etcdhandler
