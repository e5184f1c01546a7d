#include "strix/signed_url.h"

#include "pkg/common/gofmt/gofmt.h"
#include "strix/client.h"
#include "strix/log.h"
#include "strix/signing.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

// s as the inside of a JSON string: quotation marks, backslashes and control characters escaped.
void AppendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
}

Result<TimePoint> RequestDate(const HeaderMap& headers) {
  auto date = HeaderGet(headers, "Date");
  auto t = ParseRfc1123(date ? *date : std::string_view());
  if (!t) doLog(Level::kWarn, "Failed to parse date with reason: %v", t.error());
  return t;
}

}  // namespace

Result<std::string> StrixClient::doAuthTemporary(std::string_view method,
                                                 std::string_view bucketName,
                                                 std::string_view objectKey, ParamMap& params,
                                                 HeaderMap& headers, std::int64_t expires) const {
  const config& c = *conf;
  const bool isV4 = c.IsV4();
  const bool isStrix = c.IsStrix();
  const SecurityPtr sec = getSecurity();
  const bool keysMissing = sec->ak.empty() || sec->sk.empty();
  if (!keysMissing && !sec->securityToken.empty()) {
    params[std::string(isStrix ? kStrixSecurityTokenHeader : kAmzSecurityTokenHeader)] =
        sec->securityToken;
  }
  auto [requestURL, canonicalizedURL] = c.formatUrls(bucketName, objectKey, params, true);
  auto parsed = ParseUrl(requestURL);
  if (!parsed) return Fail(std::move(parsed).error());
  encodeHeaders(headers);
  prepareHostAndDate(headers, parsed->host, isV4, *c.clock);
  if (keysMissing) {
    doLog(Level::kWarn, "No ak/sk provided, skip to construct authorization");
    // An unsigned URL could never be used: refuse instead of handing it out.
    return Fail("No ak/sk provided, cannot create signed url");
  }

  if (isV4) {
    auto t = RequestDate(headers);
    if (!t) return Fail(std::move(t).error());
    headers.erase("Date");
    const std::string shortDate = FormatShortDate(*t);
    const std::string longDate = FormatLongDate(*t);
    if (auto it = headers.find("Host"); it != headers.end() && !it->second.empty()) {
      std::string& host = it->second.front();
      const auto colon = host.rfind(':');
      if (colon != std::string::npos) {
        const std::string_view port = std::string_view(host).substr(colon + 1);
        if (port == "80" || port == "443") host.resize(colon);
      }
    }
    SignedHeadersResult signedHeaders = getSignedHeaders(headers);
    CredentialResult cred = getCredential(sec->ak, c.region, shortDate);
    std::string names;
    for (std::size_t i = 0; i < signedHeaders.signedHeaders.size(); ++i) {
      if (i > 0) names.push_back(';');
      names += signedHeaders.signedHeaders[i];
    }
    params["X-Amz-Algorithm"] = std::string(kV4HashPrefix);
    params["X-Amz-Credential"] = cred.credential;
    params["X-Amz-Date"] = longDate;
    params["X-Amz-Expires"] = std::to_string(expires);
    params["X-Amz-SignedHeaders"] = names;
    auto [signedURL, canonicalURI] = c.formatUrls(bucketName, objectKey, params, true);
    auto reparsed = ParseUrl(signedURL);
    if (!reparsed) return Fail(std::move(reparsed).error());
    const std::string stringToSign = getV4StringToSign(
        method, canonicalURI, reparsed->rawQuery, cred.scope, longDate, kUnsignedPayload,
        signedHeaders.signedHeaders, signedHeaders.lowerHeaders);
    const std::string signature = getSignature(stringToSign, sec->sk, c.region, shortDate);
    signedURL += "&X-Amz-Signature=";
    signedURL += QueryEscape(signature);
    return std::move(signedURL);
  }

  auto t = RequestDate(headers);
  if (!t) return Fail(std::move(t).error());
  const std::int64_t expiresTime =
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() + expires;
  headers["Date"] = {std::to_string(expiresTime)};
  const std::string stringToSign = getV2StringToSign(method, canonicalizedURL, headers, isStrix);
  const std::string signature = QueryEscape(Base64Encode(HmacSha1(sec->sk, stringToSign)));
  requestURL.push_back(requestURL.find('?') == std::string::npos ? '?' : '&');
  headers.erase("Date");
  if (!isStrix) requestURL += "AWS";
  requestURL += common::gofmt::Sprintf("AccessKeyId=%s&Expires=%d&Signature=%s",
                                       QueryEscape(sec->ak), expiresTime, signature);
  return std::move(requestURL);
}

