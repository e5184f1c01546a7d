/*
 * Turns a create request and the function's registered metadata into a worker agent's deploy
 * request, and a route into a kill request. CheckCreateRequest has to run first: it replaces the
 * request's scheduling options with bounded ones, and GetDeployInstanceReq then copies resources
 * and affinity from them without checking again. On the deploy path the handler is split by
 * runtime, the environment key is enciphered anew for the worker, and the code's place is
 * described. A failure there returns an error, not a partly filled request.
 */
#include "pkg/functionbus/proxy/instancemanager/utils/deploy.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/common/constants/constants.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/utils/keys.h"

namespace taskweave::functionbus::proxy::instancemanager::utils {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace crypto = taskweave::common::crypto;
namespace metadata = taskweave::common::metadata;
namespace fbutils = taskweave::functionbus::utils;

// Ends in a slash because entry file names are appended to it directly.
constexpr std::string_view kBaseDir = "/dcache/layer/func/";
constexpr int kErrParamInvalid = 1001;

// A decimal integer (optional sign) as a float; the default when the text is not one.
float ParseOr(std::string_view text, float fallback) {
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so "+600" must lose its plus to parse as
  // 600.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must use up the whole text. "1.5" stops at the point, "lots" yields no digits and a
  // huge number overflows long long; all three give the fallback.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return fallback;
  }
  return static_cast<float>(v);
}

// Go's int64(f) for the values a request can carry: toward zero; 0 outside int64.
std::int64_t TruncToInt64(float f) {
  // The negated form also catches NaN, for which both comparisons are false. The bound lies a
  // little under 2^63 (about 9.223e18), because casting a float outside the integer's range is
  // undefined behaviour.
  if (!(f > -9.2e18f && f < 9.2e18f)) return 0;
  return static_cast<std::int64_t>(f);
}

// Keeps empty pieces: "a.b.c" gives three pieces, ".run" gives an empty one and "run", and a text
// without the separator gives itself. The pieces are views into s, so s must outlive them. The
// separator must not be empty, or the search would never advance.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Compares whole segments, so "../lib/Main" is caught while "bin/..x/app" is not.
bool HasDotDotSegment(std::string_view path) {
  for (std::string_view seg : Split(path, "/")) {
    if (seg == "..") return true;
  }
  return false;
}

// Both key and value are escaped as JSON strings. The caller passes first as true right after an
// opening brace, which leaves out the comma.
void AppendMember(std::string& out, std::string_view key, std::string_view value, bool first) {
  if (!first) out += ',';
  taskweave::common::jsoncodec::AppendString(out, key);
  out += ':';
  taskweave::common::jsoncodec::AppendString(out, value);
}

// The layer descriptors as a JSON array (keys appId, bucketId, objectId, bucketUrl, sha256).
std::string LayersJSON(const std::optional<std::vector<metadata::S3MetaData>>& layers) {
  // Absent layers and an empty list both end up as "[]".
  std::string out = "[";
  if (layers) {
    bool firstLayer = true;
    for (const auto& l : *layers) {
      if (!firstLayer) out += ',';
      firstLayer = false;
      out += '{';
      AppendMember(out, "appId", l.AppID, true);
      AppendMember(out, "bucketId", l.BucketID, false);
      AppendMember(out, "objectId", l.ObjectID, false);
      AppendMember(out, "bucketUrl", l.BucketURL, false);
      AppendMember(out, "sha256", l.Sha256, false);
      out += '}';
    }
  }
  out += ']';
  return out;
}

}  // namespace

DeployOptions DeployOptions::FromContext(const functionbus::common::BusContext& ctx) {
  DeployOptions o;
  o.hostIP = ctx.Env().HostIP;
  o.grpcPort = ctx.MainConfig().GRPCPort;
  // getenv gives null for an unset variable, which must not be assigned to a string. deployDir
  // then stays empty and the deploy directory becomes "/dcache".
  if (const char* dir = std::getenv("DEPLOY_DIR")) o.deployDir = dir;
  o.minCPU = taskweave::common::constants::MinInvokeCPUSize();
  o.minMemory = taskweave::common::constants::MinInvokeMemorySize();
  // Looks the key up at each use, so the options themselves hold no plain key.
  o.workKey = [](std::string_view name) { return crypto::GetWorkKey(name); };
  return o;
}

// The registry is kept by reference and must outlive the builder.
RequestBuilder::RequestBuilder(FunctionLookup& registry, DeployOptions options)
    : registry_(registry), options_(std::move(options)) {}

