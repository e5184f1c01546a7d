// The signed admin HTTP client: every request carries an "authorization" header signed with
// the caller's access key (sign.h) and, when an account is configured, the token of a login
// made just before it. One process-wide client (GetInstance) over the process-wide CliConfig;
// a test builds its own Fast over its own Settings. Operations may run concurrently: each uses
// its own request and reply, and the settings are read-only once set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::adminhttputil {

// The client's settings. AccessKey and Password are secrets: never logged.
struct CliConfig {
  std::string AdminHost;  // scheme, host and port, no trailing "/"
  std::string AccessName;
  utils::SecretBuffer AccessKey;
  // Empty: no login; requests carry an empty token and are vouched for by the signature alone.
  std::string Username;
  utils::SecretBuffer Password;
  // PEM CA certificates of the admin host; empty: the system roots.
  std::string CaPath;
};

// The settings of one client: its CliConfig and the login key (64 hexadecimal characters, the
// AES-256 key shared with the login endpoint).
struct Settings {
  CliConfig Cli;
  utils::SecretBuffer LoginKey;
};

// The process-wide settings, set by the embedding program before the first GetInstance.
Settings& ProcessSettings();

struct SuccessResponse {
  std::string Body;
  std::map<std::string, std::string> Headers;  // a repeated name keeps its last value
};

struct Req {
  std::string UserName;
  std::string Password;
};
TW_JSON_RECORD(Req, Field("username", &Req::UserName), Field("password", &Req::Password))

struct Response {
  std::string Token;
};
TW_JSON_RECORD(Response, Field("token", &Response::Token))

using StringMap = std::map<std::string, std::string>;

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<SuccessResponse> Get(const std::string& url, const StringMap& headers) = 0;
  virtual Result<SuccessResponse> PostMultipart(const std::string& url, const StringMap& fields,
                                                const StringMap& headers,
                                                const std::string& filePath) = 0;
  virtual Result<SuccessResponse> PutMultipart(const std::string& url, const StringMap& fields,
                                               const StringMap& headers,
                                               const std::string& filePath) = 0;
};

// The reply rule of both admin clients: 200 (or no status) is a success with the body and the
// headers; 500 is the coded error of its body (or the body's decoding error); any other status
// is an error named by its reason phrase ("Unknown Status Code" without one).
Result<SuccessResponse> parseFastResponse(const httpclient::Response& reply);

// The "authorization" value of a request: method, URL (path and raw query) and body signed
// with the access key at the clock's time. A body of exactly "{}" is cleared (and so signed
// and sent empty).
Result<std::string> CreateAuthorization(std::string_view method, std::string_view url,
                                        std::string& body, std::string_view accessName,
                                        std::string_view accessKey, std::string_view token,
                                        std::int64_t nowMillis);

class Fast final : public Client {
 public:
  struct Hooks {
    std::function<std::int64_t()> nowMillis;  // the signature's clock
    std::function<std::string()> traceID;     // a fresh id per request
  };
  // The client made from the settings (newClient): TLS 1.2 with three suites against CaPath,
  // 10 s connect limit and keep-alive period, a 1 MiB read buffer. A CaPath that cannot be read
  // or holds no certificate makes every operation fail with that error.
  static std::unique_ptr<Fast> newClient(const Settings& settings, Hooks hooks = {});
  // Over a given transport (tests).
  Fast(const Settings& settings, std::shared_ptr<httpclient::HTTPClient> client, Hooks hooks = {});

  Result<SuccessResponse> Get(const std::string& url, const StringMap& headers) override;
  Result<SuccessResponse> Post(const std::string& url, std::string body, const StringMap& headers);
  Result<SuccessResponse> PostMultipart(const std::string& url, const StringMap& fields,
                                        const StringMap& headers,
                                        const std::string& filePath) override;
  Result<SuccessResponse> PutMultipart(const std::string& url, const StringMap& fields,
                                       const StringMap& headers,
                                       const std::string& filePath) override;
  Result<Response> Login(const std::string& username, const utils::SecretBuffer& password);

 private:
  // The header of a request (after a login unless it is the login itself or no account is set).
  Result<std::string> Authorize(std::string_view method, const std::string& url, std::string& body);
  // Sends, attempting GET, HEAD and PUT up to 3 times on transport failures.
  Result<SuccessResponse> Transport(std::string_view method, const std::string& url,
                                    StringMap headers, std::string body,
                                    std::chrono::milliseconds timeout);
  StringMap BaseHeaders(const StringMap& headers) const;
  Result<SuccessResponse> Multipart(std::string_view method, const std::string& url,
                                    const StringMap& fields, const StringMap& headers,
                                    const std::string& filePath);

  const Settings& settings_;
  std::shared_ptr<httpclient::HTTPClient> client_;
  std::optional<Error> broken_;  // why the client cannot send at all
  Hooks hooks_;
};

// The process-wide client over ProcessSettings(), made on the first call.
Client& GetInstance();

// True when the path can be made absolute and its status read.
bool Exists(const std::string& path);
// The file's size when it exists, else 0.
std::int64_t GetFileSize(const std::string& path);

}  // namespace taskweave::common::adminhttputil
