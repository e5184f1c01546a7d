// The configuration of an object storage client: the `config` record with its defaults, the
// construction options, the endpoint parsing, the request URLs and canonicalized resources that
// signing signs, and the credentials providers.
//
// A `config` is filled once by `New` (client.h) and never changed afterwards, except for the
// credentials inside its BasicSecurityProvider, which are replaced atomically: a request signs
// with the old or the new key pair, never with a mix. Everything here may be read from many tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/http.h"
#include "strix/util.h"

namespace taskweave::strix {

inline constexpr std::string_view kStrixSdkVersion = "3.21.1";
inline constexpr std::string_view kDefaultUserAgent = "strix-sdk-go/3.21.1";

// Signature kinds: "v2" (S3 header signature), "v4" (S3 version 4), "STRIX" (the service's own
// scheme, "x-strix-" headers).
using SignatureType = std::string;
inline constexpr std::string_view SignatureV2 = "v2";
inline constexpr std::string_view SignatureV4 = "v4";
inline constexpr std::string_view SignatureStrix = "STRIX";

// Query parameters: name to value; an empty value is a bare sub-resource ("acl").
using ParamMap = std::map<std::string, std::string, std::less<>>;

struct urlHolder {
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;
};

// Credentials. The holder owns the texts and wipes them when the last user lets go.
struct securityHolder {
  std::string ak;
  std::string sk;
  std::string securityToken;
  securityHolder() = default;
  securityHolder(std::string a, std::string s, std::string t)
      : ak(std::move(a)), sk(std::move(s)), securityToken(std::move(t)) {}
  securityHolder(const securityHolder&) = delete;
  securityHolder& operator=(const securityHolder&) = delete;
  ~securityHolder();
};
using SecurityPtr = std::shared_ptr<const securityHolder>;

class securityProvider {
 public:
  virtual ~securityProvider() = default;
  // Never null; empty texts when nothing is held.
  virtual SecurityPtr getSecurity() const = 0;
};

// One credentials slot, replaced as a whole: a reader gets the old or the new holder, never a
// mix. The lock only guards the copy of one pointer.
class BasicSecurityProvider final : public securityProvider {
 public:
  BasicSecurityProvider() = default;
  BasicSecurityProvider(std::string_view ak, std::string_view sk, std::string_view securityToken) {
    refresh(ak, sk, securityToken);
  }
  // Trims blanks from the three texts and stores them in one atomic store.
  void refresh(std::string_view ak, std::string_view sk, std::string_view securityToken);
  SecurityPtr getSecurity() const override;

 private:
  mutable std::mutex mu_;
  SecurityPtr val_;
};

// The holder with three empty texts.
const SecurityPtr& EmptySecurity();

struct config {
  std::vector<std::shared_ptr<securityProvider>> securityProviders;
  std::shared_ptr<const strix::urlHolder> urlHolder;
  bool pathStyle = false;
  bool cname = false;
  bool sslVerify = false;
  std::string endpoint;
  SignatureType signature;
  std::string region;
  int connectTimeout = 0;   // seconds
  int socketTimeout = 0;    // seconds, one read or one write
  int headerTimeout = 0;    // seconds
  int idleConnTimeout = 0;  // seconds; 0: no limit
  int finalTimeout = 0;     // seconds, armed after each read or write
  int maxRetryCount = 0;
  std::string proxyURL;
  int maxConnsPerHost = 0;  // the idle pool, in all and per host
  std::string pemCerts;
  std::shared_ptr<RoundTripper> transport;
  int maxRedirectCount = 0;
  std::string userAgent;
  bool enableCompression = false;
  // The wall clock of signing dates and expiry times (a seam for tests).
  const WallClock* clock = &SystemWallClock();
  // The pause before a retry and its uniform draw from [0, 1); empty: a real sleep and a
  // per-thread generator (seams for tests).
  std::function<void(std::chrono::nanoseconds)> retrySleep;
  std::function<double()> retryRandom;

  // The one-line dump of the construction log line.
  std::string String() const;
  // Request URL and canonicalized resource (see formatUrls in conf.cc).
  std::pair<std::string, std::string> formatUrls(std::string_view bucketName,
                                                 std::string_view objectKey, const ParamMap& params,
                                                 bool escape) const;
  std::pair<std::string, std::string> prepareBaseURL(std::string_view bucketName) const;
  std::string prepareObjectKey(bool escape, std::string_view objectKey) const;

  // Endpoint parsing and defaults; fails with "endpoint is not set".
  Status initConfigWithDefault();
  void prepareConfig();
  // Builds the client's own transport from the settings.
  Status getTransport();

  bool IsV4() const { return signature == SignatureV4; }
  bool IsStrix() const { return signature == SignatureStrix; }
};

// The key as it is: what formatUrls uses when asked not to escape.
inline std::string DummyQueryEscape(std::string_view s) { return std::string(s); }

// A construction option: changes the record before the defaults are applied.
using configurer = std::function<void(config&)>;

configurer WithSslVerifyAndPemCerts(bool sslVerify, std::string pemCerts);
configurer WithPathStyle(bool pathStyle);
configurer WithConnectTimeout(int seconds);
configurer WithSocketTimeout(int seconds);
configurer WithMaxRetryCount(int maxRetryCount);
// A supplied transport is used unchanged (and stays shared with the caller); null makes the
// client build its own.
configurer WithHttpTransport(std::shared_ptr<RoundTripper> transport);

}  // namespace taskweave::strix