taskweave::Result<core_service::SchedulingOptions> RequestBuilder::InitScheduleOpt(
    const core_service::CreateRequest& request) const {
  auto resource = registry_.GetFunctionResource(request.function());
  if (!resource) {
    std::string text =
        gofmt::Sprintf("func meta not found! function(%s) may invalid", request.function());
    logger::GetLogger().Errorf("%s", text);
    return taskweave::Fail(std::move(text));
  }
  core_service::SchedulingOptions opts;
  auto& res = *opts.mutable_resources();
  // A registered text that is no integer is not an error here; it counts as 500.
  res["CPU"] = ParseOr(resource->CPU, kDefaultCPUAndMemory);
  res["Memory"] = ParseOr(resource->Memory, kDefaultCPUAndMemory);
  if (request.has_schedulingops()) {
    for (const auto& [name, amount] : request.schedulingops().resources()) {
      // The request's CPU and Memory are left out because CheckCreateRequest lets them in only
      // after its bounds check. Other names are copied with whatever amount they carry.
      if (name != "CPU" && name != "Memory") res[name] = amount;
    }
  }
  return opts;
}

taskweave::Status RequestBuilder::CheckCreateRequest(core_service::CreateRequest& request) const {
  // The new options are built apart and moved into the request as the last step. Each earlier
  // error return therefore leaves the request unchanged, and fields not copied over, such as the
  // extension, are dropped.
  auto opts = InitScheduleOpt(request);
  if (!opts) return taskweave::Fail(std::move(opts).error());
  if (request.has_schedulingops()) {
    const auto& given = request.schedulingops();
    opts->set_priority(given.priority());
    auto bound = [&](const char* name, const char* what, float low, float high) -> Status {
      auto it = given.resources().find(name);
      // A size the request doesn't name keeps the function's own value from InitScheduleOpt.
      if (it == given.resources().end()) return {};
      const float v = it->second;
      // Both ends are allowed: with a minimum of 300, a CPU of 299.5 is refused, 300 and 16000
      // pass, and 16001 is refused.
      if (v < low || v > high) {
        std::string text = gofmt::Sprintf(
            "traceID(%s) req(%s) invalid %s value: %f, should in [%.0f,%d]", request.traceid(),
            request.requestid(), what, v, low, static_cast<int>(high));
        logger::GetLogger().Errorf("%s", text);
        return taskweave::Fail(std::move(text));
      }
      (*opts->mutable_resources())[name] = v;
      return {};
    };
    // CPU is checked before memory, so a request with both out of range gets the CPU error.
    if (auto st = bound("CPU", "cpu", options_.minCPU, kMaxCPU); !st) return st;
    if (auto st = bound("Memory", "memory", options_.minMemory, kMaxMemory); !st) return st;
    *opts->mutable_affinity() = given.affinity();
  }
  *request.mutable_schedulingops() = std::move(*opts);
  return {};
}

// Each language name is searched for anywhere in the runtime's text, so the order of the branches
// decides when several fit: "python-go" contains both "python" and "go" and takes the python
// branch.
HandlerAndEntryFile GetHandlerAndEntryFile(std::string_view runtime, std::string_view handler) {
  const std::string base(kBaseDir);
  auto contains = [&](std::string_view s) { return runtime.find(s) != std::string_view::npos; };
  if (contains("nodejs")) {
    // "index.handler" gives the handler "handler" and the file /dcache/layer/func/index.js. Any
    // other number of pieces, as in "a.b.c", keeps the whole text as handler and falls back to
    // handler.js.
    auto pieces = Split(handler, ".");
    if (pieces.size() == 2) return {std::string(pieces[1]), base + std::string(pieces[0]) + ".js"};
    return {std::string(handler), base + "handler.js"};
  }
  if (contains("java")) {
    // The entry here is a class name, not a path, so the base directory is not put in front:
    // "com.demo.Main::handle" gives "handle" and "com.demo.Main".
    auto pieces = Split(handler, "::");
    if (pieces.size() == 2) return {std::string(pieces[1]), std::string(pieces[0])};
    return {"", std::string(handler)};
  }
  if (contains("python")) {
    auto pieces = Split(handler, ".");
    if (pieces.size() == 2) return {std::string(pieces[1]), base + std::string(pieces[0]) + ".py"};
    return {std::string(handler), base + "handler.py"};
  }
  // The handler text is itself the file's path below the base directory, so no handler name is
  // left.
  if (contains("cpp")) return {"", base + std::string(handler)};
  if (contains("custom-runtime") || contains("http") || contains("go")) {
    return {std::string(handler), ""};
  }
  // An unknown runtime only warns. The caller gets two empty texts and goes on building the
  // request with them.
  logger::GetLogger().Warnf("unsupported language %s", runtime);
  return {};
}

