// The HTTP/1.1 exchange of the object storage client: request and reply records, the transport
// interface the client sends through, the client's own transport (connection pool, time-outs,
// proxy, TLS; implemented over Beast and Asio SSL in transport.cc) and the HTTP client that never
// follows redirects.
//
// RoundTrip blocks the calling task for the exchange. A reply comes back with its body unread:
// the caller reads it and closes it (or drops it, which closes it); a connection returns to the
// pool only when its reply body was read to its end. One transport serves many tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "strix/io.h"
#include "strix/url.h"

namespace taskweave::strix {

// Header name to values. Request headers are sent under their names exactly as spelled here;
// reply headers are stored under canonical names ("Content-Type", "X-Amz-Request-Id").
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of a header, or nullopt.
std::optional<std::string_view> HeaderGet(const HeaderMap& header, std::string_view name);
// The first value of a header, or "".
std::string HeaderFirst(const HeaderMap& header, std::string_view name);
// Replaces every value of a header with one.
void HeaderSet(HeaderMap& header, std::string name, std::string value);
// "content-type" -> "Content-Type"; a name with characters outside the token set is unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string method;  // "GET", "PUT", ... sent as given
  Url url;             // absolute "http" or "https" URL
  std::string host;    // the Host header; empty: the URL's host
  HeaderMap header;    // "Host", "Content-Length" and "Transfer-Encoding" entries are ignored
  // The body, read once; not owned (it must live until RoundTrip returns). Null: no body.
  Reader* body = nullptr;
  // The declared body length; -1: unknown, sent chunked when there is a body.
  std::int64_t contentLength = -1;

  // A request for method and URL text; the URL's parse error, or an invalid method
  // (`net/http: invalid method "A B"`), is returned. A BytesReader body declares its length.
  static Result<HttpRequest> New(std::string method, std::string_view url, Reader* body = nullptr);
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;
  std::int64_t contentLength = -1;   // -1: unknown
  std::unique_ptr<ReadCloser> body;  // never null
};

// What the client sends through. Implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<HttpResponse> RoundTrip(HttpRequest& request) = 0;
  // Closes the pooled idle connections; the transport stays usable.
  virtual void CloseIdleConnections() = 0;
};

struct TransportOptions {
  // Zero durations mean no limit.
  std::chrono::milliseconds connectTimeout{0};
  // Each single read or write on a connection must complete within this time.
  std::chrono::milliseconds socketTimeout{0};
  // Armed after each read or write: an idle pooled connection is closed once it passes.
  std::chrono::milliseconds finalTimeout{0};
  // From the end of the request to the reply headers.
  std::chrono::milliseconds headerTimeout{0};
  // How long an idle connection stays pooled.
  std::chrono::milliseconds idleConnTimeout{0};
  int maxIdleConns = 0;         // in all; 0: no limit
  int maxIdleConnsPerHost = 0;  // per host; 0: 2
  // "http://[user:password@]host:port"; empty: no proxy. http URLs go to the proxy in absolute
  // form, https URLs through a CONNECT tunnel.
  std::string proxyUrl;
  // TLS of https connections; the server certificate is always verified, and the host name of
  // the URL must match it. Empty: the platform's defaults with the system's roots.
  std::optional<common::tls::TLSConfig> tls;
  // The timer service that closes idle connections; null: the process-wide one.
  common::concurrency::TimerService* timers = nullptr;
};

// The client's own transport. No compression is asked for, and redirects are never followed.
class Transport final : public RoundTripper {
 public:
  // Fails on an unparsable proxy URL or a TLS set-up that OpenSSL refuses.
  static Result<std::shared_ptr<Transport>> Create(TransportOptions options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<HttpResponse> RoundTrip(HttpRequest& request) override;
  void CloseIdleConnections() override;
  // Connections waiting in the pool.
  std::size_t IdleCount() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The client the object storage client sends with: a 3xx reply is handed back unchanged, so the
// caller decides about redirects. A failure reads `Get "http://h:80/b": <cause>`.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}
  Result<HttpResponse> Do(HttpRequest& request) const;
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

}  // namespace taskweave::strix
