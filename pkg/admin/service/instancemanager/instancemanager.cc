/*
 * Queries and deletes function instances through the instance manager's HTTP interface, and
 * answers from etcd whether an instance belongs to a tenant. The two halves are independent: each
 * has its own factory and its own process-wide slot, and KillFunctionInstance does not consult the
 * ownership check, so a caller that needs it must ask Owns first. Replies are judged by HTTP
 * status, and a deletion also by the code inside its body.
 */
#include "pkg/admin/service/instancemanager/instancemanager.h"

#include <chrono>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/client/client.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::admin::service::instancemanager {
namespace {

namespace hc = common::httpclient;
namespace json = common::jsoncodec;

client::ProcessSlot<Interface> slot;
client::ProcessSlot<InstanceOwners> owners;

constexpr std::string_view kRouteRoot = "/zd/instance/business/vqk/tenant/";

// Each question reads etcd afresh and nothing is cached, so the answer follows the routes
// registered at that moment.
class etcdOwners final : public InstanceOwners {
 public:
  explicit etcdOwners(common::etcd3::EtcdClient c) : c_(std::move(c)) {}
  Result<bool> Owns(const std::string& tenantID, const std::string& instanceID) override {
    // A slash in the tenant would let the prefix reach into other levels of the key tree, so such
    // an id owns nothing and etcd is not read.
    if (tenantID.empty() || instanceID.empty() || tenantID.find('/') != std::string::npos) {
      return false;
    }
    auto ctx = common::etcd3::CreateEtcdCtxInfo(common::etcd3::Context::Background());
    // The key alone names tenant, function and instance, so the values are not fetched.
    auto keys = c_.GetKeys(ctx, InstanceRoutePrefix(tenantID),
                           {common::etcd3::WithPrefix(), common::etcd3::WithKeysOnly()});
    // A failed read is an error and not a false, so callers can tell "not the owner" from "could
    // not find out".
    if (!keys) return Fail(keys.error());
    for (const std::string& key : *keys) {
      common::etcdkey::WorkerInstanceKey k;
      // Keys that do not parse are skipped. The tenant is compared again on the parsed key, so a
      // match does not rest on the prefix alone.
      if (k.ParseFrom(key) && k.TenantID == tenantID && k.Instance == instanceID) {
        // The platform's own functions run under a tenant too, but belong to no caller.
        return !common::urnutils::IsSystemFunction(k.Function);
      }
    }
    return false;
  }

 private:
  common::etcd3::EtcdClient c_;
};

// The deletion body; the worker manager completes the empty fields from its instance record.
struct instanceDeleteRequest {
  std::string InstanceID;
  std::string FuncName;
  std::string FuncVersion;
  std::string TenantID;
  std::string BusinessID;
  std::string Applier;
  // KillFunctionInstance leaves this untouched, so its deletions are sent as forced.
  bool Force = true;
};
TW_JSON_RECORD(instanceDeleteRequest, Field("InstanceID", &instanceDeleteRequest::InstanceID),
               Field("FuncName", &instanceDeleteRequest::FuncName),
               Field("FuncVersion", &instanceDeleteRequest::FuncVersion),
               Field("TenantID", &instanceDeleteRequest::TenantID),
               Field("BusinessID", &instanceDeleteRequest::BusinessID),
               Field("Applier", &instanceDeleteRequest::Applier),
               Field("Force", &instanceDeleteRequest::Force))

struct DeleteResult {
  json::Int Code = 0;
  std::string Message;
};
TW_JSON_RECORD(DeleteResult, Field("code", &DeleteResult::Code),
               Field("message", &DeleteResult::Message))

Error Internal(std::string text) { return Error(innererr::kInternalError, std::move(text)); }

}  // namespace

// The query travels as a JSON body on a GET, not as URL parameters, so the request's fields need
// no escaping in the path.
Result<model::FunctionInstanceGetResponse> instanceManager::GetFunctionInstance(
    const model::FunctionInstanceGetRequest& r) {
  auto& log = common::logger::GetLogger();
  auto rsp = c_->Do("GET", baseURL_ + "/instance/query",
                    {hc::WithHeaders(r.Head.GetHeaderMap()), hc::WithBody(json::Marshal(r))});
  log.Debugf("send user query request, service: %s, function: %s", r.ServiceName, r.FunctionName);
  if (!rsp) {
    log.Errorf("failed to query function instance, err: %s, traceID: %s", rsp.error().Text(),
               r.Head.TraceID);
    return Fail(Internal(rsp.error().Text()));
  }
  if (rsp->GetStatusCode() == 200) return client::RawBody(*rsp);
  Error err = client::CodedError(rsp->GetBody());
  log.Errorf("parsed query error response, code: %d, msg: %s, traceID: %s", *err.Code(), err.Text(),
             r.Head.TraceID);
  return Fail(std::move(err));
}

