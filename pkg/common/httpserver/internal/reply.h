// The framing rules of replies, shared by HTTP/1.1 and HTTP/2: the status that goes out, the
// headers the server drops or writes itself, the default content type and the Date text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::common::httpserver::internal {

// 0 -> 200, 100..999 as given, anything else 500 (logged).
int WireStatus(int status);
// Whether a reply with this status carries a body (not 1xx, 204, 304).
bool BodyAllowed(int status);
// Headers a handler may not set: the server writes them (Content-Length, Transfer-Encoding,
// Connection) or they are invalid (empty or non-token names).
bool DroppedHeader(std::string_view name);
// The Content-Type to add, or empty.
std::string_view DefaultType(const Response& r, DefaultContentType rule);
// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per thread, per second).
std::string_view DateText();

struct HeadOptions {
  bool keepAlive = true;  // the client allows it and the server wants it
  bool http10 = false;
  bool headRequest = false;
  DefaultContentType contentType = DefaultContentType::kNone;
  // The body follows in pieces: framed by the handler's Content-Length when it set one, else
  // chunked (HTTP/1.0: by the connection's close).
  bool streamed = false;
};
struct HeadResult {
  bool close = false;                   // the connection ends after this reply
  bool sendBody = false;                // the body bytes follow the head
  bool chunked = false;                 // streamed: the pieces go out as chunks
  std::optional<std::uint64_t> length;  // streamed: the handler's Content-Length
};
// The Content-Length a handler set, when it is a valid number.
std::optional<std::uint64_t> HandlerLength(const Response& r);
// Writes the status line and the header block of an HTTP/1.1 reply into out (cleared first).
HeadResult AppendHead(std::string& out, Response& r, const HeadOptions& options);

// Go's text for the server's own error replies ("400 Bad Request").
void AppendErrorReply(std::string& out, int status);

}  // namespace taskweave::common::httpserver::internal
