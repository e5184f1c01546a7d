/*
 * Turns placement decisions into HTTP calls on workers and mirrors their outcome in the worker
 * cache. A load flows from InitFuncRequest, which builds the message, through SetCredentialHeaders
 * and URL to a POST on "/load"; the reply headers then become a function instance that is added to
 * the cache. DeleteInstance is the reverse path, sending the terminate request to "/del" and
 * removing the instance from the cache. The resource and group methods hand their arguments to the
 * same cache, which the adaptor points to but doesn't own. State shared between calls is that
 * cache, the HTTP client, the options and a mutex-guarded set of functions already warned about.
 */
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

#include <thread>
#include <utility>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/utils/errors.h"
#include "pkg/worker-manager/utils/kube.h"

namespace taskweave::worker_manager::workeradaptor {
namespace {

using common::logger::GetLogger;
namespace httpclient = common::httpclient;

// Error code returned when a worker answers a load with a status other than 200 and a body that
// can't be decoded as a coded error.
constexpr int kUnmarshalWorkerReplyCode = 150500;

// Entries come out in key order because std::map is sorted, so equal maps print alike: {a:1, b:2}
// gives "map[a:1 b:2]" and an empty map "map[]". Nothing is escaped, so the text can't be parsed
// back reliably.
std::string JoinMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// Keeps the order of the vector: {"x", "y"} gives "[x y]", and an empty list gives "[]".
std::string JoinList(const std::vector<std::string>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i == 0 ? "" : " ") + l[i];
  return out + "]";
}

}  // namespace

// Empty fields are printed too, so a change that only deletes label x reads "{AddAnnotations:map[]
// AddLabels:map[] DelAnnotations:[] DelLabels:[x]}".
std::string ToString(const Meta& m) {
  return "{AddAnnotations:" + JoinMap(m.AddAnnotations) + " AddLabels:" + JoinMap(m.AddLabels) +
         " DelAnnotations:" + JoinList(m.DelAnnotations) + " DelLabels:" + JoinList(m.DelLabels) +
         "}";
}

// Has no failure result: a problem with the layers is logged and the message is returned without
// them. The caller must still set the bus address, which depends on the chosen worker.
common::types::FunctionMessage InitFuncRequest(const FunctionService& fs,
                                               const std::string& logicInstanceID,
                                               const std::string& deployDir) {
  const auto& conf = fs.Spec.Configuration;
  const auto& code = fs.Spec.Code;
  common::types::FunctionMessage msg;
  auto& f = msg.Function;
  f.LogicInstanceID = logicInstanceID;
  f.URN = conf.FunctionVersionURN;
  f.Handler = conf.Handler.Entry;
  f.EntryFile = conf.Handler.Module;
  f.Timeout = conf.Timeout;
  // The values are already in the encrypted form of the conversion; a later entry wins.
  for (const auto& e : conf.Env) {
    // Names are matched exactly, and entries with other names are left out of the message without
    // a log line.
    if (e.Name == "ENVIRONMENT_KEY") {
      f.EnvKey = e.Value;
    } else if (e.Name == "WORKER_ENV") {
      f.Env = e.Value;
    } else if (e.Name == "USER_DATA") {
      f.EncryptedUserData = e.Value;
    }
  }
  f.Language = conf.Runtime.Language;
  f.CodeSha256 = code.CodeSha256;
  f.ResourceMetaData.CPU = conf.Resource.CPU;
  f.ResourceMetaData.Mem = conf.Resource.Memory;
  f.Initializer = conf.Initializer;
  f.Role = conf.Role;
  f.DomainID = conf.DomainID;
  f.BrinDovaService = conf.BrinDovaService;
  // The tracing credentials are never passed to the worker.
  f.MountConfig = conf.FuncMountConfig;
  f.HookHandler = conf.Handler.HookHandler;

  auto& d = msg.Deployment;
  d.BucketID = code.Location.Nsp.BucketID;
  d.ObjectID = code.Location.Nsp.ObjectID;
  // The layer list is sent as a single string, the Base64 form of its JSON. If marshalling fails,
  // d.Layers keeps its default and the load still goes ahead.
  auto layers = common::jsoncodec::TryMarshal(conf.Layers);
  if (layers) {
    d.Layers = common::jsoncodec::Base64Encode(*layers);
  } else {
    GetLogger().Warnf("failed to marshal layer info: %s", layers.error().Text());
  }
  d.DeployDir = deployDir;
  return msg;
}

