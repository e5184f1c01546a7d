// The published description of one function version, kept as JSON in etcd under "/zd/functions"
// by the function repository and read by the bus, the frontend and the worker manager.
// Every key is written, also when empty, except "envKey"; lists and maps never filled are null.
// The environment key and the encrypted environment never go to a log in the clear: log
// LogString(), not the JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/logservice/logservice.h"
#include "pkg/common/metadata/json_package.h"
#include "pkg/common/result/result.h"
#include "pkg/common/trace/service.h"
#include "pkg/common/types/function_blocks.h"

namespace taskweave::common::metadata {

using jsoncodec::Int;

struct FuncCode {
  std::string File;
  std::string Link;

  friend bool operator==(const FuncCode&, const FuncCode&) = default;
};
TW_JSON_RECORD(FuncCode, Field("file", &FuncCode::File), Field("link", &FuncCode::Link))
TW_JSON_EXTERN(FuncCode)

// One object-storage location.
struct S3MetaData {
  std::string AppID;
  std::string BucketID;
  std::string ObjectID;
  std::string BucketURL;
  std::string Sha256;  // filled for layers only
  std::string CodeType;
  std::string CodeURL;
  std::string CodeFileName;
  metadata::FuncCode FuncCode;

  friend bool operator==(const S3MetaData&, const S3MetaData&) = default;
};
TW_JSON_RECORD(S3MetaData, Field("appId", &S3MetaData::AppID),
               Field("bucketId", &S3MetaData::BucketID), Field("objectId", &S3MetaData::ObjectID),
               Field("bucketUrl", &S3MetaData::BucketURL), Field("sha256", &S3MetaData::Sha256),
               Field("code_type", &S3MetaData::CodeType), Field("code_url", &S3MetaData::CodeURL),
               Field("code_filename", &S3MetaData::CodeFileName),
               Field("func_code", &S3MetaData::FuncCode))
TW_JSON_EXTERN(S3MetaData)

struct LocalMetaData {
  std::string CodePath;

  friend bool operator==(const LocalMetaData&, const LocalMetaData&) = default;
};
TW_JSON_RECORD(LocalMetaData, Field("code_path", &LocalMetaData::CodePath))
TW_JSON_EXTERN(LocalMetaData)

struct FuncMetaData {
  std::optional<std::vector<S3MetaData>> Layers;
  std::string Name;  // composite name of service id and function name
  std::string Description;
  std::string FunctionURN;
  Int ReversedConcurrency = 0;
  std::optional<std::map<std::string, std::string>> Tags;
  std::string FunctionUpdateTime;
  std::string FunctionVersionURN;
  Int CodeSize = 0;
  std::string CodeSha256;
  std::string Handler;
  std::string Runtime;
  Int Timeout = 0;
  std::string Version;
  std::string VersionDescription;
  std::string DeadLetterConfig;
  std::string LatestVersionUpdateTime;
  std::string PublishTime;
  std::string BusinessID;
  std::string TenantID;
  std::string DomainID;
  std::string ProjectName;
  std::string RevisionID;
  std::string Created;
  bool StatefulFlag = false;
  std::optional<std::map<std::string, std::string>> HookHandler;

  friend bool operator==(const FuncMetaData&, const FuncMetaData&) = default;
};
TW_JSON_RECORD(
    FuncMetaData, Field("layers", &FuncMetaData::Layers), Field("name", &FuncMetaData::Name),
    Field("description", &FuncMetaData::Description),
    Field("functionUrn", &FuncMetaData::FunctionURN),
    Field("reversedConcurrency", &FuncMetaData::ReversedConcurrency),
    Field("tags", &FuncMetaData::Tags),
    Field("functionUpdateTime", &FuncMetaData::FunctionUpdateTime),
    Field("functionVersionUrn", &FuncMetaData::FunctionVersionURN),
    Field("codeSize", &FuncMetaData::CodeSize), Field("codeSha256", &FuncMetaData::CodeSha256),
    Field("handler", &FuncMetaData::Handler), Field("runtime", &FuncMetaData::Runtime),
    Field("timeout", &FuncMetaData::Timeout), Field("version", &FuncMetaData::Version),
    Field("versionDescription", &FuncMetaData::VersionDescription),
    Field("deadLetterConfig", &FuncMetaData::DeadLetterConfig),
    Field("latestVersionUpdateTime", &FuncMetaData::LatestVersionUpdateTime),
    Field("publishTime", &FuncMetaData::PublishTime),
    Field("businessId", &FuncMetaData::BusinessID), Field("tenantId", &FuncMetaData::TenantID),
    Field("domain_id", &FuncMetaData::DomainID), Field("project_name", &FuncMetaData::ProjectName),
    Field("revisionId", &FuncMetaData::RevisionID), Field("created", &FuncMetaData::Created),
    Field("statefulFlag", &FuncMetaData::StatefulFlag),
    Field("hookHandler", &FuncMetaData::HookHandler))
TW_JSON_EXTERN(FuncMetaData)

// Where the code lies: the keys of S3MetaData and LocalMetaData stand beside "storage_type".
struct CodeMetaData {
  std::string StorageType;  // "local" or object storage ("s3")
  metadata::S3MetaData S3MetaData;
  metadata::LocalMetaData LocalMetaData;

