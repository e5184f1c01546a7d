// The repository module's configuration: one JSON file read at start into Configs, completed,
// clamped and validated by InitConfig, then kept as the process-wide configuration that every
// other part of the module reads and none changes. Enciphered values (the etcd password, the
// object-store keys) stay enciphered here; each is deciphered by the component that needs it.
// Bucket secrets and the configuration as a whole are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::function_repository::config {

struct FunctionDefault {
  std::string Version;
  std::string EnvPrefix;
  std::uint64_t PageIndex = 0;
  std::uint64_t PageSize = 0;
  std::vector<std::int64_t> CPUList;
  std::vector<std::int64_t> MemoryList;
  std::int64_t Timeout = 0;
  std::string DefaultMinInstance;
  std::string DefaultMaxInstance;
  std::string DefaultConcurrentNum;
  std::string MaxInstanceUpperLimit;
  std::string ConcurrentNumUpperLimit;
};
TW_JSON_RECORD(FunctionDefault, Field("version", &FunctionDefault::Version),
               Field("envPrefix", &FunctionDefault::EnvPrefix),
               Field("pageIndex", &FunctionDefault::PageIndex),
               Field("pageSize", &FunctionDefault::PageSize),
               Field("cpuList", &FunctionDefault::CPUList),
               Field("memoryList", &FunctionDefault::MemoryList),
               Field("timeout", &FunctionDefault::Timeout),
               Field("defaultMinInstance", &FunctionDefault::DefaultMinInstance),
               Field("defaultMaxInstance", &FunctionDefault::DefaultMaxInstance),
               Field("defaultConcurrentNum", &FunctionDefault::DefaultConcurrentNum),
               Field("maxInstanceUpperLimit", &FunctionDefault::MaxInstanceUpperLimit),
               Field("concurrentNumUpperLimit", &FunctionDefault::ConcurrentNumUpperLimit))

struct PackageConfig {
  std::string UploadTempPath;
  std::uint64_t ZipFileSizeMaxMB = 0;
  std::uint64_t UnzipFileSizeMaxMB = 0;
  std::uint64_t FileCountsMax = 0;
  std::uint64_t DirDepthMax = 0;
  std::uint64_t IOReadTimeout = 0;
};
TW_JSON_RECORD(PackageConfig, Field("uploadTempPath", &PackageConfig::UploadTempPath),
               Field("zipFileSizeMaxMB", &PackageConfig::ZipFileSizeMaxMB),
               Field("unzipFileSizeMaxMB", &PackageConfig::UnzipFileSizeMaxMB),
               Field("fileCountsMax", &PackageConfig::FileCountsMax),
               Field("dirDepthMax", &PackageConfig::DirDepthMax),
               Field("ioReadTimeout", &PackageConfig::IOReadTimeout))

struct FunctionConfig {
  FunctionDefault Default;
  PackageConfig Package;
  std::uint64_t VersionMax = 0;
  std::uint64_t AliasMax = 0;
  std::int64_t LayerMax = 0;
};
TW_JSON_RECORD(FunctionConfig, Field("default", &FunctionConfig::Default),
               Field("package", &FunctionConfig::Package),
               Field("versionMax", &FunctionConfig::VersionMax),
               Field("aliasMax", &FunctionConfig::AliasMax),
               Field("layerMax", &FunctionConfig::LayerMax))

struct TriggerType {
  std::string SourceProvider;
  std::string Effect;
  std::string Action;
};
TW_JSON_RECORD(TriggerType, Field("sourceProvider", &TriggerType::SourceProvider),
               Field("effect", &TriggerType::Effect), Field("action", &TriggerType::Action))

struct TriggerConfig {
  std::string URLPrefix;
  std::vector<TriggerType> Type;
};
TW_JSON_RECORD(TriggerConfig, Field("urlPrefix", &TriggerConfig::URLPrefix),
               Field("type", &TriggerConfig::Type))

struct BucketConfig {
  std::string BucketID;
  std::string BusinessID;
  std::string AppID;
  std::string AppSecret;  // never logged
  std::string URL;
  std::int64_t Writable = 0;
  std::string Description;
  std::string CreateTime;
  std::string UpdateTime;
};
TW_JSON_RECORD(BucketConfig, Field("bucketId", &BucketConfig::BucketID),
               Field("businessId", &BucketConfig::BusinessID), Field("appId", &BucketConfig::AppID),
               Field("appSecret", &BucketConfig::AppSecret), Field("url", &BucketConfig::URL),
               Field("writable", &BucketConfig::Writable),
               Field("description", &BucketConfig::Description),
               Field("createTime", &BucketConfig::CreateTime),
               Field("updateTime", &BucketConfig::UpdateTime))

