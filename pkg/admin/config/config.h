// The admin service's configuration: one JSON file decoded into Config (keys matched without
// regard to case, unknown keys ignored), checked, and kept as the process-wide record. The app
// credentials of "identity.apps" are deciphered once, when the file is loaded, into secret
// buffers that are never logged. Written once at start, before serving; read-only afterwards,
// so readers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/ratelimit/limit_config.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::admin::config {

inline constexpr std::string_view kTwJsonPackage = "config";
inline constexpr std::string_view kDefaultConfigPath = "/home/zd/config/config.json";
inline constexpr std::string_view kDefaultPrivilege = "1111";
// The privilege of a request that no app vouches for: nothing allowed.
inline constexpr std::string_view kNoPrivilege = "0000";
inline constexpr std::uint64_t kDefaultAuthWindowSeconds = 300;
inline constexpr std::uint64_t kDefaultHealthPort = 8090;

struct BaseAPIService {
  std::string Type;
  std::string Addr;
  std::string APIVersion;
  std::uint64_t Timeout = 0;  // seconds; 0: the HTTP client's default
  std::string Cert;
};
TW_JSON_RECORD(BaseAPIService, Field("type", &BaseAPIService::Type),
               Field("addr", &BaseAPIService::Addr),
               Field("api_version", &BaseAPIService::APIVersion),
               Field("timeout", &BaseAPIService::Timeout), Field("cert", &BaseAPIService::Cert))

struct Logger {
  BaseAPIService Base;
  std::uint64_t MaxSize = 0;
};
TW_JSON_RECORD(Logger, Embed(&Logger::Base), Field("max_size", &Logger::MaxSize))

struct Service {
  BaseAPIService FunctionAccessor;
  BaseAPIService FunctionRepo;
  BaseAPIService InstanceManager;
  BaseAPIService Metrics;
  Logger Log;
};
TW_JSON_RECORD(Service, Field("function_accessor", &Service::FunctionAccessor),
               Field("function_repo", &Service::FunctionRepo),
               Field("instance_manager", &Service::InstanceManager),
               Field("metrics", &Service::Metrics), Field("logger", &Service::Log))

struct RateLimit {
  std::uint64_t LoginWeight = 0;
  std::uint64_t LogoutWeight = 0;
  std::uint64_t CreateWeight = 0;
  std::uint64_t DeleteWeight = 0;
  std::uint64_t UpdateWeight = 0;
  std::uint64_t QueryWeight = 0;
  std::uint64_t InvokeWeight = 0;
  std::uint64_t LogQueryWeight = 0;
  std::uint64_t DailyTokenOfTenant = 0;
  std::uint64_t ConcurrentTokenOfTenant = 0;
  std::uint64_t TotalConcurrentToken = 0;
};
TW_JSON_RECORD(RateLimit, Field("login_weight", &RateLimit::LoginWeight),
               Field("logout_weight", &RateLimit::LogoutWeight),
               Field("create_weight", &RateLimit::CreateWeight),
               Field("delete_weight", &RateLimit::DeleteWeight),
               Field("update_weight", &RateLimit::UpdateWeight),
               Field("query_weight", &RateLimit::QueryWeight),
               Field("invoke_weight", &RateLimit::InvokeWeight),
               Field("log_query_weight", &RateLimit::LogQueryWeight),
               Field("daily_token_of_tenant", &RateLimit::DailyTokenOfTenant),
               Field("concurrent_token_of_tenant", &RateLimit::ConcurrentTokenOfTenant),
               Field("total_concurrent_token", &RateLimit::TotalConcurrentToken))

