// The HTTP/1.1 request parser as the server's connections drive it: the bytes of a connection
// are parsed request after request (pipelining), once as they come in one read and once in
// small reads of varying size. Both must give the same requests, and every request must stay
// within the header and body limits.
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "pkg/common/httpserver/internal/request_parser.h"

namespace taskweave::fuzz {

namespace {

namespace internal = common::httpserver::internal;

constexpr std::uint32_t kHeaderLimit = 4096;
constexpr std::uint64_t kBodyLimit = 16384;

struct Parsed {
  std::vector<std::string> requests;  // each request, as one text
  std::string end;                    // how the bytes ended: "end", "incomplete" or the error
};

// What the connection's bytes parse into. Reads deliver firstRead bytes, then 1 to 13 bytes in
// turn.
Parsed ParseAll(std::string_view bytes, std::size_t firstRead) {
  Parsed parsed;
  std::string pending;  // received, not yet consumed
  std::size_t fed = 0;
  std::size_t readSize = firstRead;
  auto receive = [&] {
    if (fed == bytes.size()) return false;
    const std::size_t n = std::min(readSize, bytes.size() - fed);
    pending.append(bytes.substr(fed, n));
    fed += n;
    readSize = readSize % 13 + 1;
    return true;
  };
  internal::RequestHead head;
  std::optional<internal::RequestParser> parser;
  for (;;) {
    if (!parser) {
      parser.emplace(head);
      parser->header_limit(kHeaderLimit);
      parser->body_limit(kBodyLimit);
    }
    if (pending.empty() && !receive()) break;
    boost::beast::error_code ec;
    const std::size_t used =
        parser->put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    TW_FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    if (ec == boost::beast::http::error::need_more || (!ec && used == 0 && !parser->is_done())) {
      if (!receive()) break;
      continue;
    }
    if (ec) {
      parsed.end = "error " + ec.message();
      return parsed;
    }
    if (!parser->is_done()) continue;
    TW_FUZZ_CHECK(head.body.size() <= kBodyLimit);
    // The limit is checked on what a read brought, so a head may pass it by its start line.
    TW_FUZZ_CHECK(head.text.size() <= 2 * std::size_t{kHeaderLimit});
    std::string out = "request ";
    out += head.View(head.method);
    out += ' ';
    out += head.View(head.target);
    out += " v" + std::to_string(head.version);
    out += parser->keep_alive() ? " keep" : " close";
    for (const auto& [n, v] : head.fields) {
      out += '\n';
      out += head.View(n);
      out += ": ";
      out += head.View(v);
    }
    out += "\nbody " + std::to_string(head.body.size()) + " ";
    out += head.body;
    parsed.requests.push_back(std::move(out));
    parser.reset();
  }
  parsed.end = parser && parser->got_some() ? "incomplete" : "end";
  return parsed;
}

}  // namespace

int HttpParser(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Parsed whole = ParseAll(bytes, bytes.size() + 1);
  const std::size_t first = size == 0 ? 1 : data[0] % 7 + 1;
  const Parsed pieces = ParseAll(bytes, first);
  // The same requests either way. Only malformed input may end differently: the parser may
  // wait for more bytes in small reads where it refuses them all at once. And the header limit
  // is checked on what a read brought: a head near it may pass in one read and be refused in
  // small ones.
  const Parsed& shorter = whole.requests.size() <= pieces.requests.size() ? whole : pieces;
  const Parsed& longer = &shorter == &whole ? pieces : whole;
  TW_FUZZ_CHECK(
      std::equal(shorter.requests.begin(), shorter.requests.end(), longer.requests.begin()));
  if (shorter.requests.size() < longer.requests.size()) {
    TW_FUZZ_CHECK(shorter.end == "error header limit exceeded");
  } else if (whole.end != pieces.end) {
    TW_FUZZ_CHECK(whole.end != "end" && pieces.end != "end");
  }
  return 0;
}

}  // namespace taskweave::fuzz
