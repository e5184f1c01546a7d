/*
 * Holds the helpers around one HTTP exchange: header lookup and spelling, building a request from
 * a method and URL text, and sending it. A request is checked and its URL parsed when it is built,
 * then HttpClient::Do hands it to the transport. A reply passes through untouched, while a failure
 * is reworded to name the method and the URL, with the password and known signature or token
 * values masked.
 */
#include "strix/http.h"

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/utils/ascii.h"
#include "strix/text.h"

namespace taskweave::strix {
namespace {

using ::taskweave::common::utils::IsTokenChar;

// The URL as the error texts show it, with signatures and tokens in its query masked.
std::string UrlForError(const Url& u) {
  std::string out = u.scheme;
  out += "://";
  if (u.hasUser) {
    out += QueryEscape(u.user);
    if (u.hasPassword) out += ":***";
    out += "@";
  }
  out += u.host;
  out += u.EscapedPath();
  if (!u.rawQuery.empty() || u.forceQuery) {
    out.push_back('?');
    std::string_view q = u.rawQuery;
    bool first = true;
    while (true) {
      const auto amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      const auto eq = item.find('=');
      std::string name = ToLower(item.substr(0, eq));
      // An item without "=" or with nothing after it is copied as it stands. Otherwise
      // "Signature=abc" becomes "Signature=******", keeping the name's own spelling.
      if (eq != std::string_view::npos && eq + 1 < item.size() &&
          (name == "signature" || name == "x-amz-signature" || name == "x-amz-security-token" ||
           name == "x-strix-security-token")) {
        out.append(item.substr(0, eq + 1)).append("******");
      } else {
        out.append(item);
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return out;
}

}  // namespace

// The name must match the stored spelling, case included. The returned view points into the map
// and lasts as long as that value does.
std::optional<std::string_view> HeaderGet(const HeaderMap& header, std::string_view name) {
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

std::string HeaderFirst(const HeaderMap& header, std::string_view name) {
  auto v = HeaderGet(header, name);
  return v ? std::string(*v) : std::string();
}

void HeaderSet(HeaderMap& header, std::string name, std::string value) {
  header[std::move(name)] = {std::move(value)};
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // Letters at the start and after a hyphen become capitals, the others small: "x-amz-request-ID"
  // gives "X-Amz-Request-Id".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<HttpRequest> HttpRequest::New(std::string method, std::string_view url, Reader* body) {
  if (method.empty()) method = "GET";
  for (char c : method) {
    if (!IsTokenChar(c)) {
      return Fail("net/http: invalid method " + common::gofmt::Quote(method));
    }
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(std::move(parsed).error());
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(*parsed);
  r.body = body;
  // A null body or another kind of reader fails this cast and leaves contentLength at -1, meaning
  // unknown.
  if (auto* bytes = dynamic_cast<BytesReader*>(body)) {
    r.contentLength = static_cast<std::int64_t>(bytes->Len());
  }
  return r;
}

Result<HttpResponse> HttpClient::Do(HttpRequest& request) const {
  auto r = transport_->RoundTrip(request);
  if (r) return r;
  std::string op = request.method.empty() ? std::string("Get") : request.method;
  // Lowers the letters after the first, so "GET" reads "Get" in the error text.
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return Fail(op + " " + common::gofmt::Quote(UrlForError(request.url)) + ": " + r.error().Text());
}

}  // namespace taskweave::strix
