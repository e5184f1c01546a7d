// Configs: the main configuration of the function bus, read from the file at config_path over
// the values that the command line has written into it. Sections are optional; an absent
// section stays absent. Keys are matched without regard to letter case; unknown keys are
// ignored. The record is written during start-up only and read afterwards without a lock.
#pragma once

#include <optional>
#include <string>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/ratelimit/limit_config.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/types/schedule_config.h"

namespace taskweave::functionbus::common {

inline constexpr std::string_view kTwJsonPackage = "common";

struct MetricsConfig {
  std::string MetricsPort;
  std::string MetricsPath;
};
TW_JSON_RECORD(MetricsConfig, Field("metricsport", &MetricsConfig::MetricsPort),
               Field("metricspath", &MetricsConfig::MetricsPath))

struct RetryConfig {
  bool InstanceExceptionRetry = false;
};
TW_JSON_RECORD(RetryConfig, Field("instanceExceptionRetry", &RetryConfig::InstanceExceptionRetry))

struct RequestConfig {
  taskweave::common::jsoncodec::Int RequestWorkerTimeout = 0;
  taskweave::common::jsoncodec::Int InvokerRequestTimeout = 0;
};
TW_JSON_RECORD(RequestConfig, Field("requestWorkerTimeout", &RequestConfig::RequestWorkerTimeout),
               Field("invokerRequestTimeout", &RequestConfig::InvokerRequestTimeout))

struct WorkerManagerConfig {
  std::string ServiceName;  // required when the section is present
  std::string Port;         // required when the section is present
};
TW_JSON_RECORD(WorkerManagerConfig, Field("serviceName", &WorkerManagerConfig::ServiceName),
               Field("port", &WorkerManagerConfig::Port))

struct DataSystemConfig {
  bool Enable = false;
  std::string WorkerPort;
};
TW_JSON_RECORD(DataSystemConfig, Field("enable", &DataSystemConfig::Enable),
               Field("workerPort", &DataSystemConfig::WorkerPort))

struct Configs {
  std::optional<taskweave::common::etcd3::EtcdConfig> EtcdConfig;  // required
  std::optional<MetricsConfig> Metrics;
  std::optional<RetryConfig> Retry;
  std::optional<taskweave::common::ratelimit::InvokeLimitConfig> InvokeLimit;
  std::optional<common::RequestConfig> RequestConfig;
  std::optional<taskweave::common::tls::InternalHTTPSConfig> HTTPSConfig;
  std::optional<taskweave::common::tls::MutualTLSConfig> MutualTLSConfig;
  std::optional<WorkerManagerConfig> WorkerManager;
  std::optional<taskweave::common::types::ScheduleConfig> Schedule;
  bool AuthenticationEnable = false;
  bool ConnectionAuthCheck = false;
  taskweave::common::jsoncodec::Int FunctionCapability = 0;
  taskweave::common::jsoncodec::Int UpgradingTimeout = 0;
  std::string ForwardLoadBalancePolicy;
  bool RecoverEnable = false;
  taskweave::common::jsoncodec::Int RuntimeHeartbeatInterval = 1000;  // milliseconds
  // Filled by the command line; a file key of the same name (any letter case) replaces them.
  common::DataSystemConfig DataSystemConfig;
  std::string TCPPort;
  std::string HTTPPort;
  std::string GRPCPort;
  std::string LocalSchedulerPort;
  std::string GlobalSchedulerPort;
};
TW_JSON_RECORD(Configs, Field("etcd", &Configs::EtcdConfig), Field("metrics", &Configs::Metrics),
               Field("retry", &Configs::Retry), Field("invokeLimit", &Configs::InvokeLimit),
               Field("requestConfig", &Configs::RequestConfig),
               Field("httpsConfig", &Configs::HTTPSConfig),
               Field("mutualTLSConfig", &Configs::MutualTLSConfig),
               Field("workerManager", &Configs::WorkerManager),
               Field("schedule", &Configs::Schedule),
               Field("authenticationEnable", &Configs::AuthenticationEnable),
               Field("connectionAuthCheck", &Configs::ConnectionAuthCheck),
               Field("functionCapability", &Configs::FunctionCapability),
               Field("upgradingTimeout", &Configs::UpgradingTimeout),
               Field("forwardLoadBalancePolicy", &Configs::ForwardLoadBalancePolicy),
               Field("recoverEnable", &Configs::RecoverEnable),
               Field("runtimeHeartbeatInterval", &Configs::RuntimeHeartbeatInterval),
               Field("DataSystemConfig", &Configs::DataSystemConfig),
               Field("TCPPort", &Configs::TCPPort), Field("HTTPPort", &Configs::HTTPPort),
               Field("GRPCPort", &Configs::GRPCPort),
               Field("LocalSchedulerPort", &Configs::LocalSchedulerPort),
               Field("GlobalSchedulerPort", &Configs::GlobalSchedulerPort))

// The rules of the record: "etcd" present with servers; in a present "workerManager" both
// fields set. The first violation is the error.
taskweave::Status ValidateConfigs(const Configs& configs);

}  // namespace taskweave::functionbus::common
