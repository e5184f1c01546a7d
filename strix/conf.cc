/*
 * Turns an endpoint and a set of options into a usable client configuration, then derives from it
 * the URL and the text to sign for a request. Control starts in initConfigWithDefault, which
 * parses the endpoint into urlHolder and has prepareConfig replace unusable numbers; getTransport
 * reads those numbers, so it belongs after both. formatUrls extends what prepareBaseURL returns,
 * and that dereferences urlHolder, so neither may run before the endpoint is parsed. Credentials
 * take a separate path: BasicSecurityProvider swaps pointers to immutable holders under a mutex.
 */
#include "strix/conf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "pkg/common/gofmt/gofmt.h"
#include "strix/tables.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

// A decimal integer with an optional sign, as the endpoint's port.
bool Atoi(std::string_view s, int& out) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped by hand.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // Requiring p == end rejects trailing text: "80x" yields 80 but stops at the x. Overflow is
  // reported through ec.
  return ec == std::errc() && p == end;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is not optimised away, as a plain memset on memory about to be freed may be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// Runs when the last SecurityPtr goes, so a request that still holds the old pointer can read its
// texts after a refresh.
securityHolder::~securityHolder() {
  Wipe(ak);
  Wipe(sk);
  Wipe(securityToken);
}

const SecurityPtr& EmptySecurity() {
  static const SecurityPtr empty = std::make_shared<const securityHolder>();
  return empty;
}

void BasicSecurityProvider::refresh(std::string_view ak, std::string_view sk,
                                    std::string_view securityToken) {
  // Built before the lock is taken, so readers wait only for a pointer swap. Locals die in reverse
  // order, so being declared before the lock is what delays the release of the old holder.
  auto next =
      std::make_shared<const securityHolder>(std::string(TrimSpace(ak)), std::string(TrimSpace(sk)),
                                             std::string(TrimSpace(securityToken)));
  std::lock_guard lock(mu_);
  val_.swap(next);  // the old holder is released (and wiped) after the lock
}

SecurityPtr BasicSecurityProvider::getSecurity() const {
  std::lock_guard lock(mu_);
  // The pointer is copied while the lock is held. val_ is null until the first refresh, and the
  // shared empty holder then keeps the promise of a non-null result.
  return val_ ? val_ : EmptySecurity();
}

std::string config::String() const {
  return common::gofmt::Sprintf(
      "[endpoint:%s, signature:%s, pathStyle:%v, region:%s\nconnectTimeout:%d, "
      "socketTimeout:%dheaderTimeout:%d, idleConnTimeout:%d\nmaxRetryCount:%d, "
      "maxConnsPerHost:%d, sslVerify:%v, maxRedirectCount:%d]",
      endpoint, signature, pathStyle, region, connectTimeout, socketTimeout, headerTimeout,
      idleConnTimeout, maxRetryCount, maxConnsPerHost, sslVerify, maxRedirectCount);
}

std::pair<std::string, std::string> config::prepareBaseURL(std::string_view bucketName) const {
  const auto& u = *urlHolder;
  std::string url;
  std::string canonicalized;
  url.reserve(u.scheme.size() + u.host.size() + bucketName.size() + 16);
  if (cname) {
    url = common::gofmt::Sprintf("%s://%s:%d", u.scheme, u.host, u.port);
    // With cname the host stands in for the bucket and bucketName is ignored: outside v4, host
    // cdn.example.com gives "/cdn.example.com/".
    canonicalized = IsV4() ? "/" : "/" + u.host + "/";
  } else if (!bucketName.empty() && pathStyle) {
    url = common::gofmt::Sprintf("%s://%s:%d/%s", u.scheme, u.host, u.port, bucketName);
    canonicalized = "/";
    canonicalized += bucketName;
  } else if (!bucketName.empty()) {
    url = common::gofmt::Sprintf("%s://%s.%s:%d", u.scheme, bucketName, u.host, u.port);
    // The bucket has moved into the host name here, so v4 keeps the bare path, while the other
    // signatures put the bucket back as "/b/".
    if (IsV4()) {
      canonicalized = "/";
    } else {
      canonicalized = "/";
      canonicalized += bucketName;
      canonicalized += "/";
    }
  } else {
    url = common::gofmt::Sprintf("%s://%s:%d", u.scheme, u.host, u.port);
    canonicalized = "/";
  }
  return {std::move(url), std::move(canonicalized)};
}