schedule::ResourceMetaData GetResourceMetaData(const core_service::SchedulingOptions& options) {
  schedule::ResourceMetaData out;
  // Only CPU and memory lose their fraction: 300.7 becomes 300, while a custom 2.5 stays 2.5. If
  // CPU or Memory is not in the map, its field keeps the default 0.
  for (const auto& [name, amount] : options.resources()) {
    if (name == "CPU") {
      out.set_cpu(TruncToInt64(amount));
    } else if (name == "Memory") {
      out.set_memory(TruncToInt64(amount));
    } else if (amount > 0) {
      (*out.mutable_customresource())[name] = amount;
    }
  }
  return out;
}

// Opens the stored environment key with one work key and seals it with another, so that the deploy
// request carries it in a form the worker's key opens.
taskweave::Result<std::string> RequestBuilder::EncryptTrans(std::string_view envKey) const {
  // Calling an empty std::function would throw, so an unset lookup yields an empty key instead.
  std::string storedKey = options_.workKey ? options_.workKey(crypto::kStoredValueWorkKey) : "";
  std::string workerKey = options_.workKey ? options_.workKey(crypto::kWorkerValueWorkKey) : "";
  auto plain = crypto::Decrypt(envKey, storedKey);
  // A placeholder that both branches overwrite. Failure and success share one exit, so the wiping
  // below can't be skipped.
  taskweave::Result<std::string> out = taskweave::Fail("");
  if (!plain) {
    out = taskweave::Fail(std::move(plain).error());
  } else {
    out = crypto::Encrypt(*plain, workerKey);
    // Must come after Encrypt, which still reads the plain text.
    taskweave::common::utils::ClearByteMemory(*plain);
  }
  // The plain keys are wiped on every path.
  taskweave::common::utils::ClearByteMemory(storedKey);
  taskweave::common::utils::ClearByteMemory(workerKey);
  return out;
}

taskweave::Status RequestBuilder::GetEnvInfo(const metadata::Function& meta,
                                             schedule::DeployInstanceRequest& req) const {
  const auto& env = meta.EnvMetaData;
  // A function without an environment key is no error; the request's field just stays unset.
  if (!env.EnvKey.empty()) {
    auto key = EncryptTrans(env.EnvKey);
    if (!key) {
      // The URN contains the tenant's ID, so it is anonymised before it reaches the log.
      logger::GetLogger().Warnf(
          "decrypted env key of function %s with error %s",
          taskweave::common::urnutils::AnonymizeTenantURN(meta.FuncMetaData.FunctionVersionURN),
          key.error());
      return taskweave::Fail(std::move(key).error());
    }
    req.set_envkey(std::move(*key));
  }
  // These two go to the worker as they are stored; only their key changes its cipher.
  req.set_environment(env.Environment);
  req.set_encrypteduserdata(env.EncryptedUserData);
  return {};
}

