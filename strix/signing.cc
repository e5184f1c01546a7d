#include "strix/signing.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "strix/client.h"
#include "strix/log.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

std::string_view View(const Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

template <class A>
void Cleanse(A& a) {
  OPENSSL_cleanse(a.data(), a.size());
}

// The token as the query carries it: the last non-empty value of a parameter named
// x-amz-security-token or x-strix-security-token.
std::string TokenInQuery(std::string_view query) {
  std::string token;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    for (std::string_view prefix : {"x-amz-security-token=", "x-strix-security-token="}) {
      if (HasPrefix(item, prefix) && item.size() > prefix.size()) {
        token.assign(item.substr(prefix.size()));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return token;
}

std::string FirstValue(const HeaderMap& headers, std::string_view name) {
  auto v = HeaderGet(headers, name);
  return v ? std::string(*v) : std::string();
}

// Every occurrence of a non-empty token replaced by "******".
std::string Mask(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    text.replace(pos, token.size(), "******");
    pos += 6;
  }
  return text;
}

void JoinValues(std::string& out, const std::vector<std::string>& values, bool trim) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (trim) {
      out.append(TrimSpace(values[i]));
    } else {
      out.append(values[i]);
    }
  }
}

}  // namespace

void prepareHostAndDate(HeaderMap& headers, std::string_view hostName, bool isV4,
                        const WallClock& clock) {
  headers["Host"] = {std::string(hostName)};
  if (auto it = headers.find("x-amz-date"); it != headers.end()) {
    bool keep = false;
    if (it->second.size() == 1) {
      const std::string& value = it->second.front();
      if (isV4) {
        if (auto t = ParseLongDate(value)) {
          headers["Date"] = {FormatUtcToRfc1123(*t)};
          keep = true;
        }
      } else if (HasSuffix(value, "GMT")) {
        headers["Date"] = {value};
        keep = true;
      }
    }
    if (!keep) headers.erase("x-amz-date");
  }
  if (headers.find("Date") == headers.end()) {
    headers["Date"] = {FormatUtcToRfc1123(clock.Now())};
  }
}

void encodeHeaders(HeaderMap& headers) {
  for (auto& [name, values] : headers) {
    for (auto& v : values) {
      // Most values hold no ideograph: leave those untouched without copying.
      bool plain = true;
      for (char c : v) {
        if (static_cast<unsigned char>(c) >= 0x80) {
          plain = false;
          break;
        }
      }
      if (!plain) v = UrlEncode(v, true);
    }
  }
}

void prepareDateHeader(std::string_view dataHeader, std::string_view dateCamelHeader,
                       const HeaderMap& headers, HeaderMap& canonicalHeaders) {
  if (canonicalHeaders.count(dataHeader) > 0 || headers.count(dataHeader) > 0 ||
      headers.count(dateCamelHeader) > 0) {
    canonicalHeaders["date"] = {""};
  }
}

std::string getStringToSign(const std::vector<std::string>& keys, bool isStrix,
                            const HeaderMap& canonicalHeaders) {
  const std::string_view prefix = isStrix ? "x-strix-" : "x-amz-";
  const std::string_view meta = isStrix ? "x-strix-meta-" : "x-amz-meta-";
  std::string out;
  out.reserve(128);
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out.push_back('\n');
    first = false;
    auto it = canonicalHeaders.find(key);
    if (it == canonicalHeaders.end()) continue;
    if (HasPrefix(key, prefix)) {
      out += key;
      out.push_back(':');
      JoinValues(out, it->second, HasPrefix(key, meta));
    } else {
      JoinValues(out, it->second, false);
    }
  }
  return out;
}

std::string attachHeaders(HeaderMap& headers, bool isStrix) {
  const std::string_view prefix = isStrix ? "x-strix-" : "x-amz-";
  HeaderMap canonical;
  for (auto it = headers.begin(); it != headers.end();) {
    std::string key(TrimSpace(it->first));
    ToLowerInPlace(key);
    if (key.empty()) {
      it = headers.erase(it);
      continue;
    }
    if (key == "content-md5" || key == "content-type" || key == "date" || HasPrefix(key, prefix)) {
      canonical[std::move(key)] = it->second;
    }
    ++it;
  }
  for (std::string_view k : {"content-md5", "content-type", "date"}) {
    if (canonical.find(k) == canonical.end())
      canonical.emplace(std::string(k), std::vector<std::string>{""});
  }
  if (isStrix) {
    prepareDateHeader("x-strix-date", "X-Strix-Date", headers, canonical);
  } else {
    prepareDateHeader("x-amz-date", "X-Amz-Date", headers, canonical);
  }
  std::vector<std::string> keys;
  keys.reserve(canonical.size());
  for (const auto& [k, v] : canonical) keys.push_back(k);  // the map keeps byte order
  return getStringToSign(keys, isStrix, canonical);
}

