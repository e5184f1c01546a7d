// Bodies the worker manager sends to a pool pod's worker program: load a function
// (FunctionMessage, POST "/load") and stop a runtime (TerminateRequest, DELETE "/del").
// FunctionSpec carries the environment key and the encrypted environment: log LogString(),
// never the JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/logservice/logservice.h"
#include "pkg/common/result/result.h"
#include "pkg/common/trace/service.h"
#include "pkg/common/types/function_blocks.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

using jsoncodec::Int;

struct ResourceMetaData {
  Int CPU = 0;
  Int Mem = 0;

  friend bool operator==(const ResourceMetaData&, const ResourceMetaData&) = default;
};
TW_JSON_RECORD(ResourceMetaData, Field("cpu", &ResourceMetaData::CPU),
               Field("mem", &ResourceMetaData::Mem))
TW_JSON_EXTERN(ResourceMetaData)

struct FunctionSpec {
  std::string LogicInstanceID;
  std::string BusAddress;
  std::string URN;
  std::string Handler;
  std::string EntryFile;
  Int Timeout = 0;
  std::string EnvKey;  // encrypted with the work key "lmhw-bpk"
  std::string Env;
  std::string EncryptedUserData;
  std::string Language;
  std::string CodeSha256;
  types::ResourceMetaData ResourceMetaData;
  types::Initializer Initializer;
  types::Role Role;
  std::string DomainID;
  logger::logservice::BrinDovaService BrinDovaService;
  trace::Service TraceService;
  FuncMountConfig MountConfig;
  std::optional<std::map<std::string, std::string>> HookHandler;

  friend bool operator==(const FunctionSpec&, const FunctionSpec&) = default;
};
TW_JSON_RECORD(FunctionSpec, Field("logicInstanceID", &FunctionSpec::LogicInstanceID),
               Field("busAddress", &FunctionSpec::BusAddress), Field("urn", &FunctionSpec::URN),
               Field("handler", &FunctionSpec::Handler),
               Field("entry_file", &FunctionSpec::EntryFile),
               Field("timeout", &FunctionSpec::Timeout), Field("env_key", &FunctionSpec::EnvKey),
               Field("env", &FunctionSpec::Env),
               Field("encrypted_user_data", &FunctionSpec::EncryptedUserData),
               Field("language", &FunctionSpec::Language),
               Field("codeSha256", &FunctionSpec::CodeSha256, kOmitEmpty),
               Field("resourceMetaData", &FunctionSpec::ResourceMetaData),
               Field("initializer", &FunctionSpec::Initializer), Field("role", &FunctionSpec::Role),
               Field("domain_id", &FunctionSpec::DomainID),
               Field("brinDovaService", &FunctionSpec::BrinDovaService),
               Field("traceService", &FunctionSpec::TraceService),
               Field("mount_config", &FunctionSpec::MountConfig),
               Field("hookHandler", &FunctionSpec::HookHandler))
TW_JSON_EXTERN(FunctionSpec)

struct FunctionDeploymentSpec {
  std::string BucketID;
  std::string ObjectID;
  std::string Layers;  // standard base64 of a JSON list of LayerBucket
  std::string DeployDir;

  friend bool operator==(const FunctionDeploymentSpec&, const FunctionDeploymentSpec&) = default;
};
TW_JSON_RECORD(FunctionDeploymentSpec, Field("bucket_id", &FunctionDeploymentSpec::BucketID),
               Field("object_id", &FunctionDeploymentSpec::ObjectID),
               Field("layers", &FunctionDeploymentSpec::Layers),
               Field("deploydir", &FunctionDeploymentSpec::DeployDir))
TW_JSON_EXTERN(FunctionDeploymentSpec)

struct FunctionMessage {
  FunctionSpec Function;
  FunctionDeploymentSpec Deployment;

  friend bool operator==(const FunctionMessage&, const FunctionMessage&) = default;
};
TW_JSON_RECORD(FunctionMessage, Field("function", &FunctionMessage::Function),
               Field("deployment", &FunctionMessage::Deployment))
TW_JSON_EXTERN(FunctionMessage)

struct TerminateRequest {
  std::string RuntimeID;
  std::string FunctionName;
  std::string FunctionVersion;
  std::string TenantID;
  std::string BusinessID;

  friend bool operator==(const TerminateRequest&, const TerminateRequest&) = default;
};
TW_JSON_RECORD(TerminateRequest, Field("runtime_id", &TerminateRequest::RuntimeID),
               Field("function_name", &TerminateRequest::FunctionName),
               Field("function_version", &TerminateRequest::FunctionVersion),
               Field("tenant_id", &TerminateRequest::TenantID),
               Field("business_id", &TerminateRequest::BusinessID))
TW_JSON_EXTERN(TerminateRequest)

// The load body's JSON text and its inverse, compiled once in this package.
Result<FunctionMessage> ParseFunctionMessage(std::string_view text);
std::string MarshalFunctionMessage(const FunctionMessage& message);

// Copies with the environment key, environment, user data and tracing credentials masked, and
// their JSON forms, for log lines (the message's form also masks the layers' access ids).
FunctionSpec Redacted(const FunctionSpec& spec);
std::string LogString(const FunctionSpec& spec);
std::string LogString(const FunctionMessage& message);

}  // namespace taskweave::common::types
