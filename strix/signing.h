// Request signing of the object storage client: the building blocks of the header signatures
// (V2 and the service's own scheme: HMAC-SHA1 over a string to sign; V4: HMAC-SHA256 with a
// derived key over the hash of a canonical request) that doAuth (client.h) and the signed URLs
// and POST policies (signed_url.h) put together. All functions are reentrant; the maps belong
// to one request attempt. The secret key is only MAC key material: never logged, never sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "strix/conf.h"
#include "strix/http.h"
#include "strix/util.h"

namespace taskweave::strix {

inline constexpr std::string_view kV4HashPrefix = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kV4ServiceName = "s3";
inline constexpr std::string_view kV4ServiceSuffix = "aws4_request";
inline constexpr std::string_view kV4KeyPrefix = "AWS4";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kContentSha256Header = "x-amz-content-sha256";
inline constexpr std::string_view kAmzSecurityTokenHeader = "x-amz-security-token";
inline constexpr std::string_view kStrixSecurityTokenHeader = "x-strix-security-token";

// Sets Host to hostName; keeps a usable "x-amz-date" (V4: a long date; else: one ending in GMT)
// and sets Date from it, drops an unusable one; adds Date (now) when there is none.
void prepareHostAndDate(HeaderMap& headers, std::string_view hostName, bool isV4,
                        const WallClock& clock = SystemWallClock());
// Percent-encodes the CJK ideographs of every header value.
void encodeHeaders(HeaderMap& headers);
// The canonical header block of the V2 and own schemes; removes headers with blank names.
std::string attachHeaders(HeaderMap& headers, bool isStrix);
// Empties the date line when the scheme's date header is among the canonical headers.
void prepareDateHeader(std::string_view dataHeader, std::string_view dateCamelHeader,
                       const HeaderMap& headers, HeaderMap& canonicalHeaders);
// One line per sorted canonical name.
std::string getStringToSign(const std::vector<std::string>& keys, bool isStrix,
                            const HeaderMap& canonicalHeaders);
// Method, canonical headers and canonicalized resource, joined by line feeds.
std::string getV2StringToSign(std::string_view method, std::string_view canonicalizedURL,
                              HeaderMap& headers, bool isStrix);

struct V2AuthResult {
  std::string Signature;  // Base64 of HMAC-SHA1
};
V2AuthResult v2Auth(std::string_view ak, std::string_view sk, std::string_view method,
                    std::string_view canonicalizedURL, HeaderMap& headers, bool isStrix);

struct SignedHeadersResult {
  std::vector<std::string> signedHeaders;  // trimmed, lower-cased, sorted
  HeaderMap lowerHeaders;                  // lower-cased name to values
};
// Every header of the map; removes headers with blank names.
SignedHeadersResult getSignedHeaders(HeaderMap& headers);

struct CredentialResult {
  std::string credential;  // ak/scope
  std::string scope;       // shortDate/region/s3/aws4_request
};
CredentialResult getCredential(std::string_view ak, std::string_view region,
                               std::string_view shortDate);

// The V4 string to sign over the canonical request (one line per header value).
std::string getV4StringToSign(std::string_view method, std::string_view canonicalizedURL,
                              std::string_view queryURL, std::string_view scope,
                              std::string_view longDate, std::string_view payload,
                              const std::vector<std::string>& signedHeaders,
                              const HeaderMap& headers);
// Lower-case hexadecimal HMAC-SHA256 under the key derived from sk, region and shortDate.
std::string getSignature(std::string_view stringToSign, std::string_view sk,
                         std::string_view region, std::string_view shortDate);

struct V4AuthResult {
  std::string Credential;
  std::string SignedHeaders;
  std::string Signature;
};
V4AuthResult v4Auth(std::string_view ak, std::string_view sk, std::string_view region,
                    std::string_view method, std::string_view canonicalizedURL,
                    std::string_view queryURL, HeaderMap& headers,
                    const WallClock& clock = SystemWallClock());

}  // namespace taskweave::strix