std::string getV2StringToSign(std::string_view method, std::string_view canonicalizedURL,
                              HeaderMap& headers, bool isStrix) {
  std::string stringToSign(method);
  stringToSign.push_back('\n');
  stringToSign += attachHeaders(headers, isStrix);
  stringToSign.push_back('\n');
  stringToSign += canonicalizedURL;
  if (LogEnabled(Level::kDebug)) {
    std::string token =
        FirstValue(headers, isStrix ? kStrixSecurityTokenHeader : kAmzSecurityTokenHeader);
    if (token.empty()) {
      const auto q = canonicalizedURL.find('?');
      if (q != std::string_view::npos) token = TokenInQuery(canonicalizedURL.substr(q + 1));
    }
    doLog(Level::kDebug, "The v2 auth stringToSign:\n%s", Mask(stringToSign, token));
  }
  return stringToSign;
}

V2AuthResult v2Auth(std::string_view /*ak*/, std::string_view sk, std::string_view method,
                    std::string_view canonicalizedURL, HeaderMap& headers, bool isStrix) {
  const std::string stringToSign = getV2StringToSign(method, canonicalizedURL, headers, isStrix);
  return V2AuthResult{Base64Encode(HmacSha1(sk, stringToSign))};
}

SignedHeadersResult getSignedHeaders(HeaderMap& headers) {
  SignedHeadersResult r;
  r.signedHeaders.reserve(headers.size());
  for (auto it = headers.begin(); it != headers.end();) {
    std::string key(TrimSpace(it->first));
    ToLowerInPlace(key);
    if (key.empty()) {
      it = headers.erase(it);
      continue;
    }
    r.signedHeaders.push_back(key);
    r.lowerHeaders[std::move(key)] = it->second;
    ++it;
  }
  std::sort(r.signedHeaders.begin(), r.signedHeaders.end());
  return r;
}

CredentialResult getCredential(std::string_view ak, std::string_view region,
                               std::string_view shortDate) {
  CredentialResult r;
  r.scope.reserve(shortDate.size() + region.size() + 20);
  r.scope.append(shortDate).append("/").append(region).append("/").append(kV4ServiceName);
  r.scope.append("/").append(kV4ServiceSuffix);
  r.credential.reserve(ak.size() + 1 + r.scope.size());
  r.credential.append(ak).append("/").append(r.scope);
  return r;
}

std::string getV4StringToSign(std::string_view method, std::string_view canonicalizedURL,
                              std::string_view queryURL, std::string_view scope,
                              std::string_view longDate, std::string_view payload,
                              const std::vector<std::string>& signedHeaders,
                              const HeaderMap& headers) {
  std::string canonicalRequest;
  canonicalRequest.reserve(256 + queryURL.size());
  canonicalRequest.append(method).append("\n");
  canonicalRequest.append(canonicalizedURL).append("\n");
  canonicalRequest.append(queryURL).append("\n");
  for (const auto& name : signedHeaders) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    for (const auto& value : it->second) {
      canonicalRequest.append(name).append(":").append(value).append("\n");
    }
  }
  canonicalRequest.append("\n");
  for (std::size_t i = 0; i < signedHeaders.size(); ++i) {
    if (i > 0) canonicalRequest.push_back(';');
    canonicalRequest.append(signedHeaders[i]);
  }
  canonicalRequest.append("\n").append(payload);

  std::string stringToSign;
  stringToSign.reserve(128);
  stringToSign.append(kV4HashPrefix).append("\n").append(longDate).append("\n");
  stringToSign.append(scope).append("\n").append(HexSha256(canonicalRequest));

  if (LogEnabled(Level::kDebug)) {
    std::string token = FirstValue(headers, kStrixSecurityTokenHeader);
    if (token.empty()) token = FirstValue(headers, kAmzSecurityTokenHeader);
    if (token.empty()) token = TokenInQuery(queryURL);
    doLog(Level::kDebug, "The v4 auth canonicalRequest:\n%s", Mask(canonicalRequest, token));
    doLog(Level::kDebug, "The v4 auth stringToSign:\n%s", stringToSign);
  }
  return stringToSign;
}

