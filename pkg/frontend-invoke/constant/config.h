// The frontend's configuration record, read once at start from "config.json", and the process
// values taken from the environment (pod IP, node IP, node ID) and from the file (zone).
// Written by start-up before any listener or watch starts; read-only afterwards, so readers
// take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/ratelimit/limit_config.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/types/schedule_config.h"

namespace taskweave::frontend_invoke::constant {

using common::jsoncodec::Int;

inline constexpr std::string_view kDefaultHTTPPort = "32101";
inline constexpr std::string_view kDefaultAZKey = "KUBERNETES_IO_AVAILABLEZONE";
inline constexpr std::string_view kDefaultAZ = "defaultaz";
inline constexpr std::string_view kDefaultMetricsPort = "9099";
inline constexpr std::string_view kDefaultMetricsPath = "/metrics";
inline constexpr int64_t kDefaultRespTimeout = 1200;  // seconds
inline constexpr int64_t kMaxRespTimeout = 8640000;   // seconds
inline constexpr int64_t kRespTimeoutMargin = 300;    // seconds

struct RuntimeConfig {
  std::string Host;
  std::string Port;
  std::string HTTP2Port;
  std::string GrpcPort;
  std::string AuthCheck;
  std::string AZKey;
  int32_t MaxReqLimit = 0;
  std::map<std::string, Int> Priority;
};
TW_JSON_RECORD(RuntimeConfig, Field("host", &RuntimeConfig::Host),
               Field("port", &RuntimeConfig::Port), Field("http2port", &RuntimeConfig::HTTP2Port),
               Field("grpcport", &RuntimeConfig::GrpcPort),
               Field("authcheck", &RuntimeConfig::AuthCheck), Field("azkey", &RuntimeConfig::AZKey),
               Field("maxreqlimit", &RuntimeConfig::MaxReqLimit),
               Field("priority", &RuntimeConfig::Priority))

struct FrontendHTTP {
  int64_t RespTimeout = 0;                // seconds, normalised
  int64_t WorkerInstanceReadTimeOut = 0;  // seconds, normalised
  Int MaxRequestBodySize = 0;             // MiB
};
TW_JSON_RECORD(FrontendHTTP, Field("resptimeout", &FrontendHTTP::RespTimeout),
               Field("workerInstanceReadTimeOut", &FrontendHTTP::WorkerInstanceReadTimeOut),
               Field("maxRequestBodySize", &FrontendHTTP::MaxRequestBodySize))

struct RetryConfig {
  bool InstanceExceptionRetry = false;
};
TW_JSON_RECORD(RetryConfig, Field("instanceExceptionRetry", &RetryConfig::InstanceExceptionRetry))

struct MetricsConfig {
  std::string MetricsPort;
  std::string MetricsPath;
};
TW_JSON_RECORD(MetricsConfig, Field("metricsport", &MetricsConfig::MetricsPort),
               Field("metricspath", &MetricsConfig::MetricsPath))

struct TrafficLimitParams {
  double InstanceLimitRate = 0;
  Int InstanceBucketSize = 0;
  double FuncLimitRate = 0;
  Int FuncBucketSize = 0;
};
TW_JSON_RECORD(TrafficLimitParams,
               Field("instanceLimitRate", &TrafficLimitParams::InstanceLimitRate),
               Field("instanceBucketSize", &TrafficLimitParams::InstanceBucketSize),
               Field("funcLimitRate", &TrafficLimitParams::FuncLimitRate),
               Field("funcBucketSize", &TrafficLimitParams::FuncBucketSize))

// The whole file. Blocks are optional on the wire; after a successful load the required ones
// ("runtime", "etcd", "http") and "metricsConfig" are present.
struct Config {
  std::optional<RuntimeConfig> Runtime;
  std::optional<common::etcd3::EtcdConfig> Etcd;
  std::optional<RetryConfig> Retry;
  std::optional<FrontendHTTP> HTTP;
  std::optional<common::tls::MutualTLSConfig> MutualTLS;
  std::optional<MetricsConfig> Metrics;
  std::optional<TrafficLimitParams> TrafficLimit;
  std::optional<common::ratelimit::InvokeLimitConfig> InvokeLimit;
  std::optional<common::tls::InternalHTTPSConfig> HTTPS;
  std::optional<common::types::ScheduleConfig> Schedule;
  Int SLAQuota = 0;  // milliseconds
  bool MetricsEnable = false;
  bool AuthenticationEnable = false;
  bool BackpressureDisable = false;
  bool TrafficLimitDisable = false;
  Int FunctionCapability = 0;
  int64_t UsrReqAuthTimeout = 0;  // minutes
  std::string FunctionNameSeparator;
  std::string SelectSchedulerPolicy;

  // "resptimeout" as a duration; 1200 s when it is 0 or less.
  std::chrono::seconds GetFrontendHTTPConfig() const;
  // Convenience readers of values every load guarantees.
  bool TLSEnable() const { return MutualTLS && MutualTLS->TLSEnable; }
  bool HTTPSEnable() const { return HTTPS && HTTPS->HTTPSEnable; }
};
TW_JSON_RECORD(Config, Field("runtime", &Config::Runtime), Field("etcd", &Config::Etcd),
               Field("retry", &Config::Retry), Field("http", &Config::HTTP),
               Field("mutualTLSConfig", &Config::MutualTLS),
               Field("metricsConfig", &Config::Metrics),
               Field("trafficLimitParams", &Config::TrafficLimit),
               Field("invokeLimit", &Config::InvokeLimit), Field("httpsConfig", &Config::HTTPS),
               Field("schedule", &Config::Schedule), Field("slaQuota", &Config::SLAQuota),
               Field("metricsEnable", &Config::MetricsEnable),
               Field("authenticationEnable", &Config::AuthenticationEnable),
               Field("backpressureDisable", &Config::BackpressureDisable),
               Field("trafficLimitDisable", &Config::TrafficLimitDisable),
               Field("functionCapability", &Config::FunctionCapability),
               Field("usrReqAuthTimeout", &Config::UsrReqAuthTimeout),
               Field("functionNameSeparator", &Config::FunctionNameSeparator),
               Field("selectSchedulerPolicy", &Config::SelectSchedulerPolicy))

// "resptimeout" normalisation: value + 300 capped at 8640000 when above 0, else 1200.
int64_t NormalizeRespTimeout(int64_t seconds);
// The declared rules of the record; the validator's text on failure (one line per fault).
Status ValidateConfig(const Config& config);

// How a load checks the etcd password; the default deciphers it with the configuration work
// key. Tests give their own.
using PasswordCheck = std::function<Status(const std::string& cipherText)>;

// Reads, decodes, validates and normalises the file (no process-wide effect).
Result<Config> LoadConfig(const std::string& path, const PasswordCheck& check = nullptr);

// The zone from the variable named azKey: "defaultaz" when unset or empty; over 255 bytes, its
// first 254 bytes.
std::string ComputeZone(const char* value);

// Process values read by InitEnvs.
struct Envs {
  std::string NodeIP;
  std::string PodIP;
  std::string NodeID;
};

// The process-wide record and values.
const Config& GetConfig();
Config& MutableConfig();  // start-up and tests only
Envs& ProcessEnvs();
// The zone; empty until InitConstant ran.
const std::string& Zone();

// Loads the file into the process-wide record, hands "invokeLimit" to the invoke limiter and
// computes the zone from the variable the file names.
Status InitConstant(const std::string& path);

}  // namespace taskweave::frontend_invoke::constant
