// The faas controller's first instance: its creation request to the frontend and the client
// that sends it. The request hands the controller the worker manager's etcd settings with the
// password in clear and the TLS material of the etcd connection, so it travels only over HTTPS
// with the frontend's certificate checked against the configured CA (a loopback frontend may be
// plain), and it is never logged.
//
// Frontend is safe for concurrent use; the builders hold no state.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core_service.pb.h"
#include "pkg/common/etcd3/config.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::worker_manager::functionbootstrap {

inline constexpr std::string_view kFrontendCreatePath = "/serverless/v1/posix/instance/create";

// The faas controller's fixed identities.
inline constexpr std::string_view kSystemBusiness = "vqk";
inline constexpr std::string_view kSystemTenant = "84484117599519693883080472336574";
inline constexpr std::string_view kControllerFunction = "0-system-faascontroller";
inline constexpr std::string_view kControllerVersion = "$latest";
inline constexpr std::string_view kControllerURN =
    "zd:cn:vqk:84484117599519693883080472336574:function:0-system-faascontroller:$latest";

// The etcd key of the controller's function metadata, and the prefix of its instances.
std::string ControllerFunctionKey();
std::string ControllerInstancePrefix();

struct FaasSchedulerConfig {
  std::int64_t SlaQuota = 0;
  std::int64_t ScaleDownTime = 0;
  std::int64_t BurstScaleNum = 0;
  std::int64_t LeaseSpan = 0;
};
TW_JSON_RECORD(FaasSchedulerConfig, Field("slaQuota", &FaasSchedulerConfig::SlaQuota),
               Field("scaleDownTime", &FaasSchedulerConfig::ScaleDownTime),
               Field("burstScaleNum", &FaasSchedulerConfig::BurstScaleNum),
               Field("leaseSpan", &FaasSchedulerConfig::LeaseSpan))

struct TLSContents {
  std::string CaContent;
  std::string KeyContent;
  std::string CertContent;
};
TW_JSON_RECORD(TLSContents, Field("caContent", &TLSContents::CaContent),
               Field("keyContent", &TLSContents::KeyContent),
               Field("certContent", &TLSContents::CertContent))

struct FaasControllerCustomConfig {
  FaasSchedulerConfig FaasschedulerConfig;
  common::etcd3::EtcdConfig Etcd;
  std::int64_t InstanceNum = 0;
  TLSContents TLSConfig;
};
TW_JSON_RECORD(FaasControllerCustomConfig,
               Field("faasschedulerConfig", &FaasControllerCustomConfig::FaasschedulerConfig),
               Field("etcd", &FaasControllerCustomConfig::Etcd),
               Field("instanceNum", &FaasControllerCustomConfig::InstanceNum),
               Field("tlsConfig", &FaasControllerCustomConfig::TLSConfig))

// What the builder takes besides the custom configuration.
struct CreateRequestInputs {
  const common::etcd3::EtcdConfig& etcd;  // the worker manager's, password sealed
  std::string_view urn;
  std::string_view requestID;
  std::string_view traceID;
};

// The controller's CreateRequest: the custom configuration with the worker manager's etcd
// settings (password opened with the configuration work key) and, with "sslEnable", the
// contents of the etcd CA, certificate and key files, as the one argument; the function key
// from the URN. The record's copies of the secrets are wiped once encoded.
Result<core_service::CreateRequest> BuildFaasControllerCreateRequestOfFrontend(
    std::string_view customConfig, const CreateRequestInputs& inputs);

// "<tenant>/<function>/<version>" of a 7-part URN; else "illegal urn".
Result<std::string> FunctionKeyFromURN(std::string_view urn);

// Whether the URL's host is a loopback address ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackURL(std::string_view url);

struct FrontendOptions {
  std::string host;  // the frontend's base URL, "https://host:port" ("http" only for loopback)
  // The CA the frontend's certificate must chain to, and the client certificate of mutual TLS
  // (its key sealed under the work key), from the module's mutual-TLS settings.
  common::tls::MutualTLSConfig tls;
  // The wait for the reply's headers (the frontend's own create deadline).
  std::chrono::milliseconds timeout{1200000};
};

class Frontend {
 public:
  // Refuses plain http to a host that is not loopback, and https without a CA file or with
  // one that cannot be loaded.
  static Result<std::unique_ptr<Frontend>> Create(const FrontendOptions& options);

  // POST of the encoded request to <host>/serverless/v1/posix/instance/create; the reply body,
  // whatever the status, decoded as a CreateResponse. A transport failure is returned as it is;
  // `stop` ends the wait.
  Result<core_service::CreateResponse> Create(const core_service::CreateRequest& request,
                                              std::stop_token stop = {});

  const std::string& Host() const { return host_; }

 private:
  Frontend(std::string host, std::shared_ptr<common::httpclient::HTTPClient> client,
           std::chrono::milliseconds timeout)
      : host_(std::move(host)), client_(std::move(client)), timeout_(timeout) {}

  std::string host_;
  std::shared_ptr<common::httpclient::HTTPClient> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace taskweave::worker_manager::functionbootstrap