std::string getSignature(std::string_view stringToSign, std::string_view sk,
                         std::string_view region, std::string_view shortDate) {
  std::string key;
  key.reserve(kV4KeyPrefix.size() + sk.size());
  key.append(kV4KeyPrefix).append(sk);
  Sha256Digest k1 = HmacSha256(key, shortDate);
  Sha256Digest k2 = HmacSha256(View(k1), region);
  Sha256Digest k3 = HmacSha256(View(k2), kV4ServiceName);
  Sha256Digest k4 = HmacSha256(View(k3), kV4ServiceSuffix);
  std::string signature = Hex(HmacSha256(View(k4), stringToSign));
  Cleanse(key);
  Cleanse(k1);
  Cleanse(k2);
  Cleanse(k3);
  Cleanse(k4);
  return signature;
}

V4AuthResult v4Auth(std::string_view ak, std::string_view sk, std::string_view region,
                    std::string_view method, std::string_view canonicalizedURL,
                    std::string_view queryURL, HeaderMap& headers, const WallClock& clock) {
  TimePoint t = clock.Now();
  struct Source {
    std::string_view name;
    bool longDate;
  };
  for (const Source& s : {Source{"x-amz-date", true}, Source{"X-Amz-Date", true},
                          Source{"Date", false}, Source{"date", false}}) {
    auto it = headers.find(s.name);
    if (it == headers.end()) continue;
    if (!it->second.empty()) {
      auto parsed =
          s.longDate ? ParseLongDate(it->second.front()) : ParseRfc1123(it->second.front());
      if (parsed) t = *parsed;
    }
    break;
  }
  const std::string shortDate = FormatShortDate(t);
  const std::string longDate = FormatLongDate(t);
  SignedHeadersResult signedHeaders = getSignedHeaders(headers);
  CredentialResult cred = getCredential(ak, region, shortDate);
  std::string payload(kUnsignedPayload);
  if (auto p = HeaderGet(signedHeaders.lowerHeaders, kContentSha256Header)) payload.assign(*p);
  const std::string stringToSign =
      getV4StringToSign(method, canonicalizedURL, queryURL, cred.scope, longDate, payload,
                        signedHeaders.signedHeaders, signedHeaders.lowerHeaders);
  V4AuthResult r;
  r.Signature = getSignature(stringToSign, sk, region, shortDate);
  r.Credential = std::move(cred.credential);
  for (std::size_t i = 0; i < signedHeaders.signedHeaders.size(); ++i) {
    if (i > 0) r.SignedHeaders.push_back(';');
    r.SignedHeaders += signedHeaders.signedHeaders[i];
  }
  return r;
}

Result<std::string> StrixClient::doAuth(std::string_view method, std::string_view bucketName,
                                        std::string_view objectKey, const ParamMap& params,
                                        HeaderMap& headers, std::string_view hostName) const {
  const config& c = *conf;
  const bool isV4 = c.IsV4();
  const bool isStrix = c.IsStrix();
  const SecurityPtr sec = getSecurity();
  if (!sec->ak.empty() && !sec->sk.empty() && !sec->securityToken.empty()) {
    headers[std::string(isStrix ? kStrixSecurityTokenHeader : kAmzSecurityTokenHeader)] = {
        sec->securityToken};
  }
  auto [requestURL, canonicalizedURL] = c.formatUrls(bucketName, objectKey, params, true);
  auto parsed = ParseUrl(requestURL);
  if (!parsed) return Fail(std::move(parsed).error());
  encodeHeaders(headers);
  prepareHostAndDate(headers, hostName.empty() ? std::string_view(parsed->host) : hostName, isV4,
                     *c.clock);
  if (sec->ak.empty() || sec->sk.empty()) {
    doLog(Level::kWarn, "No ak/sk provided, skip to construct authorization");
    return std::move(requestURL);
  }
  std::string auth;
  if (isV4) {
    headers[std::string(kContentSha256Header)] = {std::string(kUnsignedPayload)};
    V4AuthResult r = v4Auth(sec->ak, sec->sk, c.region, method, canonicalizedURL, parsed->rawQuery,
                            headers, *c.clock);
    auth.reserve(kV4HashPrefix.size() + r.Credential.size() + r.SignedHeaders.size() + 100);
    auth.append(kV4HashPrefix).append(" Credential=").append(r.Credential);
    auth.append(",SignedHeaders=")
        .append(r.SignedHeaders)
        .append(",Signature=")
        .append(r.Signature);
  } else {
    V2AuthResult r = v2Auth(sec->ak, sec->sk, method, canonicalizedURL, headers, isStrix);
    auth.append(isStrix ? "STRIX " : "AWS ").append(sec->ak).append(":").append(r.Signature);
  }
  headers["Authorization"] = {std::move(auth)};
  return std::move(requestURL);
}

}  // namespace taskweave::strix