taskweave::Status RequestBuilder::GetFunDeploySpec(const metadata::Function& meta,
                                                   schedule::FuncDeploySpec& spec) const {
  const auto& code = meta.CodeMetaData;
  spec.set_bucketid(code.S3MetaData.BucketID);
  spec.set_objectid(code.S3MetaData.ObjectID);
  spec.set_storagetype(code.StorageType);
  // Local code is used from its own path: no layers are sent and DEPLOY_DIR plays no part. The
  // bucket and object IDs are already set at this point and stay in the message.
  if (code.StorageType == "local") {
    spec.set_deploydir(code.LocalMetaData.CodePath);
    return {};
  }
  const std::string json = LayersJSON(meta.FuncMetaData.Layers);
  std::string quoted;  // written as a JSON string: the base64 text between quotes
  taskweave::common::jsoncodec::AppendBase64(
      quoted, reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  // Cuts off the two quotes. A function without layers sends "W10=", the base64 of "[]", and not
  // an empty field.
  spec.set_layers(quoted.substr(1, quoted.size() - 2));
  spec.set_deploydir(options_.deployDir + "/dcache");
  return {};
}

taskweave::Result<schedule::DeployInstanceRequest> RequestBuilder::GetDeployInstanceReq(
    const std::string& instanceID, const core_service::CreateRequest& request) const {
  auto& log = logger::GetLogger();
  // Has to stay in scope to the end, because fm and ext are references into it.
  auto meta = registry_.GetFunctionMeta(request.function());
  if (!meta) return taskweave::Fail("failed to get function meta data");
  const auto& fm = meta->FuncMetaData;
  const auto& ext = meta->ExtendedMetaData;

  schedule::DeployInstanceRequest req;
  req.set_logicinstanceid(instanceID);
  req.set_busaddress(options_.hostIP + ":" + options_.grpcPort);
  req.set_urn(fm.FunctionVersionURN);
  req.set_language(fm.Runtime);
  req.set_timeout(fm.Timeout);
  req.set_codesha256(fm.CodeSha256);
  req.set_domainid(fm.DomainID);
  req.set_traceid(request.traceid());

  if (fm.HookHandler)
    req.mutable_hookhandler()->insert(fm.HookHandler->begin(), fm.HookHandler->end());
  auto he = GetHandlerAndEntryFile(fm.Runtime, fm.Handler);
  // The derived entry file is tested, not the raw handler. For python "../../etc/x.run" has more
  // than two pieces, so its entry file is the default handler.py and it passes; for cpp
  // "../../bin/sh" keeps its ".." segments and is refused.
  if (HasDotDotSegment(he.EntryFile)) {
    // The entry file would leave the code directory.
    return taskweave::Fail(kErrParamInvalid,
                           gofmt::Sprintf("invalid handler %s: the entry file must not contain "
                                          "a \"..\" path segment",
                                          fm.Handler));
  }
  req.set_handler(std::move(he.Handler));
  req.set_entryfile(std::move(he.EntryFile));

  *req.mutable_resourcemetadata() = GetResourceMetaData(request.schedulingops());

  req.mutable_initializer()->set_handler(ext.Initializer.Handler);
  req.mutable_initializer()->set_timeout(ext.Initializer.Timeout);
  req.mutable_brindovaservice()->set_groupid(ext.LogService.LogGroupID);
  req.mutable_brindovaservice()->set_streamid(ext.LogService.LogStreamID);
  req.mutable_traceservice()->set_projectname(ext.TracingConfig.ProjectName);
  req.mutable_traceservice()->set_traceak(ext.TracingConfig.TracingAK);
  req.mutable_traceservice()->set_tracesk(ext.TracingConfig.TracingSK);
  req.mutable_funcmountconfig()->set_userid(
      static_cast<std::int32_t>(ext.FuncMountConfig.MountUser.UserID));
  req.mutable_funcmountconfig()->set_groupid(
      static_cast<std::int32_t>(ext.FuncMountConfig.MountUser.GroupID));

  // Logged here as well as in GetEnvInfo, because only this method knows the request ID.
  if (auto st = GetEnvInfo(*meta, req); !st) {
    log.Errorf("failed to get env info, requestID: %s, err: %s", request.requestid(), st.error());
    return taskweave::Fail(std::move(st).error());
  }
  if (auto st = GetFunDeploySpec(*meta, *req.mutable_funcdeployspec()); !st) {
    log.Errorf("failed to get function deploySpec, requestID: %s, err: %s", request.requestid(),
               st.error());
    return taskweave::Fail(std::move(st).error());
  }
  *req.mutable_labels() = request.labels();
  if (request.has_schedulingops()) *req.mutable_affinity() = request.schedulingops().affinity();
  return req;
}

std::optional<schedule::KillInstanceRequest> GetKillInstanceReq(
    const routemanager::RouteInfo& route) {
  const auto key = fbutils::ParseFuncKey(route.FuncKey);
  // A CPU or memory that can't be converted gives no kill request at all, rather than one with
  // made-up sizes.
  auto cm = fbutils::ConvertInstanceResource(route.Resource);
  if (!cm) {
    logger::GetLogger().Errorf("failed to get instance resource, err: %s", cm.error());
    return std::nullopt;
  }
  schedule::KillInstanceRequest req;
  req.set_tenantid(key.Tenant);
  req.set_funcname(key.Function);
  req.set_funcversion(key.Version);
  req.set_businessid("vqk");
  req.set_runtimeid(route.RuntimeID);
  auto* res = req.mutable_resourcemetadata();
  res->set_cpu(cm->CPU);
  res->set_memory(cm->Memory);
  for (const auto& [name, amount] : fbutils::ConvertCustomResource(route.Resource)) {
    (*res->mutable_customresource())[name] = amount;
  }
  // Absent labels simply add nothing.
  if (route.Labels) {
    for (const auto& l : *route.Labels) req.add_labels(l);
  }
  req.set_jobid(route.JobID);
  return req;
}

}  // namespace taskweave::functionbus::proxy::instancemanager::utils