Result<CreateSignedUrlOutput> StrixClient::CreateSignedUrl(CreateSignedUrlInput* input) const {
  if (input == nullptr) return Fail("CreateSignedUrlInput is nil");
  ParamMap params(input->QueryParams.begin(), input->QueryParams.end());
  if (!input->SubResource.empty()) params[input->SubResource] = "";
  HeaderMap headers;
  for (const auto& [name, value] : input->Headers) headers[name] = {value};
  if (input->Expires < 1) input->Expires = kDefaultSignedUrlExpires;
  if (input->Expires > kMaxSignedUrlExpires) input->Expires = kMaxSignedUrlExpires;
  auto url =
      doAuthTemporary(input->Method, input->Bucket, input->Key, params, headers, input->Expires);
  if (!url) return Fail(std::move(url).error());
  return CreateSignedUrlOutput{std::move(*url), std::move(headers)};
}

Result<CreateBrowserBasedSignatureOutput> StrixClient::CreateBrowserBasedSignature(
    CreateBrowserBasedSignatureInput* input) const {
  if (input == nullptr) return Fail("CreateBrowserBasedSignatureInput is nil");
  const config& c = *conf;
  const bool isV4 = c.IsV4();
  const bool isStrix = c.IsStrix();
  ParamMap params(input->FormParams.begin(), input->FormParams.end());
  const SecurityPtr sec = getSecurity();
  const TimePoint now = c.clock->Now();
  const std::string shortDate = FormatShortDate(now);
  const std::string longDate = FormatLongDate(now);
  const CredentialResult cred = getCredential(sec->ak, c.region, shortDate);
  if (input->Expires < 1) input->Expires = kDefaultSignedUrlExpires;
  const std::string expiration = FormatIso8601(now + std::chrono::seconds(input->Expires));
  if (isV4) {
    params["X-Amz-Algorithm"] = std::string(kV4HashPrefix);
    params["X-Amz-Credential"] = cred.credential;
    params["X-Amz-Date"] = longDate;
  }
  if (!sec->securityToken.empty()) {
    params[std::string(isStrix ? kStrixSecurityTokenHeader : kAmzSecurityTokenHeader)] =
        sec->securityToken;
  }
  const std::string_view bucket = TrimSpace(input->Bucket);
  const std::string_view key = TrimSpace(input->Key);
  if (!bucket.empty()) params["bucket"] = std::string(bucket);
  if (!key.empty()) params["key"] = std::string(key);

  std::string policy = "{\"expiration\":\"" + expiration + "\",";
  policy += "\"conditions\":[";
  for (const auto& [name, value] : params) {
    std::string lower(TrimSpace(name));
    ToLowerInPlace(lower);
    if (lower.empty()) continue;
    policy += "{\"";
    AppendJsonText(policy, lower);
    policy += "\":\"";
    AppendJsonText(policy, value);
    policy += "\"},";
  }
  if (bucket.empty()) policy += "[\"starts-with\", \"$bucket\", \"\"],";
  if (key.empty()) policy += "[\"starts-with\", \"$key\", \"\"],";
  policy += "]}";

  CreateBrowserBasedSignatureOutput out;
  out.Policy = Base64Encode(policy);
  out.Signature = isV4 ? getSignature(out.Policy, sec->sk, c.region, shortDate)
                       : Base64Encode(HmacSha1(sec->sk, out.Policy));
  out.OriginPolicy = std::move(policy);
  if (auto it = params.find("X-Amz-Algorithm"); it != params.end()) out.Algorithm = it->second;
  if (auto it = params.find("X-Amz-Credential"); it != params.end()) out.Credential = it->second;
  if (auto it = params.find("X-Amz-Date"); it != params.end()) out.Date = it->second;
  return out;
}

}  // namespace taskweave::strix