// Escapes rune by rune so that '/' still separates path parts and a space becomes %20, not the '+'
// that AppendQueryEscape writes.
std::string config::prepareObjectKey(bool escape, std::string_view objectKey) const {
  if (!escape) return DummyQueryEscape(objectKey);
  std::string out;
  out.reserve(objectKey.size() + objectKey.size() / 4);
  for (std::size_t i = 0; i < objectKey.size();) {
    const Rune r = DecodeRune(objectKey.substr(i));
    if (r.value == '/') {
      out.push_back('/');
    } else if (r.value == ' ') {
      out += "%20";
    } else if (r.value == 0xFFFD && r.width == 1) {
      out += "%EF%BF%BD";  // an invalid byte is taken as U+FFFD
    } else {
      AppendQueryEscape(out, objectKey.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

std::pair<std::string, std::string> config::formatUrls(std::string_view bucketName,
                                                       std::string_view objectKey,
                                                       const ParamMap& params, bool escape) const {
  auto [requestURL, canonicalizedURL] = prepareBaseURL(bucketName);
  if (!objectKey.empty()) {
    const std::string encoded = prepareObjectKey(escape, objectKey);
    requestURL.push_back('/');
    requestURL += encoded;
    // The base may or may not end in a slash: "/b/" in virtual hosting, "/b" in path style. Both
    // must give "/b/k".
    if (!HasSuffix(canonicalizedURL, "/")) canonicalizedURL.push_back('/');
    canonicalizedURL += encoded;
  }

  std::vector<std::string_view> keys;
  keys.reserve(params.size());
  // The keys are views into params, not copies. Trimming can change the order (" z" precedes "a"
  // in the map but follows it once trimmed), hence the sort afterwards.
  for (const auto& [key, value] : params) keys.push_back(TrimSpace(key));
  std::sort(keys.begin(), keys.end());

  const bool v4 = IsV4();
  const std::string_view prefix = IsStrix() ? "x-strix-" : "x-amz-";
  const auto& subResources = allowedSubResourceNames();
  bool firstUrl = true;
  bool firstCanonical = true;
  std::string lower;
  for (std::string_view key : keys) {
    auto it = params.find(key);
    const std::string_view value = it == params.end() ? std::string_view() : it->second;
    requestURL.push_back(firstUrl ? '?' : '&');
    firstUrl = false;
    AppendQueryEscape(requestURL, key);
    // An empty value is written as "acl=" for v4 and as a bare "acl" otherwise.
    if (v4 || !value.empty()) {
      requestURL.push_back('=');
      AppendQueryEscape(requestURL, value);
    }
    if (v4) continue;
    // The lower-case copy serves the lookup only; the key is signed in its own case, so "Acl"
    // matches "acl" but stays "Acl".
    lower.assign(key);
    ToLowerInPlace(lower);
    if (subResources.count(lower) > 0 || HasPrefix(lower, prefix)) {
      canonicalizedURL.push_back(firstCanonical ? '?' : '&');
      firstCanonical = false;
      AppendQueryEscape(canonicalizedURL, key);
      if (!value.empty()) {
        canonicalizedURL.push_back('=');
        // The value goes in unescaped, unlike in the URL: "a/b c" here, "a%2Fb+c" there.
        canonicalizedURL += value;
      }
    }
  }
  return {std::move(requestURL), std::move(canonicalizedURL)};
}

Status config::initConfigWithDefault() {
  std::string cleaned(TrimSpace(endpoint));
  if (cleaned.empty()) return Fail("endpoint is not set");
  if (const auto q = cleaned.find('?'); q != std::string::npos && q > 0) cleaned.resize(q);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  endpoint = cleaned;
  if (signature.empty()) signature = SignatureV2;

  auto holder = std::make_shared<strix::urlHolder>();
  std::string_view rest = cleaned;
  if (HasPrefix(rest, "https://")) {
    holder->scheme = "https";
    rest.remove_prefix(8);
  } else if (HasPrefix(rest, "http://")) {
    holder->scheme = "http";
    rest.remove_prefix(7);
  } else {
    holder->scheme = "https";
  }
  const auto colon = rest.find(':');
  holder->host.assign(rest.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    int value = 0;
    if (port.find(':') == std::string_view::npos && Atoi(port, value)) holder->port = value;
  }
  if (holder->port == 0) holder->port = holder->scheme == "https" ? 443 : 80;
  // A bucket cannot be prefixed to an IP address as a host label. This must precede prepareConfig,
  // which reads pathStyle to choose the signature.
  if (IsIP(holder->host)) pathStyle = true;
  urlHolder = std::move(holder);

  region = std::string(TrimSpace(region));
  if (region.empty()) region = "region";
  prepareConfig();
  proxyURL = std::string(TrimSpace(proxyURL));
  return Ok();
}

void config::prepareConfig() {
  if (connectTimeout < 1) connectTimeout = 60;
  if (socketTimeout < 1) socketTimeout = 60;
  // Derived after socketTimeout is corrected, so 0 becomes 60 and then 600; a finalTimeout set by
  // an option is overwritten.
  finalTimeout = socketTimeout * 10;
  if (headerTimeout < 1) headerTimeout = 60;
  // Zero is a valid setting for the idle timeout, retries and redirects, so only negatives are
  // replaced; the other settings here need at least 1.
  if (idleConnTimeout < 0) idleConnTimeout = 30;
  if (maxRetryCount < 0) maxRetryCount = 3;
  if (maxConnsPerHost < 1) maxConnsPerHost = 1000;
  if (maxRedirectCount < 0) maxRedirectCount = 3;
  if (pathStyle && signature == SignatureStrix) signature = SignatureV2;
}

Status config::getTransport() {
  TransportOptions o;
  o.connectTimeout = std::chrono::seconds(connectTimeout);
  o.socketTimeout = std::chrono::seconds(socketTimeout);
  o.finalTimeout = std::chrono::seconds(finalTimeout);
  o.headerTimeout = std::chrono::seconds(headerTimeout);
  o.idleConnTimeout = std::chrono::seconds(idleConnTimeout);
  o.maxIdleConns = maxConnsPerHost;
  o.maxIdleConnsPerHost = maxConnsPerHost;
  o.proxyUrl = proxyURL;
  common::tls::TLSConfig tls = common::tls::NewTLSConfig();
  if (sslVerify && !pemCerts.empty()) {
    auto pool = std::make_shared<common::tls::CertPool>();
    if (pool->AppendCertsFromPEM(pemCerts)) tls.RootCAs = std::move(pool);
  }
  o.tls = std::move(tls);
  auto t = Transport::Create(std::move(o));
  // On failure the transport member keeps its previous value.
  if (!t) return Fail(std::move(t).error());
  transport = std::move(*t);
  return Ok();
}

configurer WithSslVerifyAndPemCerts(bool sslVerify, std::string pemCerts) {
  // The captured text is copied on each call, not moved, so one option can be applied to several
  // configs.
  return [sslVerify, pem = std::move(pemCerts)](config& c) {
    c.sslVerify = sslVerify;
    c.pemCerts = pem;
  };
}
configurer WithPathStyle(bool pathStyle) {
  return [pathStyle](config& c) { c.pathStyle = pathStyle; };
}
configurer WithConnectTimeout(int seconds) {
  return [seconds](config& c) { c.connectTimeout = seconds; };
}
configurer WithSocketTimeout(int seconds) {
  return [seconds](config& c) { c.socketTimeout = seconds; };
}
configurer WithMaxRetryCount(int maxRetryCount) {
  return [maxRetryCount](config& c) { c.maxRetryCount = maxRetryCount; };
}
configurer WithHttpTransport(std::shared_ptr<RoundTripper> transport) {
  return [t = std::move(transport)](config& c) { c.transport = t; };
}

}  // namespace taskweave::strix
