// The request signature of the admin host: the signed message, its HMAC-SHA256 under the
// caller's access key, the "authorization" header that carries it, and the check of that
// header on the receiving side. All functions are pure and may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::adminhttputil {

inline constexpr std::string_view kAuthScheme = "MERIDOLA-HMAC-SHA256";
inline constexpr std::string_view kAuthorizationHeader = "authorization";
// The header that stands for the body of a multipart upload in the signature.
inline constexpr std::string_view kFileDigestHeader = "x-file-digest";

// The parts of a request that are signed. Appkey is the HMAC key (its bytes as written).
struct Signature {
  std::string_view Method;
  std::string_view Path;
  std::string_view QueryStr;
  std::string_view Body;
  std::string_view AppID;
  std::string_view Appkey;
  std::string_view CurTimeTamp;
};

// The raw query's pieces between "&" sorted by byte value and joined again with "&".
std::string canonicalQuery(std::string_view query);

// The path as it is signed: percent-decoded, repeated "/" and dot segments removed (a trailing
// "/" is kept), "/" for an empty path. A malformed escape is kept as written.
std::string NormalizePath(std::string_view rawPath);

// The signature text: a double quote, the padded standard Base64 of the HMAC-SHA256 of
// "method&path&canonical query&body&appid=<id>&timestamp=<ts>", a double quote.
Result<std::string> Sign(const Signature& s);

// "MERIDOLA-HMAC-SHA256 appid=<id>, timestamp=<ts>, signature=<sig>, jwt=<token>".
std::string AuthorizationValue(std::string_view appID, std::string_view timestamp,
                               std::string_view signature, std::string_view jwt);

// The fields of an authorization header; views into the header text.
struct Authorization {
  std::string_view AppID;
  std::string_view Timestamp;
  std::string_view Signature;
  std::string_view Jwt;
};

// Splits a header in the layout above; "malformed authorization header" otherwise (an empty
// app id, a timestamp that is not a decimal number of milliseconds, or a signature without its
// quotes included).
Result<Authorization> ParseAuthorization(std::string_view header);

// A request as received: method, raw path and raw query as sent, and what stands for its body
// in the signature (the body itself, or the file digest text of a multipart upload).
struct SignedRequest {
  std::string_view Method;
  std::string_view RawPath;
  std::string_view RawQuery;
  std::string_view Body;
};

// What the signed body of a request is: the "x-file-digest" text (empty when absent) for a
// multipart/form-data content type, otherwise the body.
std::string_view SignedBody(std::string_view contentType, std::string_view body,
                            std::string_view fileDigest);

// Checks a parsed header against the request and the app's secret: the timestamp within
// ±windowMs of nowMs (both edges included) and the signature equal (compared in constant
// time). The error says why, and never holds a secret or the expected signature.
Status Verify(const Authorization& auth, const SignedRequest& request, std::string_view secret,
              std::int64_t nowMs, std::int64_t windowMs);

}  // namespace taskweave::common::adminhttputil
