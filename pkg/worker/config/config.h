// The worker's configuration: the YAML file record WorkerConfiguration, the process-wide
// Configuration built from it (one per process, plus one complete copy per runtime), their
// sections, and the loader. Records are plain values; the process-wide record is made once
// and then read without a lock (start-up alone changes runtime.language once).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/types/function_blocks.h"
#include "pkg/runtime-manager/config/config.h"
#include "pkg/worker/config/start_args.h"
#include "pkg/worker/config/tls_config.h"

namespace taskweave::worker::config {

using Int = common::jsoncodec::Int;  // a 64-bit "int" of the file

struct ResourceMetaData {
  std::int64_t CPU = 0;  // millicores
  std::int64_t Mem = 0;  // MiB
  friend bool operator==(const ResourceMetaData&, const ResourceMetaData&) = default;
};
TW_JSON_RECORD(ResourceMetaData, Field("cpu", &ResourceMetaData::CPU),
               Field("mem", &ResourceMetaData::Mem))

struct Initializer {
  std::string InitializerHandler;
  std::int64_t InitializerTimeout = 0;
  std::map<std::string, std::string> Extra;
  friend bool operator==(const Initializer&, const Initializer&) = default;
};
TW_JSON_RECORD(Initializer, Field("initializer_handler", &Initializer::InitializerHandler),
               Field("initializer_timeout", &Initializer::InitializerTimeout),
               Field("extra", &Initializer::Extra))

struct BrinDovaService {
  std::string GroupID;
  std::string StreamID;
  friend bool operator==(const BrinDovaService&, const BrinDovaService&) = default;
};
TW_JSON_RECORD(BrinDovaService, Field("logGroupId", &BrinDovaService::GroupID),
               Field("logStreamId", &BrinDovaService::StreamID))

struct TraceService {
  std::string TraceAK;
  std::string TraceSK;
  std::string ProjectName;
  friend bool operator==(const TraceService&, const TraceService&) = default;
};
TW_JSON_RECORD(TraceService, Field("tracing_ak", &TraceService::TraceAK),
               Field("tracing_sk", &TraceService::TraceSK),
               Field("project_name", &TraceService::ProjectName))

// Section "runtime".
struct RuntimeConfig {
  std::string Type;
  std::string URN;
  std::string FuncLogLevel;
  std::int64_t Timeout = 0;
  std::int64_t LoadTimeout = 0;
  std::int64_t LoadTime = 0;
  std::string EnvKey;
  std::string EnvInfo;
  std::string EncryptedUserData;
  std::string EntryFile;
  std::string HandlerName;
  std::int32_t RPCPort = 0;
  std::string ConnectType;
  std::string Language;
  std::string CodeSha256;
  config::ResourceMetaData ResourceMetaData;
  config::Initializer Initializer;
  config::BrinDovaService BrinDovaService;
  config::TraceService TraceService;
  runtime_manager::config::Config RMConfig;
  common::types::FuncMountConfig FuncMountConfig;
  std::string RuntimeLogDir;
  std::string RuntimePkgDir;
  std::string RuntimeID;
  std::int32_t GRPCPort = 0;
  bool DataSystemAuthEnable = false;
  std::string ClientPublicKey;
  std::string ClientPrivateKey;
  std::string ServerPublicKey;
  bool TlsEnable = false;
  std::string RootCAFile;
  std::string ModuleCertFile;
  std::string ModuleKeyFile;
  std::string BusAddress;
  std::string LogicInstanceID;
  std::map<std::string, std::string> HookHandler;
  config::TLSConfig TLSConfig;
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The deployment section's HTTPS switches (flattened into the JSON form).
struct InternalHTTPSConfig {
  bool HTTPSEnable = false;
  std::string TLSProtocol;
  std::string TLSCiphers;
  friend bool operator==(const InternalHTTPSConfig&, const InternalHTTPSConfig&) = default;
};

struct CodePackage {
  Int FileCountsMax = 0;
  Int ZipFileSizeMaxMB = 0;
  Int UnzipFileSizeMaxMB = 0;
  Int DirDepthMax = 0;
  friend bool operator==(const CodePackage&, const CodePackage&) = default;
};

struct S3Config {
  bool UseSSL = false;
  std::string AccessKey;  // encrypted value, from the key file "s3-storage-ak"
  std::string SecretKey;  // encrypted value, from the key file "s3-storage-sk"
  std::string Endpoint;
  std::string CaFile;
  bool TrustedCA = false;
  friend bool operator==(const S3Config&, const S3Config&) = default;
};

// Section "deployment".
struct DeploymentConfig {
  std::string BucketID;
  std::string ObjectID;
  std::string LayerInfo;
  std::string DeployDir;
  std::string StorageType;
  std::string DeployType;
  config::InternalHTTPSConfig InternalHTTPSConfig;
  config::CodePackage CodePackage;
  config::S3Config S3Config;
  friend bool operator==(const DeploymentConfig&, const DeploymentConfig&) = default;
};

// Section "server".
struct ServerConfig {
  common::tls::InternalHTTPSConfig HTTPSConfig;
  common::tls::MutualTLSConfig MutualTLSConfig;
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
  std::int32_t Port = 0;
  Int MaxHeaderBytes = 0;
  Int IOReadTimeout = 0;
};

// Section "storage".
struct StorageConfig {
  std::string Addr;
  std::string Password;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// Section "invokeServer".
struct InvokeServer {
  std::string Protocol;
  std::int32_t Port = 0;
  friend bool operator==(const InvokeServer&, const InvokeServer&) = default;
};

// Section "backgroundProcessLimit".
struct BackgroundProcessLimit {
  bool LimitEnable = false;
  std::int64_t IdleTime = 0;  // seconds
  Int RetryTimes = 0;
  friend bool operator==(const BackgroundProcessLimit&, const BackgroundProcessLimit&) = default;
};

// The file record (only this one is validated).
struct WorkerConfiguration {
  config::StartArgs CommandLine;
  config::RuntimeConfig Runtime;
  config::DeploymentConfig Deployment;
  config::ServerConfig Server;
  common::etcd3::EtcdConfig Etcd;
  config::StorageConfig Storage;
  config::InvokeServer InvokeServer;
  config::BackgroundProcessLimit BackgroundProcessLimit;
  Int FunctionCapability = 0;
  std::string FunctionNameSeparator;
  bool MultiRtMode = false;
};

// The worker's configuration record; per runtime a complete copy, whose JSON form is the
// "Conf" of a runtime start request.
struct Configuration {
  config::StartArgs CommandLine;
  config::RuntimeConfig Runtime;
  config::DeploymentConfig Deployment;
  config::ServerConfig Server;
  common::etcd3::EtcdConfig Etcd;
  config::StorageConfig Storage;
  config::InvokeServer InvokeServer;
  config::BackgroundProcessLimit BackgroundProcessLimit;
  Int FunctionCapability = 0;
  std::string FunctionNameSeparator;
  bool MultiRtMode = false;
  std::map<std::string, std::string> UserEnvs;  // set per start, never read from the file
};

// JSON forms. Sections and the deployment section's three records are embedded (flattened).
TW_JSON_RECORD(
    RuntimeConfig, Field("Type", &RuntimeConfig::Type), Field("URN", &RuntimeConfig::URN),
    Field("FuncLogLevel", &RuntimeConfig::FuncLogLevel), Field("Timeout", &RuntimeConfig::Timeout),
    Field("LoadTimeout", &RuntimeConfig::LoadTimeout), Field("LoadTime", &RuntimeConfig::LoadTime),
    Field("EnvKey", &RuntimeConfig::EnvKey), Field("EnvInfo", &RuntimeConfig::EnvInfo),
    Field("EncryptedUserData", &RuntimeConfig::EncryptedUserData),
    Field("EntryFile", &RuntimeConfig::EntryFile),
    Field("HandlerName", &RuntimeConfig::HandlerName), Field("RPCPort", &RuntimeConfig::RPCPort),
    Field("ConnectType", &RuntimeConfig::ConnectType), Field("Language", &RuntimeConfig::Language),
    Field("CodeSha256", &RuntimeConfig::CodeSha256),
    Field("resourceMetaData", &RuntimeConfig::ResourceMetaData),
    Field("initializer", &RuntimeConfig::Initializer),
    Field("brinDovaService", &RuntimeConfig::BrinDovaService),
    Field("traceService", &RuntimeConfig::TraceService),
    Field("rmConfig", &RuntimeConfig::RMConfig),
    Field("mount_config", &RuntimeConfig::FuncMountConfig),
    Field("RuntimeLogDir", &RuntimeConfig::RuntimeLogDir),
    Field("RuntimePkgDir", &RuntimeConfig::RuntimePkgDir),
    Field("RuntimeID", &RuntimeConfig::RuntimeID), Field("GRPCPort", &RuntimeConfig::GRPCPort),
    Field("DataSystemAuthEnable", &RuntimeConfig::DataSystemAuthEnable),
    Field("ClientPublicKey", &RuntimeConfig::ClientPublicKey),
    Field("ClientPrivateKey", &RuntimeConfig::ClientPrivateKey),
    Field("ServerPublicKey", &RuntimeConfig::ServerPublicKey),
    Field("TlsEnable", &RuntimeConfig::TlsEnable), Field("RootCAFile", &RuntimeConfig::RootCAFile),
    Field("ModuleCertFile", &RuntimeConfig::ModuleCertFile),
    Field("ModuleKeyFile", &RuntimeConfig::ModuleKeyFile),
    Field("BusAddress", &RuntimeConfig::BusAddress),
    Field("LogicInstanceID", &RuntimeConfig::LogicInstanceID),
    Field("hookHandler", &RuntimeConfig::HookHandler),
    Field("TLSConfig", &RuntimeConfig::TLSConfig))
TW_JSON_RECORD(InternalHTTPSConfig, Field("HTTPSEnable", &InternalHTTPSConfig::HTTPSEnable),
               Field("TLSProtocol", &InternalHTTPSConfig::TLSProtocol),
               Field("TLSCiphers", &InternalHTTPSConfig::TLSCiphers))
TW_JSON_RECORD(CodePackage, Field("FileCountsMax", &CodePackage::FileCountsMax),
               Field("ZipFileSizeMaxMB", &CodePackage::ZipFileSizeMaxMB),
               Field("UnzipFileSizeMaxMB", &CodePackage::UnzipFileSizeMaxMB),
               Field("DirDepthMax", &CodePackage::DirDepthMax))
// CaFile is shadowed by the shallower etcd CaFile in the flat form.
TW_JSON_RECORD(S3Config, Field("UseSSL", &S3Config::UseSSL),
               Field("AccessKey", &S3Config::AccessKey), Field("SecretKey", &S3Config::SecretKey),
               Field("Endpoint", &S3Config::Endpoint), Field("TrustedCA", &S3Config::TrustedCA))
TW_JSON_RECORD(DeploymentConfig, Field("BucketID", &DeploymentConfig::BucketID),
               Field("ObjectID", &DeploymentConfig::ObjectID),
               Field("LayerInfo", &DeploymentConfig::LayerInfo),
               Field("DeployDir", &DeploymentConfig::DeployDir),
               Field("StorageType", &DeploymentConfig::StorageType),
               Field("DeployType", &DeploymentConfig::DeployType),
               Embed(&DeploymentConfig::InternalHTTPSConfig), Embed(&DeploymentConfig::CodePackage),
               Embed(&DeploymentConfig::S3Config))
// Port meets invokeServer's Port at the same depth: neither is written.
TW_JSON_RECORD(ServerConfig, Field("HTTPSConfig", &ServerConfig::HTTPSConfig),
               Field("MutualTLSConfig", &ServerConfig::MutualTLSConfig),
               Field("ReadTimeout", &ServerConfig::ReadTimeout),
               Field("WriteTimeout", &ServerConfig::WriteTimeout),
               Field("MaxHeaderBytes", &ServerConfig::MaxHeaderBytes),
               Field("IOReadTimeout", &ServerConfig::IOReadTimeout))
TW_JSON_RECORD(StorageConfig, Field("Addr", &StorageConfig::Addr),
               Field("Password", &StorageConfig::Password))
TW_JSON_RECORD(InvokeServer, Field("Protocol", &InvokeServer::Protocol))
TW_JSON_RECORD(BackgroundProcessLimit, Field("LimitEnable", &BackgroundProcessLimit::LimitEnable),
               Field("IdleTime", &BackgroundProcessLimit::IdleTime),
               Field("RetryTimes", &BackgroundProcessLimit::RetryTimes))
TW_JSON_RECORD(Configuration, Embed(&Configuration::CommandLine), Embed(&Configuration::Runtime),
               Embed(&Configuration::Deployment), Embed(&Configuration::Server),
               Embed(&Configuration::Etcd), Embed(&Configuration::Storage),
               Embed(&Configuration::InvokeServer), Embed(&Configuration::BackgroundProcessLimit),
               Field("FunctionCapability", &Configuration::FunctionCapability),
               Field("FunctionNameSeparator", &Configuration::FunctionNameSeparator),
               Field("MultiRtMode", &Configuration::MultiRtMode),
               Field("userEnvs", &Configuration::UserEnvs))
TW_JSON_EXTERN(Configuration)

// The flat JSON form of a Configuration: sections without keys of their own, fields under
// their JSON key or field name; the two "Port" fields are left out (same name at one depth)
// and so is the object storage "CaFile" (the etcd one is shallower).
std::string MarshalConfiguration(const Configuration& c);
Status UnmarshalConfiguration(std::string_view text, Configuration& c);

// YAML forms (every field under its key; absent keys keep their values).
Status UnmarshalYaml(std::string_view text, WorkerConfiguration& c);
std::string MarshalYaml(const WorkerConfiguration& c);
std::string MarshalYaml(const Configuration& c);
Status UnmarshalYaml(std::string_view text, Configuration& c);

// The declared rules of the file record; the error names the first failing field.
Status Validate(const WorkerConfiguration& c);

// Makes *dst a complete copy of *src through its YAML text. Defined for every section type and
// for both records. Errors: "dst cannot be nil", "src cannot be nil", "unable to marshal src:
// %s", "unable to unmarshal into dst: %s".
template <class T>
Status DeepCopyYaml(const T* src, T* dst);

// Copies the sections of the file record into c (deepCopyYaml each, in section order), then
// multiRtMode. The first error is returned.
Status WorkerConfigToConfiguration(const WorkerConfiguration& w, Configuration& c);

}  // namespace taskweave::worker::config
