// The worker manager's form of a published function version (FunctionService): the function
// key, the code location and the configuration spec a worker needs to load it; the resource
// record and the scale requests that carry a function service to the placement and the worker
// adaptor; and the function signature, a hash of the configuration spec that instances and
// worker pods carry to tell an outdated version.
//
// The records are plain values. The conversion and the signature read the process's work keys
// through a lookup (by default the process key store); every call may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/context.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/logservice/logservice.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/metadata/function_key.h"
#include "pkg/common/result/result.h"
#include "pkg/common/trace/service.h"
#include "pkg/common/types/function_blocks.h"

namespace taskweave::worker_manager::apis::faasfunction {

inline constexpr std::string_view kTwJsonPackage = "faasfunction";
using Int = common::jsoncodec::Int;
using common::metadata::FunctionKey;

// Environment entries whose values are encrypted with the worker work key.
inline constexpr std::string_view kEnvironmentKey = "ENVIRONMENT_KEY";
inline constexpr std::string_view kBucketKey = "BUCKET_KEY";

struct DeadLetterConfigSpec {
  std::string URL;
};
TW_JSON_RECORD(DeadLetterConfigSpec, Field("url", &DeadLetterConfigSpec::URL))

struct NspLocationSpec {
  std::string AppID;
  std::string BucketID;
  std::string ObjectID;
  std::string BucketURL;
};
TW_JSON_RECORD(NspLocationSpec, Field("appId", &NspLocationSpec::AppID),
               Field("bucketId", &NspLocationSpec::BucketID),
               Field("objectId", &NspLocationSpec::ObjectID),
               Field("bucketUrl", &NspLocationSpec::BucketURL))

struct LocationSpec {
  NspLocationSpec Nsp;
};
TW_JSON_RECORD(LocationSpec, Field("nsp", &LocationSpec::Nsp))

struct CodeSpec {
  LocationSpec Location;
  std::string CodeSha256;
  Int CodeSize = 0;
};
TW_JSON_RECORD(CodeSpec, Field("location", &CodeSpec::Location),
               Field("codeSha256", &CodeSpec::CodeSha256, kOmitEmpty),
               Field("codeSize", &CodeSpec::CodeSize, kOmitEmpty))

struct Layer {
  std::string AppID;
  std::string BucketID;
  std::string ObjectID;
  std::string BucketURL;
  std::string Sha256;
};
TW_JSON_RECORD(Layer, Field("appId", &Layer::AppID), Field("bucketId", &Layer::BucketID),
               Field("objectId", &Layer::ObjectID), Field("bucketUrl", &Layer::BucketURL),
               Field("sha256", &Layer::Sha256))

// One environment entry of the worker; ValueFrom is a Kubernetes value source (JSON text).
struct EnvVar {
  std::string Name;
  std::string Value;
  common::jsoncodec::RawMessage ValueFrom;
};
TW_JSON_RECORD(EnvVar, Field("name", &EnvVar::Name), Field("value", &EnvVar::Value, kOmitEmpty),
               Field("valueFrom", &EnvVar::ValueFrom, kOmitEmpty))

struct HandlerSpec {
  std::string Module;
  std::string Entry;
  std::optional<std::map<std::string, std::string>> HookHandler;
};
TW_JSON_RECORD(HandlerSpec, Field("module", &HandlerSpec::Module),
               Field("entry", &HandlerSpec::Entry), Field("hookHandler", &HandlerSpec::HookHandler))

struct LibSpec {
  std::string LibVersionID;
  Int Size = 0;
};
TW_JSON_RECORD(LibSpec, Field("libVersionId", &LibSpec::LibVersionID),
               Field("size", &LibSpec::Size))

struct RuntimeSpec {
  std::string Language;
  std::string WorkImage;
  std::string Initimage;
};
TW_JSON_RECORD(RuntimeSpec, Field("language", &RuntimeSpec::Language),
               Field("workimage", &RuntimeSpec::WorkImage),
               Field("initimage", &RuntimeSpec::Initimage))

struct AutoScalerConfig {
  std::string Name;
  std::string Type;
  bool IsScaleUp = false;
  Int Duration = 0;
  Int RepeatInterval = 0;
  Int Tolerance = 0;
  Int MinimumScale = 0;
  Int MaximumScale = 0;
  std::string MetricsCondition;
  std::string MetricsType;
  std::string ProjectID;
  Int ScaleStep = 0;
  std::string WorkloadID;
};
TW_JSON_RECORD(AutoScalerConfig, Field("name", &AutoScalerConfig::Name, kOmitEmpty),
               Field("type", &AutoScalerConfig::Type, kOmitEmpty),
               Field("isScaleUp", &AutoScalerConfig::IsScaleUp, kOmitEmpty),
               Field("duration", &AutoScalerConfig::Duration, kOmitEmpty),
               Field("repeatInterval", &AutoScalerConfig::RepeatInterval, kOmitEmpty),
               Field("tolerance", &AutoScalerConfig::Tolerance, kOmitEmpty),
               Field("minimumScale", &AutoScalerConfig::MinimumScale, kOmitEmpty),
               Field("maximumScale", &AutoScalerConfig::MaximumScale, kOmitEmpty),
               Field("metricsCondition", &AutoScalerConfig::MetricsCondition, kOmitEmpty),
               Field("metricsType", &AutoScalerConfig::MetricsType, kOmitEmpty),
               Field("projectId", &AutoScalerConfig::ProjectID, kOmitEmpty),
               Field("scaleStep", &AutoScalerConfig::ScaleStep, kOmitEmpty),
               Field("workloadId", &AutoScalerConfig::WorkloadID, kOmitEmpty))

struct VersionSpec {
  Int Number = 0;
  std::string Name;
};
TW_JSON_RECORD(VersionSpec, Field("number", &VersionSpec::Number),
               Field("name", &VersionSpec::Name))

// Everything a worker needs to load the function. Its JSON form, in this order, is what the
// signature hashes.
struct ConfigurationSpec {
  std::optional<std::vector<Layer>> Layers;
  std::string FunctionName;
  std::string TenantID;
  std::string FunctionVersion;
  std::string FunctionURN;
  std::string Description;
  DeadLetterConfigSpec DeadLetterConfig;
  std::vector<EnvVar> Env;
  std::string FunctionVersionURN;
  HandlerSpec Handler;
  LibSpec Libs;
  common::metadata::ResourceMetaData Resource;
  RuntimeSpec Runtime;
  faasfunction::AutoScalerConfig AutoScalerConfig;
  VersionSpec Version;
  std::string Created;
  std::string LastModified;
  Int Timeout = 0;
  std::string ReversionID;
  std::string BusinessID;
  common::types::Initializer Initializer;
  common::types::Role Role;
  std::string DomainID;
  common::logger::logservice::BrinDovaService BrinDovaService;
  common::trace::Service TraceService;
  common::types::FuncMountConfig FuncMountConfig;
  std::string UserType;
};
TW_JSON_RECORD(ConfigurationSpec, Field("layers", &ConfigurationSpec::Layers),
               Field("functionName", &ConfigurationSpec::FunctionName, kOmitEmpty),
               Field("tenantId", &ConfigurationSpec::TenantID, kOmitEmpty),
               Field("functionVersion", &ConfigurationSpec::FunctionVersion, kOmitEmpty),
               Field("functionUrn", &ConfigurationSpec::FunctionURN),
               Field("description", &ConfigurationSpec::Description, kOmitEmpty),
               Field("deadletterConfig", &ConfigurationSpec::DeadLetterConfig),
               Field("env", &ConfigurationSpec::Env, kOmitEmpty),
               Field("functionVersionUrn", &ConfigurationSpec::FunctionVersionURN, kOmitEmpty),
               Field("handler", &ConfigurationSpec::Handler),
               Field("libs", &ConfigurationSpec::Libs),
               Field("resourceMetaData", &ConfigurationSpec::Resource),
               Field("runtime", &ConfigurationSpec::Runtime),
               Field("autoScalerConfig", &ConfigurationSpec::AutoScalerConfig),
               Field("version", &ConfigurationSpec::Version),
               Field("created", &ConfigurationSpec::Created, kOmitEmpty),
               Field("lastModified", &ConfigurationSpec::LastModified, kOmitEmpty),
               Field("timeout", &ConfigurationSpec::Timeout, kOmitEmpty),
               Field("reversionId", &ConfigurationSpec::ReversionID, kOmitEmpty),
               Field("businessId", &ConfigurationSpec::BusinessID, kOmitEmpty),
               Field("initializer", &ConfigurationSpec::Initializer),
               Field("role", &ConfigurationSpec::Role),
               Field("domain_id", &ConfigurationSpec::DomainID),
               Field("brinDovaService", &ConfigurationSpec::BrinDovaService),
               Field("traceService", &ConfigurationSpec::TraceService),
               Field("mount_config", &ConfigurationSpec::FuncMountConfig),
               Field("user_type", &ConfigurationSpec::UserType))
TW_JSON_EXTERN(ConfigurationSpec)

struct ConcurrencySpec {
  Int ReservedValue = 0;
};
TW_JSON_RECORD(ConcurrencySpec, Field("reservedValue", &ConcurrencySpec::ReservedValue, kOmitEmpty))

struct FunctionServiceSpec {
  DeadLetterConfigSpec DeadLetterConfig;
  CodeSpec Code;
  ConfigurationSpec Configuration;
  ConcurrencySpec Concurrency;
  std::map<std::string, std::string> Tags;
};
TW_JSON_RECORD(FunctionServiceSpec,
               Field("deadLetterConfig", &FunctionServiceSpec::DeadLetterConfig),
               Field("code", &FunctionServiceSpec::Code),
               Field("configuration", &FunctionServiceSpec::Configuration),
               Field("concurrency", &FunctionServiceSpec::Concurrency),
               Field("tags", &FunctionServiceSpec::Tags, kOmitEmpty))

struct FunctionService {
  FunctionKey FuncMeta;
  FunctionServiceSpec Spec;
};
TW_JSON_RECORD(FunctionService, Field("funcMeta", &FunctionService::FuncMeta),
               Field("spec", &FunctionService::Spec))
TW_JSON_EXTERN(FunctionService)

// Resources of an instance, worker, stack or request: CPU in millicores, memory in MiB, custom
// resources as counts.
struct Resource {
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  std::map<std::string, std::int64_t> CustomResource;

