// Signed URLs (the signature in the query instead of a header) and browser-based POST policies:
// the records of StrixClient::CreateSignedUrl and StrixClient::CreateBrowserBasedSignature.
// Nothing is sent; the credentials, scheme and region are the client's. Input records are owned
// by the caller, who must not share one between tasks signing at the same time (Expires is
// written back).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "strix/conf.h"
#include "strix/http.h"

namespace taskweave::strix {

// Validity of a signed URL: 300 s when not given, at most 7 days.
inline constexpr std::int64_t kDefaultSignedUrlExpires = 300;
inline constexpr std::int64_t kMaxSignedUrlExpires = 604800;

using HttpMethodType = std::string;
using SubResourceType = std::string;

struct CreateSignedUrlInput {
  HttpMethodType Method;
  std::string Bucket;
  std::string Key;
  SubResourceType SubResource;  // sent as a parameter with an empty value; empty: none
  std::int64_t Expires = 0;     // seconds; below 1: 300, above 604800: 604800 (written back)
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> QueryParams;
};

struct CreateSignedUrlOutput {
  std::string SignedUrl;
  // The headers the request must carry: the input headers encoded, plus Host, without Date.
  HeaderMap ActualSignedRequestHeaders;
};

struct CreateBrowserBasedSignatureInput {
  std::string Bucket;  // non-empty after trimming: an exact condition of the policy
  std::string Key;
  std::int64_t Expires = 0;  // seconds; below 1: 300 (written back)
  std::map<std::string, std::string> FormParams;
};

struct CreateBrowserBasedSignatureOutput {
  std::string OriginPolicy;  // the policy document
  std::string Policy;        // its Base64 text
  std::string Algorithm;     // V4 form fields; empty under the other schemes
  std::string Credential;
  std::string Date;
  std::string Signature;
};

}  // namespace taskweave::strix
