// StrixClient: the handle of the object storage client. A cheap copyable value over a shared
// configuration that never changes after `New` and a shared HTTP client; copies share both, and
// any number of tasks may use one client (or its copies) at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/conf.h"
#include "strix/http.h"

namespace taskweave::strix {

struct CreateSignedUrlInput;
struct CreateSignedUrlOutput;
struct CreateBrowserBasedSignatureInput;
struct CreateBrowserBasedSignatureOutput;

class StrixClient {
 public:
  StrixClient(std::shared_ptr<const config> conf, std::shared_ptr<HttpClient> httpClient)
      : conf(std::move(conf)), httpClient(std::move(httpClient)) {}

  // Trims the three values and stores them in the first BasicSecurityProvider; later requests
  // sign with them.
  void Refresh(std::string_view ak, std::string_view sk, std::string_view securityToken) const;
  // The first provider's answer with both keys non-empty, else the empty holder.
  SecurityPtr getSecurity() const;
  // Closes the idle connections of the transport; the client stays usable.
  void Close() const;

  // Signs the request in place (Host, Date, token, content hash and Authorization headers) and
  // returns the URL to send. hostName empty: the host of the request URL. (signing.cc)
  Result<std::string> doAuth(std::string_view method, std::string_view bucketName,
                             std::string_view objectKey, const ParamMap& params, HeaderMap& headers,
                             std::string_view hostName) const;

  // A URL signed in its query for one operation, and the headers it must be sent with. Fails
  // with "CreateSignedUrlInput is nil" for a null input. (signed_url.cc)
  Result<CreateSignedUrlOutput> CreateSignedUrl(CreateSignedUrlInput* input) const;
  // The query-string signing proper; changes both maps.
  Result<std::string> doAuthTemporary(std::string_view method, std::string_view bucketName,
                                      std::string_view objectKey, ParamMap& params,
                                      HeaderMap& headers, std::int64_t expires) const;
  // A POST policy for browser uploads and its signature.
  Result<CreateBrowserBasedSignatureOutput> CreateBrowserBasedSignature(
      CreateBrowserBasedSignatureInput* input) const;

  // Shared by all copies. The configuration is read-only.
  std::shared_ptr<const config> conf;
  std::shared_ptr<HttpClient> httpClient;
};

// Builds a client: the configurers apply in order, then the endpoint is parsed and the defaults
// are applied, then the transport is built unless one was supplied. Fails with
// "endpoint is not set" or the proxy URL's parse error.
Result<StrixClient> New(std::string_view ak, std::string_view sk, std::string_view endpoint,
                        const std::vector<configurer>& configurers = {});

}  // namespace taskweave::strix
