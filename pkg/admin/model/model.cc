/*
 * Moves the shared records between HTTP and the repository's format. BindHeader reads the caller's
 * identity and GetHeaderMap gives it back as outgoing headers. Replies are decoded in two passes,
 * envelope first and then its raw result, and encoded again inside a fresh success envelope.
 * PathSegment escapes values for use in a URL path.
 */
#include "pkg/admin/model/model.h"

#include "pkg/admin/validator/validator.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::admin::model {

std::map<std::string, std::string> Header::GetHeaderMap() const {
  return {{"X-Tenant-ID", TenantID},
          {"X-Business-ID", BusinessID},
          {"X-Product-Id", ProductID},
          {"X-Trace-ID", TraceID}};
}

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned matters: with a signed char a byte from 0x80 up would be negative and index outside
  // kHex. For example "a/b" gives "a%2Fb", since '/' is 0x2F.
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '@' ||
                      c == '$';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<Header> BindHeader(const common::httpserver::Request& request) {
  Header h;
  auto get = [&request](std::string_view name) {
    auto v = request.Header(name);
    return v ? std::string(*v) : std::string();
  };
  h.TenantID = get("X-Tenant-Id");
  h.BusinessID = get("X-Business-Id");
  h.ProductID = get("X-Product-Id");
  h.TraceID = get("X-Trace-Id");
  auto st = validator::Validation("Header")
                .Field("TenantID", std::string_view(h.TenantID), "required")
                .Field("BusinessID", std::string_view(h.BusinessID), "required")
                .Field("TraceID", std::string_view(h.TraceID), "required")
                .Result();
  if (!st) return Fail(st.error());
  return h;
}

Result<GetFunctionResponse> DecodeGetFunctionResponse(std::string_view body) {
  auto envelope = common::jsoncodec::Unmarshal<CommonResult>(body);
  if (!envelope) return Fail(envelope.error());
  GetFunctionResponse r;
  const std::string& result = envelope->Result.text;
  // Empty text is not JSON and would fail to parse, so a reply without a result is read as null.
  if (auto st = common::jsoncodec::UnmarshalInto(result.empty() ? "null" : result, r); !st) {
    return Fail(st.error());
  }
  // Replaces whatever id the reply held, so this must follow the decoding.
  r.Func.ID = r.Func.FunctionVersionURN;
  if (r.Func.LastModified.empty()) r.Func.LastModified = r.Created;
  return r;
}

std::string EncodeGetFunctionResponse(const GetFunctionResponse& response) {
  std::string out = "{\"code\":0,\"message\":\"SUCCESS\",\"function\":";
  common::jsoncodec::AppendJson(out, response);
  out += '}';
  return out;
}

}  // namespace taskweave::admin::model