  friend bool operator==(const CodeMetaData&, const CodeMetaData&) = default;
};
TW_JSON_RECORD(CodeMetaData, Field("storage_type", &CodeMetaData::StorageType),
               Embed(&CodeMetaData::S3MetaData), Embed(&CodeMetaData::LocalMetaData))
TW_JSON_EXTERN(CodeMetaData)

struct EnvMetaData {
  std::string EnvKey;       // encrypted with the work key "dbai-vae"; left out when empty
  std::string Environment;  // encrypted under the environment key
  std::string EncryptedUserData;

  friend bool operator==(const EnvMetaData&, const EnvMetaData&) = default;
};
TW_JSON_RECORD(EnvMetaData, Field("envKey", &EnvMetaData::EnvKey, kOmitEmpty),
               Field("environment", &EnvMetaData::Environment),
               Field("encrypted_user_data", &EnvMetaData::EncryptedUserData))
TW_JSON_EXTERN(EnvMetaData)

struct ResourceMetaData {
  Int CPU = 0;     // thousandths of a core
  Int Memory = 0;  // MiB
  std::string CustomResources;

  friend bool operator==(const ResourceMetaData&, const ResourceMetaData&) = default;
};
TW_JSON_RECORD(ResourceMetaData, Field("cpu", &ResourceMetaData::CPU),
               Field("memory", &ResourceMetaData::Memory),
               Field("customResources", &ResourceMetaData::CustomResources))
TW_JSON_EXTERN(ResourceMetaData)

struct StrategyConfig {
  Int Concurrency = 0;

  friend bool operator==(const StrategyConfig&, const StrategyConfig&) = default;
};
TW_JSON_RECORD(StrategyConfig, Field("concurrency", &StrategyConfig::Concurrency))
TW_JSON_EXTERN(StrategyConfig)

struct InstanceMetaData {
  Int MaxInstance = 0;
  Int MinInstance = 0;
  Int ConcurrentNum = 0;

  friend bool operator==(const InstanceMetaData&, const InstanceMetaData&) = default;
};
TW_JSON_RECORD(InstanceMetaData, Field("maxInstance", &InstanceMetaData::MaxInstance),
               Field("minInstance", &InstanceMetaData::MinInstance),
               Field("concurrentNum", &InstanceMetaData::ConcurrentNum))
TW_JSON_EXTERN(InstanceMetaData)

struct ExtendedMetaData {
  std::string ImageName;
  types::Role Role;
  types::FuncMountConfig FuncMountConfig;
  metadata::StrategyConfig StrategyConfig;
  std::string ExtendConfig;
  types::Initializer Initializer;
  std::string EnterpriseProjectID;
  logger::logservice::BrinDovaService LogService;
  trace::Service TracingConfig;
  std::string UserType;
  metadata::InstanceMetaData InstanceMetaData;
  std::optional<std::map<std::string, std::string>> ExtendedHandler;
  std::optional<std::map<std::string, Int>> ExtendedTimeout;

  friend bool operator==(const ExtendedMetaData&, const ExtendedMetaData&) = default;
};
TW_JSON_RECORD(ExtendedMetaData, Field("image_name", &ExtendedMetaData::ImageName),
               Field("role", &ExtendedMetaData::Role),
               Field("mount_config", &ExtendedMetaData::FuncMountConfig),
               Field("strategy_config", &ExtendedMetaData::StrategyConfig),
               Field("extend_config", &ExtendedMetaData::ExtendConfig),
               Field("initializer", &ExtendedMetaData::Initializer),
               Field("enterprise_project_id", &ExtendedMetaData::EnterpriseProjectID),
               Field("brin_dova_service", &ExtendedMetaData::LogService),
               Field("tracing_config", &ExtendedMetaData::TracingConfig),
               Field("user_type", &ExtendedMetaData::UserType),
               Field("instance_meta_data", &ExtendedMetaData::InstanceMetaData),
               Field("extended_handler", &ExtendedMetaData::ExtendedHandler),
               Field("extended_timeout", &ExtendedMetaData::ExtendedTimeout))
TW_JSON_EXTERN(ExtendedMetaData)

struct Function {
  metadata::FuncMetaData FuncMetaData;
  metadata::CodeMetaData CodeMetaData;
  metadata::EnvMetaData EnvMetaData;
  metadata::ResourceMetaData ResourceMetaData;
  metadata::ExtendedMetaData ExtendedMetaData;

  friend bool operator==(const Function&, const Function&) = default;
};
TW_JSON_RECORD(Function, Field("funcMetaData", &Function::FuncMetaData),
               Field("codeMetaData", &Function::CodeMetaData),
               Field("envMetaData", &Function::EnvMetaData),
               Field("resourceMetaData", &Function::ResourceMetaData),
               Field("extendedMetaData", &Function::ExtendedMetaData))
TW_JSON_EXTERN(Function)

// The record's JSON text (Go's json.Marshal) and its inverse, compiled once in this package.
// ParseFunctionInto decodes over an existing record (Go's json.Unmarshal into a value).
Result<Function> ParseFunction(std::string_view text);
Status ParseFunctionInto(std::string_view text, Function& f);
std::string MarshalFunction(const Function& f);

// Checks the record's declared rules (lengths, "required", URL). Only present, non-empty values
// are constrained. The error text lists each failure as "key: reason" (nested keys joined by
// "."), sorted and joined by ";".
Status Validate(const Function& f);

// A copy with the environment key, environment, user data, storage access ids and tracing
// credentials masked.
Function Redacted(const Function& f);
// The JSON form of Redacted(f), for log lines.
std::string LogString(const Function& f);

}  // namespace taskweave::common::metadata