  friend bool operator==(const Resource&, const Resource&) = default;
};

// One request to create an instance.
struct ScaleUpRequest {
  FunctionService FuncSvc;
  common::etcd3::Context Ctx = common::etcd3::Context::Background();
  std::chrono::steady_clock::time_point StartTime{};
  std::string LogicInstanceID;
  std::string Duration;
  std::string TraceID;
  std::string CallType;
  std::string TriggerFlag;
  std::string URN;
  std::string Namespace;
  std::string FuncSig;
  FunctionKey FuncKey;
  std::string Applier;
  std::string DeployedNode;
  std::string OwnerIP;
  std::string Language;
  faasfunction::Resource ResourceSpec;
  std::vector<std::string> TargetNode;
  bool ForceDeploy = false;
  bool IsVip = false;
  bool Reserved = false;
  bool PreAlloc = false;
  std::string GroupID;
  std::string StackID;
};

// One request to remove an instance.
struct ScaleDownRequest {
  FunctionService FuncSvc;
  common::etcd3::Context Ctx = common::etcd3::Context::Background();
  std::string InstanceID;
  std::string Applier;
  bool ForceDelete = false;
};

// The plain work key of a name ("" when unknown). Empty function: the process key store.
using WorkKeyLookup = std::function<std::string(std::string_view name)>;

// Fills s from the published metadata record m. Fails only when the handler base (the
// absolute form of deployDir + "/layer/func/") cannot be made; s is then partly filled.
Status TransferRepoMetaToFunctionService(const common::metadata::Function& m, FunctionService& s,
                                         std::string_view deployDir,
                                         const WorkKeyLookup& keys = nullptr);
// As above with the published deployment directory of the configuration.
Status TransferRepoMetaToFunctionService(const common::metadata::Function& m, FunctionService& s);

// A value encrypted with the stored-value key, encrypted afresh with the worker key.
Result<std::string> EncryptTrans(std::string_view value, const WorkKeyLookup& keys = nullptr);
// The plain text of a value encrypted with the worker key; "" (logged) on failure.
std::string DecryptTrans(std::string_view value, const WorkKeyLookup& keys = nullptr);

// FNV-1a-32 of the configuration spec's JSON form (encrypted entries decrypted first), as an
// unsigned decimal; "" when it cannot be computed.
std::string GetFunctionSignature(const FunctionService& s, const WorkKeyLookup& keys = nullptr);
// 32-bit FNV-1a of the text's bytes as an unsigned decimal.
std::string FnvHash(std::string_view text);

// *dst becomes a copy of *src made through its JSON form; "dst cannot be nil", "src cannot be
// nil", or the encoding or decoding error.
Status DeepCopy(const ConfigurationSpec* src, ConfigurationSpec* dst);
Status DeepCopy(const FunctionService* src, FunctionService* dst);

// URN parsers ("zd:cn:vqk:tenant:function:0-svc-fn:$latest") and the function metadata key
// parser ("/zd/functions/business/B/tenant/T/function/F/version/V").
std::string GetFuncNameFromURN(std::string_view urn);
std::string GetTenantIDFromURN(std::string_view urn);
FunctionKey GetFuncMetaByURN(std::string_view urn);
FunctionKey GetFuncMetaByEtcdKey(std::string_view key);

}  // namespace taskweave::worker_manager::apis::faasfunction
