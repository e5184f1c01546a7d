/*
 * Creates and checks the signatures of admin requests. The sender normalizes the path, calls Sign
 * and wraps the result with AuthorizationValue; the receiver splits that header with
 * ParseAuthorization and passes it to Verify, which signs the request again and compares. Both
 * directions share Sign, NormalizePath and canonicalQuery, so a change to any of them changes what
 * both sides must agree on. The functions keep no state between calls.
 */
#include "pkg/common/adminhttputil/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/utils/ascii.h"

namespace taskweave::common::adminhttputil {
namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two more characters after the "%"; a cut-off or non-hexadecimal escape is copied as it
    // stands. Decoding is a single pass, so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = utils::HexDigitValue(s[i + 1]);
      int lo = utils::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares only the start, because a multipart content type goes on with its boundary parameter.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         common::httpserver::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    pieces.push_back(query.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Whole pieces are sorted by byte, not by key: "b=2&a=1&a10=3" becomes "a10=3&a=1&b=2", as "1"
  // sorts before "=". Escapes are not decoded, so both sides must see the query escaped alike.
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(pieces[i]);
  }
  return out;
}

std::string NormalizePath(std::string_view rawPath) {
  if (rawPath.empty()) return "/";
  // Decoding comes before cleaning, so that CleanPath also sees dots and slashes that were written
  // as escapes.
  std::string decoded = PercentDecode(rawPath);
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return common::httpserver::CleanPath(decoded);
}

Result<std::string> Sign(const Signature& s) {
  const std::string query = canonicalQuery(s.QueryStr);
  std::string message;
  message.reserve(s.Method.size() + s.Path.size() + query.size() + s.Body.size() + s.AppID.size() +
                  s.CurTimeTamp.size() + 32);
  // GET, path "/a", query "b=2&a=1", no body, id "k" and time 1000 give
  // "GET&/a&a=1&b=2&&appid=k&timestamp=1000". The path is used as given, so callers normalize it
  // first.
  message.append(s.Method).append("&").append(s.Path).append("&").append(query).append("&");
  message.append(s.Body).append("&appid=").append(s.AppID).append("&timestamp=");
  message.append(s.CurTimeTamp);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), s.Appkey.data(), static_cast<int>(s.Appkey.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLen) == nullptr) {
    return Fail("create sign write failed");
  }
  // The quotes are part of the signature value: ParseAuthorization insists on them and Verify
  // compares them too.
  std::string out = "\"";
  out += jsoncodec::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(mac), static_cast<std::size_t>(macLen)));
  out += '"';
  return out;
}

std::string AuthorizationValue(std::string_view appID, std::string_view timestamp,
                               std::string_view signature, std::string_view jwt) {
  std::string out;
  out.reserve(kAuthScheme.size() + appID.size() + timestamp.size() + signature.size() + jwt.size() +
              40);
  out.append(kAuthScheme).append(" appid=").append(appID).append(", timestamp=");
  out.append(timestamp).append(", signature=").append(signature).append(", jwt=").append(jwt);
  return out;
}

// The id, timestamp and signature are views into header, which must outlive the result. Fields are
// cut at the first occurrence of the next separator, so their order is fixed; the token is
// whatever remains and may be empty.
Result<Authorization> ParseAuthorization(std::string_view header) {
  auto bad = [] { return Fail("malformed authorization header"); };
  std::string_view rest = header;
  auto take = [&rest](std::string_view prefix) {
    // substr shortens itself at the end of the text, so a header that is too short simply does not
    // match.
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  auto upTo = [&rest](std::string_view sep, std::string_view& field) {
    std::size_t at = rest.find(sep);
    if (at == std::string_view::npos) return false;
    field = rest.substr(0, at);
    rest.remove_prefix(at + sep.size());
    return true;
  };
  Authorization a;
  if (!take(kAuthScheme) || !take(" appid=")) return bad();
  if (!upTo(", timestamp=", a.AppID) || !upTo(", signature=", a.Timestamp) ||
      !upTo(", jwt=", a.Signature)) {
    return bad();
  }
  a.Jwt = rest;
  // Eighteen digits fit in a signed 64-bit integer, so a timestamp accepted here cannot overflow
  // when Verify parses it.
  if (a.AppID.empty() || a.Timestamp.empty() || a.Timestamp.size() > 18) return bad();
  if (!std::all_of(a.Timestamp.begin(), a.Timestamp.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return bad();
  if (a.Signature.size() < 2 || a.Signature.front() != '"' || a.Signature.back() != '"') {
    return bad();
  }
  return a;
}

std::string_view SignedBody(std::string_view contentType, std::string_view body,
                            std::string_view fileDigest) {
  // Must mirror the sender, which signs the file size and not the form for multipart requests.
  return StartsWithFold(contentType, "multipart/form-data") ? fileDigest : body;
}

Status Verify(const Authorization& auth, const SignedRequest& request, std::string_view secret,
              std::int64_t nowMs, std::int64_t windowMs) {
  std::int64_t ts = 0;
  auto [end, ec] =
      std::from_chars(auth.Timestamp.data(), auth.Timestamp.data() + auth.Timestamp.size(), ts);
  // Checked again because Verify can be given an Authorization that did not come from
  // ParseAuthorization; trailing characters are refused as well.
  if (ec != std::errc() || end != auth.Timestamp.data() + auth.Timestamp.size()) {
    return Fail("malformed authorization header");
  }
  // Both ends are included: at 10000 with a window of 3000, timestamps from 7000 to 13000 pass.
  if (ts < nowMs - windowMs || ts > nowMs + windowMs) {
    return Fail("timestamp outside the allowed window");
  }
  const std::string path = NormalizePath(request.RawPath);
  // The id and timestamp from the header go into the signed text, so altering either one changes
  // the expected signature.
  auto expected = Sign(Signature{request.Method, path, request.RawQuery, request.Body, auth.AppID,
                                 secret, auth.Timestamp});
  if (!expected) return Fail(expected.error());
  // The lengths must match first, since the comparison reads that many bytes from both.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (expected->size() != auth.Signature.size() ||
      CRYPTO_memcmp(expected->data(), auth.Signature.data(), expected->size()) != 0) {
    return Fail("signature mismatch");
  }
  return Ok();
}

}  // namespace taskweave::common::adminhttputil
