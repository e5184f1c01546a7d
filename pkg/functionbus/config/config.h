// The task configuration of the functiontask process (the file at storage_config_path): the
// state-store settings and the durations of calls and futures, normalised when loaded. Init
// also opens the "functiontask" run log, which belongs to this package, and reads HOST_IP and
// POD_IP a second time for its own copies. The record is a plain value; the bus context keeps
// the process's copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/result/result.h"

namespace taskweave::functionbus::config {

inline constexpr std::string_view kTwJsonPackage = "config";

struct RedisClientConfig {
  std::string ServerAddr;
  std::string ServerMode;
  std::string ServerPassword;  // enciphered; see GetRedisPassword
  bool ServerEnableTLS = false;
};
TW_JSON_RECORD(RedisClientConfig, Field("server_addr", &RedisClientConfig::ServerAddr),
               Field("server_mode", &RedisClientConfig::ServerMode),
               Field("server_password", &RedisClientConfig::ServerPassword),
               Field("server_enable_tls", &RedisClientConfig::ServerEnableTLS))

struct S3ClientConfig {
  std::string Endpoint;
  std::string AccessKey;  // enciphered
  std::string SecretKey;  // enciphered
  bool Secure = false;
  std::uint64_t PresignedUrlExpires = 0;
  std::uint64_t Timeout = 0;
  std::string CaFile;
  bool TrustedCA = false;
};
TW_JSON_RECORD(S3ClientConfig, Field("endpoint", &S3ClientConfig::Endpoint),
               Field("accessKey", &S3ClientConfig::AccessKey),
               Field("secretKey", &S3ClientConfig::SecretKey),
               Field("secure", &S3ClientConfig::Secure),
               Field("presignedUrlExpires", &S3ClientConfig::PresignedUrlExpires),
               Field("timeout", &S3ClientConfig::Timeout), Field("caFile", &S3ClientConfig::CaFile),
               Field("trustedCA", &S3ClientConfig::TrustedCA))

struct BusStorageConfig {
  std::string StorageType;  // "redis" or "minio"
  config::RedisClientConfig RedisClientConfig;
  config::S3ClientConfig S3ClientConfig;
};
TW_JSON_RECORD(BusStorageConfig, Field("storagetype", &BusStorageConfig::StorageType),
               Field("redisclientconfig", &BusStorageConfig::RedisClientConfig),
               Field("s3clientconfig", &BusStorageConfig::S3ClientConfig))

struct Config {
  config::BusStorageConfig BusStorageConfig;
  std::int32_t MaxWaitFutureCnt = 0;
  bool ResolveDeadlock = false;
  bool PersistentState = false;
  bool PersistentFuture = false;
  std::int64_t CallTimeout = 0;        // seconds after the normalisation
  std::int64_t FutureTTL = 0;          // seconds after the normalisation
  std::int64_t ExternalFutureTTL = 0;  // seconds; stays a count
  bool InitStateClient = false;
  taskweave::common::jsoncodec::Int MaxNumsOfStateID = 0;
  std::string StateServerAddr;
  std::string StateServerMode;
  std::string StateServerPassword;
  bool StateServerEnableTLS = false;
  std::int32_t HTTPInvokePort = 0;
  taskweave::common::jsoncodec::Int RedisMaxIdle = 0;
  taskweave::common::jsoncodec::Int RedisMaxActive = 0;
  taskweave::common::jsoncodec::Int FunctionCapability = 0;
  std::string FunctionNameSeparator;

  // Set by the normalisation from CallTimeout and FutureTTL.
  std::chrono::nanoseconds CallTimeoutDuration{0};
  std::chrono::nanoseconds FutureTTLDuration{0};
};
TW_JSON_RECORD(Config, Field("busstorageconfig", &Config::BusStorageConfig),
               Field("max_wait_future_cnt", &Config::MaxWaitFutureCnt),
               Field("resolve_deadlock", &Config::ResolveDeadlock),
               Field("persistent_state", &Config::PersistentState),
               Field("persistent_future", &Config::PersistentFuture),
               Field("call_timeout", &Config::CallTimeout), Field("future_ttl", &Config::FutureTTL),
               Field("external_future_ttl", &Config::ExternalFutureTTL),
               Field("init_state_client", &Config::InitStateClient),
               Field("max_nums_of_state_id", &Config::MaxNumsOfStateID),
               Field("state_server_addr", &Config::StateServerAddr),
               Field("state_server_mode", &Config::StateServerMode),
               Field("state_server_password", &Config::StateServerPassword),
               Field("state_server_enable_tls", &Config::StateServerEnableTLS),
               Field("http_invoke_port", &Config::HTTPInvokePort),
               Field("redis_max_idle", &Config::RedisMaxIdle),
               Field("redis_max_active", &Config::RedisMaxActive),
               Field("functionCapability", &Config::FunctionCapability),
               Field("functionNameSeparator", &Config::FunctionNameSeparator))

// What Init yields: the record, the addresses read when it ran, and the "functiontask" run log.
struct TaskConfig {
  config::Config Conf;
  std::string HostIP;
  std::string PodIP;
  std::shared_ptr<const taskweave::common::logger::FormatLogger> Log;
};

struct InitOptions {
  // Environment lookup (unset reads as empty); absent: the process environment.
  std::function<std::string(const char* name)> getenv;
};

// Opens the run log, reads and decodes the file, checks HOST_IP and POD_IP and normalises the
// record (ConfCheck).
taskweave::Result<TaskConfig> Init(const std::string& storageConfigPath,
                                   const std::string& logConfigPath,
                                   const InitOptions& options = {});

// The normalisation of the durations and counts, logged to log.
void ConfCheck(Config& conf, const taskweave::common::logger::FormatLogger& log);

// The plain Redis password of an enciphered one (work key "jvmqxd-cqg"); empty on failure.
std::string GetRedisPassword(std::string_view cipherText);

// True for a text that is an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view text);

}  // namespace taskweave::functionbus::config