// Tenant and business come from the request's Head, the instance id from the request itself;
// function name, version and applier are sent empty.
Result<model::FunctionInstanceKillResponse> instanceManager::KillFunctionInstance(
    const model::FunctionInstanceKillRequest& r) {
  auto& log = common::logger::GetLogger();
  instanceDeleteRequest body;
  body.InstanceID = r.InstanceID;
  body.TenantID = r.Head.TenantID;
  body.BusinessID = r.Head.BusinessID;
  auto rsp = c_->Do("DELETE", baseURL_ + "/worker/delete",
                    {hc::WithHeaders(r.Head.GetHeaderMap()), hc::WithBody(json::Marshal(body))});
  if (!rsp) {
    log.Errorf("failed to kill function instance, err: %s, traceID: %s", rsp.error().Text(),
               r.Head.TraceID);
    return Fail(Internal(rsp.error().Text()));
  }
  log.Debugf("the result of killed instance, code %d, msg: %s, traceID: %s", rsp->GetStatusCode(),
             rsp->GetBody(), r.Head.TraceID);
  const int status = rsp->GetStatusCode();
  // 400 (an instance it does not know or of another tenant) is an error too.
  if (status != 200) return Fail(client::CodedError(rsp->GetBody()));
  // Status 200 only says that the request was handled; the outcome of the deletion is in the
  // body's code.
  auto result = json::Unmarshal<DeleteResult>(rsp->GetBody());
  if (!result) return Fail(Internal(result.error().Text()));
  // A failure code such as 7 is passed on as 7 with its message, while a failing 0, or a missing
  // code, becomes the internal error code so that the error never carries 0.
  if (result->Code != kDeleteSucceeded) {
    // A deletion the worker manager could not do is no success.
    return Fail(Error(result->Code == 0 ? innererr::kInternalError : static_cast<int>(result->Code),
                      result->Message));
  }
  // Returns the whole reply and not the decoded result, so fields besides code and message also
  // reach the caller.
  return client::RawBody(*rsp);
}

// The closing slash ends the tenant's segment: the prefix for t1 ends in "tenant/t1/" and so does
// not match the keys of t10.
std::string InstanceRoutePrefix(std::string_view tenantID) {
  std::string out(kRouteRoot);
  out += tenantID;
  out += '/';
  return out;
}

// Without an etcd section this succeeds with a null pointer, so callers must test the pointer as
// well as the result.
Result<std::shared_ptr<InstanceOwners>> NewOwners(const config::Config& cfg) {
  if (!cfg.Etcd) return std::shared_ptr<InstanceOwners>();
  auto c = common::etcd3::NewEtcdWatcher(*cfg.Etcd);
  if (!c) return Fail(c.error());
  return std::shared_ptr<InstanceOwners>(std::make_shared<etcdOwners>(std::move(*c)));
}

InstanceOwners* Owners() { return owners.Get(); }

// The replaced object is handed back so that the caller decides when it dies; pointers obtained
// from Owners are valid only while it lives.
std::shared_ptr<InstanceOwners> SetOwnersForTest(std::shared_ptr<InstanceOwners> o) {
  return owners.Set(std::move(o));
}

// The base URL already ends in "/functions", so a query goes to "/functions/instance/query" below
// the configured address and version.
std::shared_ptr<Interface> New(const config::Config& cfg) {
  const auto& section = cfg.Services.InstanceManager;
  hc::Config hcfg;
  hcfg.Timeout = std::chrono::seconds(section.Timeout);
  return std::make_shared<instanceManager>(hc::New(hcfg),
                                           section.Addr + section.APIVersion + "/functions");
}

Interface* Get() { return slot.Get(); }

std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> c) {
  return slot.Set(std::move(c));
}

}  // namespace taskweave::admin::service::instancemanager