// cache_ must be initialized from options_, not from the parameter, which has already been moved
// from. This relies on options_ being declared before cache_ in the class, since members are
// initialized in declaration order.
BasicWorkerAdaptor::BasicWorkerAdaptor(Options options)
    : options_(std::move(options)),
      cache_(options_.workerCache != nullptr ? options_.workerCache
                                             : cache::workercache::ProcessWorkerCache()) {
  httpclient::Config config;
  config.ConnectTimeout = std::chrono::seconds(10);
  config.Timeout = options_.specializeTimeout;
  if (options_.httpsEnable) {
    // Explicit settings win over the process's shared ones; with neither present, config.TLS keeps
    // the client's defaults.
    if (options_.tls) {
      config.TLS = *options_.tls;
    } else if (const auto* shared = common::tls::SharedTLSConfig(); shared != nullptr) {
      config.TLS = *shared;
    }
  }
  client_ = httpclient::New(config);
  // Filling in the empty hooks here lets the other methods call them unchecked; calling an empty
  // std::function would throw std::bad_function_call.
  if (!options_.agencies) {
    options_.agencies = [](std::string_view t, std::string_view d, std::string_view a) {
      return utils::GetUserAgencyFromCacheMap(t, d, a);
    };
  }
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

std::string BasicWorkerAdaptor::URL(const cache::WorkerInstance& worker,
                                    std::string_view path) const {
  std::string url = options_.httpsEnable ? "https://" : "http://";
  url += worker.IP;
  url += ':';
  url += worker.Port;
  url += path;
  return url;
}

// Adds either all three credential headers or none. Having none isn't an error, and the load is
// sent regardless.
void BasicWorkerAdaptor::SetCredentialHeaders(const common::types::FunctionMessage& msg,
                                              std::map<std::string, std::string>& headers) {
  const auto& role = msg.Function.Role;
  // AppXRole takes precedence and XRole is the fallback; if both are empty the function has no
  // delegated credentials to look up.
  const std::string& agency = role.AppXRole.empty() ? role.XRole : role.AppXRole;
  if (agency.empty()) return;
  if (!options_.httpsEnable) {
    // Delegated credentials never travel in the clear.
    std::string fn = apis::faasfunction::GetFuncNameFromURN(msg.Function.URN);
    bool first = false;
    {
      // insert reports true only the first time a URN is seen, so each function is warned about
      // once per adaptor, however many loads it gets. The lock covers just the set, and the
      // logging happens after it is released.
      std::lock_guard lock(warnedMu_);
      first = warned_.insert(msg.Function.URN).second;
    }
    if (first) {
      GetLogger().Warnf(
          "the delegated credentials of function %s are not sent to workers over plain http", fn);
    }
    return;
  }
  // Called without holding a lock, so a custom lookup must cope with concurrent loads.
  utils::UserAgency creds = options_.agencies(
      apis::faasfunction::GetTenantIDFromURN(msg.Function.URN), msg.Function.DomainID, agency);
  headers["x-access-key"] = creds.AccessKey.str();
  headers["x-secret-key"] = creds.SecretKey.str();
  headers["x-auth-token"] = creds.Token.str();
}

// On success the instance is recorded in the cache and req.Duration may be extended; each failure
// path returns before either happens, leaving both untouched.
Result<FunctionInstancePtr> BasicWorkerAdaptor::SpecializeWorker(ScaleUpRequest& req,
                                                                 const FunctionService& fs,
                                                                 const WorkerInstancePtr& worker) {
  if (worker == nullptr) return Fail("no worker to load the function into");
  const std::string fk = fs.FuncMeta.ToAnonymousString();
  GetLogger().Debugf("start to specialize function %s in worker %s logic instance ID %s", fk,
                     worker->WorkerID, req.LogicInstanceID);
  common::types::FunctionMessage msg = InitFuncRequest(fs, req.LogicInstanceID, options_.deployDir);
  GetLogger().Debugf("init worker request: %s",
                     apis::faasfunction::GetFuncNameFromURN(msg.Function.URN));
  std::map<std::string, std::string> headers;
  SetCredentialHeaders(msg, headers);
  headers["X-Trace-ID"] = req.TraceID;
  headers["Connection"] = "close";
  msg.Function.BusAddress = worker->NodeIP + ":" + std::string(kBusPort);
  std::string body = common::types::MarshalFunctionMessage(msg);

  auto reply = client_->Do(
      "POST", URL(*worker, "/load"),
      {httpclient::WithHeaders(std::move(headers)), httpclient::WithBody(std::move(body)),
       httpclient::WithTimeout(options_.specializeTimeout)});
  // A moved-from map has unspecified contents, so clearing it makes sure no credentials linger
  // here while the reply is handled.
  headers.clear();
  if (!reply) {
    GetLogger().Errorf("failed to send specialize request of function %s to worker %s", fk,
                       worker->WorkerID);
    return Fail(reply.error());
  }
  // Only 200 counts as loaded; other 2xx codes take the error path as well.
  if (reply->GetStatusCode() != 200) {
    GetLogger().Errorf("failed to specialize worker %s for function %s, respCode: %d, respBody: %s",
                       worker->WorkerID, fk, reply->GetStatusCode(), reply->GetBody());
    // A body that decodes as a coded error is passed on, so the caller sees the worker's own code.
    // Otherwise the raw body is wrapped under kUnmarshalWorkerReplyCode.
    auto coded = common::zderror::ConvertBadResponse(reply->GetBody());
    if (coded) return Fail(coded->AsError());
    GetLogger().Errorf("failed to unmarshal the response body from worker");
    return Fail(kUnmarshalWorkerReplyCode,
                "failed to unmarshal the response body (" + reply->GetBody() + ") from worker");
  }
  std::string runtimeID = reply->GetHeader("X-Runtime-ID");
  std::string runtimePort = reply->GetHeader("X-Runtime-Port");
  // Both headers are needed to build an instance. If both are missing, only the runtime ID is
  // logged.
  if (runtimeID.empty()) {
    GetLogger().Errorf("failed to get runtimeID during specialization of function %s in worker %s",
                       fk, worker->WorkerID);
  } else if (runtimePort.empty()) {
    GetLogger().Errorf(
        "failed to get runtimePort during specialization of function %s in worker %s", fk,
        worker->WorkerID);
  }
  FunctionInstancePtr instance;
  if (!runtimeID.empty() && !runtimePort.empty()) {
    instance = utils::GenerateFunctionInstance(runtimeID, runtimePort, *worker, req);
  }
  // Catches a missing header, where instance was never assigned, as well as a null result from
  // GenerateFunctionInstance.
  if (instance == nullptr) {
    GetLogger().Debugf("failed to specialize function %s in worker %s", fk, worker->WorkerID);
    return Fail(utils::ErrFailedToCreateInstance());
  }
  std::string cost = reply->GetHeader("X-Load-Duration");
  // Appends the worker's load time to what the request has gathered so far: "12" and a cost of
  // "30" become "12/30". Without the header, Duration stays as it was.
  if (!cost.empty()) req.Duration += "/" + cost;
  GetLogger().Debugf(
      "succeeded to specialize function %s in worker %s, create instance %s, cost %s", fk,
      worker->WorkerID, instance->InstanceID, cost);
  cache_->AddInstanceToWorker(*instance, req.PreAlloc);
  return instance;
}

// Past the null check, outcomes are collected in result instead of being returned early, so that
// every path reaches the cache removal at the end.
Status BasicWorkerAdaptor::DeleteInstance(const FunctionInstancePtr& instance) {
  if (instance == nullptr) return Fail(utils::ErrInstanceNotExist());
  GetLogger().Debugf("start to delete instance %s in worker %s", instance->InstanceID,
                     instance->WorkerID);
  Status result;
  WorkerInstancePtr worker = cache_->GetWorker(instance->WorkerID);
  if (worker == nullptr) {
    GetLogger().Errorf("failed to get worker %s for instance %s", instance->WorkerID,
                       instance->InstanceID);
    result = Fail(utils::ErrWorkerNotExist());
  } else {
    // Fields are filled by position, so their order must match the declaration of
    // TerminateRequest. The worker knows the instance by its runtime ID, which is recovered from
    // the instance ID.
    common::types::TerminateRequest term{
        utils::GetRuntimeIDFromInstanceID(instance->InstanceID), instance->FuncMeta.FuncName,
        instance->FuncMeta.FuncVersion, instance->FuncMeta.TenantID, instance->FuncMeta.BusinessID};
    auto body = common::jsoncodec::TryMarshal(term);
    if (!body) {
      GetLogger().Errorf("failed to init terminate instance %s request: %s", instance->InstanceID,
                         body.error().Text());
      result = Fail(body.error());
    } else {
      const std::string url = URL(*worker, "/del");
      // Only a request that got no reply is retried. The third failure breaks before the pause, so
      // with the default options the loop takes about 3 x 3000 + 2 x 1000 = 11000 ms at worst,
      // spent on the caller's thread.
      for (int attempt = 1;; ++attempt) {
        auto reply = client_->Do(
            "DELETE", url,
            {httpclient::WithBody(*body), httpclient::WithTimeout(options_.deleteAttemptTimeout)});
        if (!reply) {
          GetLogger().Errorf("failed to send delete request to worker %s err: %s", worker->WorkerID,
                             reply.error().Text());
          result = Fail(reply.error());
          if (attempt == 3) break;
          options_.sleep(options_.deletePause);
          continue;
        }
        // Any reply ends the loop, so a status other than 200 is a final failure and isn't
        // retried.
        result = reply->GetStatusCode() == 200 ? Ok()
                                               : Status(Fail("failed to send specialize request"));
        break;
      }
      if (result) {
        GetLogger().Debugf("instance %s of function %s has been deleted successfully",
                           instance->InstanceID, instance->FuncMeta.ToAnonymousString());
      }
    }
  }
  // Runs even when the worker is unknown or the request failed, so an error from this method
  // doesn't mean the instance is still in the cache.
  cache_->DelInstanceInWorker(*instance);
  return result;
}

void BasicWorkerAdaptor::AcquireGroupResource(const ResGrpMeta& group, const std::string& stackID,
                                              const Resource& r) {
  cache_->AcquireGroupResource(group, stackID, r);
}
void BasicWorkerAdaptor::AcquireWorkerResource(const std::string& workerID, const Resource& r) {
  cache_->AcquireWorkerResource(workerID, r);
}
// Reports success without applying the change, as this adaptor has no pods to label.
Status BasicWorkerAdaptor::ConfigWorker(const common::etcd3::Context&, const std::string&,
                                        const Meta&) {
  return {};
}
// The cache's refusal is reported as a group that already exists.
Status BasicWorkerAdaptor::CreateResourceGroup(ResourceGroupObjectPtr group) {
  if (!cache_->AddResourceGroup(std::move(group))) return Fail(utils::ErrGroupAlreadyExist());
  return {};
}
// The cache's refusal is reported as a group that doesn't exist.
Status BasicWorkerAdaptor::DeleteResourceGroup(const ResGrpMeta& group) {
  if (!cache_->DelResourceGroup(group)) return Fail(utils::ErrGroupNotExist());
  return {};
}
// Succeeds without doing anything, and so does the inherited DeleteWorkerLater, which calls it.
Status BasicWorkerAdaptor::DeleteWorker(const std::string&) { return {}; }
Result<WorkerInstancePtr> BasicWorkerAdaptor::GeneralizeWorker(ScaleUpRequest&) {
  // No pool to take a worker from: callers must not load into no worker.
  return Fail(utils::ErrFailedToCreateInstance());
}
ResourceGroupObjectPtr BasicWorkerAdaptor::GetPendingResourceGroup(std::stop_token stop) {
  return cache_->GetPendingResourceGroup(std::move(stop));
}
ResourceGroupObjectPtr BasicWorkerAdaptor::GetResourceGroup(const ResGrpMeta& group) {
  return cache_->GetResourceGroup(group);
}
WorkerInstancePtr BasicWorkerAdaptor::GetWorker(const std::string& workerID) {
  return cache_->GetWorker(workerID);
}
void BasicWorkerAdaptor::ProcessResourceGroupChange(const ResourceGroupObjectPtr& group) {
  cache_->ProcessResGrpStateChange(group, false);
}
void BasicWorkerAdaptor::ReleaseGroupResource(const ResGrpMeta& group, const std::string& stackID,
                                              const Resource& r) {
  cache_->ReleaseGroupResource(group, stackID, r);
}
void BasicWorkerAdaptor::ReleaseWorkerResource(const std::string& workerID, const Resource& r) {
  cache_->ReleaseWorkerResource(workerID, r);
}
// There is nothing to synchronize here, so the stop signal is ignored and the result is never
// null. The caller must not delete the returned cache.
GenericWorkerCache* BasicWorkerAdaptor::SyncWorkerCache(
    std::optional<common::concurrency::StopSignal>) {
  return cache_;
}
cache::workercache::Snapshot BasicWorkerAdaptor::TakeWorkerSnapshots(const ResGrpMeta& group) {
  return cache_->TakeWorkerSnapshot(group);
}

// A null workers selects the process's cache in the constructor, which also supplies the TLS
// settings, credential lookup and sleep left unset here. The configuration must already be
// published, because its values are dereferenced directly.
std::unique_ptr<BasicWorkerAdaptor> NewBasicWorkerAdaptor(
    std::int64_t timeoutSeconds, cache::workercache::GenericWorkerCache* workers) {
  BasicWorkerAdaptor::Options o;
  o.workerCache = workers;
  o.specializeTimeout = std::chrono::seconds(timeoutSeconds == 0 ? 33 : timeoutSeconds);
  o.httpsEnable = config::EnableHTTPS();
  o.deployDir = config::PublishedValues()->DeployDir;
  return std::make_unique<BasicWorkerAdaptor>(std::move(o));
}

}  // namespace taskweave::worker_manager::workeradaptor
