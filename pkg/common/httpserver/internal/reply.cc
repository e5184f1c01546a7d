/*
 * Turns a Response into the bytes of an HTTP/1.1 head, and builds error replies from a bare
 * status. AppendHead settles the status, the framing and whether to close from its options and the
 * handler's headers, writes the block into the caller's string, and reports in HeadResult what has
 * to follow it. The helpers each decide one rule for it. Only the Date cache outlives a call, one
 * per thread.
 */
#include "pkg/common/httpserver/internal/reply.h"

#include <charconv>
#include <ctime>

#include "pkg/common/logger/log.h"

namespace taskweave::common::httpserver::internal {
namespace {

void AppendInt(std::string& out, std::size_t v) {
  char buf[24];
  // 24 bytes hold any 64-bit value (at most 20 digits), so the conversion can't run out of room
  // and ec is ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// A name that passes can't end its line early or be split at a colon: controls, space, separators,
// DEL and bytes from 0x80 up are refused.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// Header values go out on one line: CR and LF become spaces.
void AppendValue(std::string& out, std::string_view v) {
  // Only the bytes just added are scanned, because out already holds the line ends of earlier
  // headers. A value "a\r\nb" goes out as "a", two spaces, "b".
  std::size_t start = out.size();
  out.append(v);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

}  // namespace

int WireStatus(int status) {
  if (status == 0) return 200;
  if (status >= 100 && status <= 999) return status;
  logger::GetLogger().Errorf("http: invalid reply status %d, sent as 500", status);
  return 500;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool DroppedHeader(std::string_view name) {
  return !ValidName(name) || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

std::string_view DefaultType(const Response& r, DefaultContentType rule) {
  if (rule == DefaultContentType::kNone || r.body.empty()) return {};
  for (const auto& h : r.headers) {
    if (EqualFold(h.first, "Content-Type")) return {};
  }
  if (rule == DefaultContentType::kPlainText) return "text/plain; charset=utf-8";
  return DetectContentType(r.body);
}

std::string_view DateText() {
  struct Cache {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  // The returned view points into this buffer, which a later call on the same thread may rewrite,
  // so the text must be copied before then.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.size);
}

// Takes the first Content-Length that parses as a whole: "12x", "-1" or a number beyond 64 bits is
// skipped and the search goes on.
std::optional<std::uint64_t> HandlerLength(const Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (!EqualFold(name, "Content-Length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) return n;
  }
  return std::nullopt;
}

HeadResult AppendHead(std::string& out, Response& r, const HeadOptions& o) {
  HeadResult result;
  r.status = WireStatus(r.status);
  bool close = !o.keepAlive;
  if (o.streamed) {
    result.length = HandlerLength(r);
    // Without a length the body needs another end mark. A 204 or 304 has no body, so it forces
    // neither chunking nor a close.
    if (BodyAllowed(r.status) && !result.length) {
      if (o.http10) {
        close = true;  // the body ends with the connection
      } else {
        result.chunked = true;
      }
    }
  }
  bool hasDate = false;
  for (const auto& [name, value] : r.headers) {
    // The handler's Connection header is dropped below, but its close token still counts, so it is
    // picked up here.
    if (EqualFold(name, "Connection") && HeaderHasToken(value, "close")) close = true;
    if (EqualFold(name, "Date")) hasDate = true;
  }
  out.clear();
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<std::size_t>(r.status));
  out.push_back(' ');
  std::string_view text = StatusText(r.status);
  if (text.empty()) {
    out.append("status code ");
    AppendInt(out, static_cast<std::size_t>(r.status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& [name, value] : r.headers) {
    if (DroppedHeader(name)) continue;
    AppendCanonicalHeaderKey(out, name);
    out.append(": ");
    AppendValue(out, value);
    out.append("\r\n");
  }
  std::string_view type = o.streamed ? std::string_view() : DefaultType(r, o.contentType);
  if (!type.empty()) {
    out.append("Content-Type: ");
    out.append(type);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(DateText());
    out.append("\r\n");
  }
  bool body = BodyAllowed(r.status);
  if (body && o.streamed) {
    if (result.length) {
      out.append("Content-Length: ");
      AppendInt(out, static_cast<std::size_t>(*result.length));
      out.append("\r\n");
    } else if (result.chunked) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (body) {
    // Written for an empty body (0) and for HEAD too: a HEAD reply to a 5-byte body says 5 while
    // sendBody stays false.
    out.append("Content-Length: ");
    AppendInt(out, r.body.size());
    out.append("\r\n");
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (o.http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  result.close = close;
  result.sendBody = body && !o.headRequest && (o.streamed || !r.body.empty());
  return result;
}

// Unlike AppendHead this writes the body as well, and each reply closes the connection. The status
// is used as given, without WireStatus. For 400 the body is "400 Bad Request" and the length 15;
// 413 goes out with no body.
void AppendErrorReply(std::string& out, int status) {
  std::string_view text = StatusText(status);
  out.clear();
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(text);
  out.append("\r\n");
  if (status == 413) {
    out.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string body = std::to_string(status) + " " + std::string(text);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendInt(out, body.size());
  out.append("\r\n\r\n");
  out.append(body);
}

}  // namespace taskweave::common::httpserver::internal