struct Server {
  std::uint64_t Port = 0;
  std::uint64_t ReadTimeout = 0;   // seconds
  std::uint64_t WriteTimeout = 0;  // seconds; also the shutdown's grace period
  std::string BodyLimit;
  bool HTTPSEnable = false;
  std::string CertFile;
  // A PEM key, or a PEM key enciphered with the configuration work key.
  std::string KeyFile;
  // Port of the TLS health endpoint in mutual-TLS mode (0: 8090).
  std::uint64_t HealthPort = 0;
  // The largest request body in MiB (0: 320, a 300 MiB code package with its form).
  std::uint64_t MaxBodyMiB = 0;
};
TW_JSON_RECORD(Server, Field("port", &Server::Port), Field("read_timeout", &Server::ReadTimeout),
               Field("write_timeout", &Server::WriteTimeout),
               Field("body_limit", &Server::BodyLimit), Field("max_body_mib", &Server::MaxBodyMiB),
               Field("https_enable", &Server::HTTPSEnable), Field("cert_file", &Server::CertFile),
               Field("key_file", &Server::KeyFile), Field("health_port", &Server::HealthPort))

// One application allowed to call the service, as written in the file (the secret enciphered).
struct App {
  std::string AppID;
  std::string AppSecret;
  std::string TenantID;
  std::string BusinessID;
  std::string ProductID;
  std::string Privilege;
};
TW_JSON_RECORD(App, Field("app_id", &App::AppID), Field("app_secret", &App::AppSecret),
               Field("tenant_id", &App::TenantID), Field("business_id", &App::BusinessID),
               Field("product_id", &App::ProductID), Field("privilege", &App::Privilege))

struct Identity {
  std::string Privilege;         // read; every request acts with its app's mask
  std::string AppSecret;         // read; not applied
  std::uint64_t AuthWindow = 0;  // seconds a signed timestamp may differ from now (0: 300)
  std::vector<App> Apps;
};
TW_JSON_RECORD(Identity, Field("privilege", &Identity::Privilege),
               Field("app_secret", &Identity::AppSecret),
               Field("auth_window", &Identity::AuthWindow), Field("apps", &Identity::Apps))

// An app with its deciphered secret.
struct Credential {
  std::string AppID;
  common::utils::SecretBuffer Secret;
  std::string TenantID;
  std::string BusinessID;
  std::string ProductID;
  std::string Privilege;  // kNoPrivilege when the app has none
};

// The apps by id; immutable once built.
class Credentials {
 public:
  void Add(Credential c) { byID_.emplace(c.AppID, std::move(c)); }
  const Credential* Find(std::string_view appID) const;
  bool Empty() const { return byID_.empty(); }
  std::size_t Size() const { return byID_.size(); }

 private:
  std::map<std::string, Credential, std::less<>> byID_;
};

struct Config {
  Service Services;
  RateLimit RateLimits;
  std::optional<common::ratelimit::InvokeLimitConfig> InvokeLimit;
  Server Serving;
  std::optional<common::tls::MutualTLSConfig> MutualTLS;
  bool AuthEnable = false;  // read and not used
  std::string CLIVersion;
  Identity Ident;
  // Directory of the built-in functions' package file while they are deployed (empty:
  // "/home/zd/log").
  std::string PackageDir;
  // The cluster the instance owner check reads; none: signals to instances are refused.
  std::optional<common::etcd3::EtcdConfig> Etcd;

  // Built from Ident.Apps when the file is loaded.
  std::shared_ptr<const Credentials> Apps = std::make_shared<Credentials>();

  bool TLSEnable() const { return MutualTLS && MutualTLS->TLSEnable; }
  std::int64_t AuthWindowMillis() const;
  std::uint16_t HealthPort() const;
};
TW_JSON_RECORD(Config, Field("service", &Config::Services),
               Field("rate_limit", &Config::RateLimits), Field("invokeLimit", &Config::InvokeLimit),
               Field("server", &Config::Serving), Field("mutualTLSConfig", &Config::MutualTLS),
               Field("auth_enable", &Config::AuthEnable), Field("cli_version", &Config::CLIVersion),
               Field("identity", &Config::Ident), Field("package_dir", &Config::PackageDir),
               Field("etcd", &Config::Etcd))

// Deciphers a secret written under the configuration work key.
using SecretOpener = std::function<Result<common::utils::SecretBuffer>(std::string_view cipher)>;
Result<common::utils::SecretBuffer> OpenWithWorkKey(std::string_view cipher);

// Reads, decodes and checks the file; deciphers the app secrets.
Result<Config> LoadConfig(const std::string& path, const SecretOpener& open = OpenWithWorkKey);

}  // namespace taskweave::admin::config