struct S3Config {
  std::string Endpoint;
  std::string AccessKey;  // enciphered with the configuration work key
  std::string SecretKey;  // enciphered with the configuration work key
  bool Secure = false;
  std::uint64_t PresignedURLExpires = 0;
  std::uint64_t Timeout = 0;
  std::string CAFile;
  bool TrustedCA = false;
};
TW_JSON_RECORD(S3Config, Field("endpoint", &S3Config::Endpoint),
               Field("accessKey", &S3Config::AccessKey), Field("secretKey", &S3Config::SecretKey),
               Field("secure", &S3Config::Secure),
               Field("presignedUrlExpires", &S3Config::PresignedURLExpires),
               Field("timeout", &S3Config::Timeout), Field("caFile", &S3Config::CAFile),
               Field("trustedCA", &S3Config::TrustedCA))

struct FileServerConfig {
  std::string StorageType;  // "s3" or "local"
  S3Config S3;
};
TW_JSON_RECORD(FileServerConfig, Field("storageType", &FileServerConfig::StorageType),
               Field("s3", &FileServerConfig::S3))

struct URNConfig {
  std::string Prefix;
  std::string Zone;
  std::string ResourceType;
};
TW_JSON_RECORD(URNConfig, Field("prefix", &URNConfig::Prefix), Field("zone", &URNConfig::Zone),
               Field("resourceType", &URNConfig::ResourceType))

struct EnvConfig {
  std::string TimeZone;
  std::string NodejsLdPath;
  std::string NodejsPath;
  std::string JavaLdPath;
  std::string JavaPath;
  std::string CppLdPath;
  std::string PythonLdPath;
  std::string PythonPath;
};
TW_JSON_RECORD(EnvConfig, Field("timeZone", &EnvConfig::TimeZone),
               Field("nodejsLdPath", &EnvConfig::NodejsLdPath),
               Field("nodejsPath", &EnvConfig::NodejsPath),
               Field("javaLdPath", &EnvConfig::JavaLdPath), Field("javaPath", &EnvConfig::JavaPath),
               Field("cppLdPath", &EnvConfig::CppLdPath),
               Field("pythonLdPath", &EnvConfig::PythonLdPath),
               Field("pythonPath", &EnvConfig::PythonPath))

struct ServerConfig {
  std::uint64_t Port = 0;
};
TW_JSON_RECORD(ServerConfig, Field("port", &ServerConfig::Port))

struct Configs {
  common::etcd3::EtcdConfig Etcd;
  FunctionConfig Function;
  TriggerConfig Trigger;
  std::vector<BucketConfig> Bucket;
  std::vector<std::string> RuntimeType;
  std::vector<std::string> CompatibleRuntimeType;
  FileServerConfig FileServer;
  URNConfig URN;
  EnvConfig Env;
  ServerConfig Server;
  common::tls::MutualTLSConfig MutualTLSConfig;
};
TW_JSON_RECORD(Configs, Field("etcd", &Configs::Etcd), Field("function", &Configs::Function),
               Field("trigger", &Configs::Trigger), Field("bucket", &Configs::Bucket),
               Field("runtimeType", &Configs::RuntimeType),
               Field("compatibleRuntimeType", &Configs::CompatibleRuntimeType),
               Field("fileServer", &Configs::FileServer), Field("urn", &Configs::URN),
               Field("env", &Configs::Env), Field("server", &Configs::Server),
               Field("mutualTLSConfig", &Configs::MutualTLSConfig))
TW_JSON_EXTERN(Configs)

// The limits of "function" "default" "timeout": 0 or below is held as 900, above the maximum as
// the maximum.
inline constexpr std::int64_t kDefaultTimeout = 900;
inline constexpr std::int64_t kMaxTimeout = 8640000;

// Decodes, completes (the etcd TLS files when "sslEnable"), clamps and validates a
// configuration text; the validator's text on a rule failure.
Result<Configs> LoadConfig(std::string_view text);
// Checks every declared rule, nested records whether given or not.
Status Validate(const Configs& c);

// Reads the file at path with LoadConfig; each failure is logged with its step and returned.
Result<Configs> ReadConfig(const std::string& path);
// ReadConfig, then installs the result as the process's configuration.
Status InitConfig(const std::string& path);
// The process's configuration (an empty one before InitConfig).
const Configs& GetConfig();
// Installs a configuration built by the caller (tests).
void SetConfig(Configs c);
// Makes the running module's own configuration the process's, until ClearConfigView(c); the
// caller keeps *c alive and unchanged meanwhile.
void ViewConfig(const Configs* c);
void ClearConfigView(const Configs* c);

}  // namespace taskweave::function_repository::config
