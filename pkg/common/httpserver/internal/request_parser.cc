/*
 * Receives the callbacks of Beast's parser and stores one request in the RequestHead the
 * connection owns. The request line resets the state, fields are appended as they arrive, and the
 * end of the header is where a doubtful Transfer-Encoding stops the parse. Body bytes then go
 * either into the head or, when streaming, out as a view for TakePiece.
 */
#include "pkg/common/httpserver/internal/request_parser.h"

#include <algorithm>

#include "pkg/common/httpserver/http.h"

namespace taskweave::common::httpserver::internal {

RequestHead::Span RequestParser::Append(string_view s) {
  // Offsets are kept rather than views because text may reallocate as it grows. After "GET" and
  // "/a" the spans are {0,3} and {3,2}.
  RequestHead::Span span{static_cast<uint32_t>(head_.text.size()), static_cast<uint32_t>(s.size())};
  head_.text.append(s.data(), s.size());
  return span;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  head_.Clear();
  head_.method = Append(method);
  head_.target = Append(target);
  head_.version = version;
  refusal_ = 0;
  transferEncodings_ = 0;
  // Each request starts unstreamed, so SetStreaming has to be called after the request line is
  // parsed and before the body begins.
  streaming_ = false;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  RequestHead::Span n = Append(name);
  RequestHead::Span v = Append(value);
  head_.fields.emplace_back(n, v);
  if (EqualFold(std::string_view(name.data(), name.size()), "Transfer-Encoding")) {
    ++transferEncodings_;
    transferEncoding_ = v;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transferEncodings_ == 0) return;
  refusal_ =
      TransferEncodingRefusal(transferEncodings_, head_.View(transferEncoding_), head_.version);
  // Setting ec makes the parser stop with an error; Refusal() then gives the status to answer
  // with.
  if (refusal_ != 0) ec = boost::beast::http::error::bad_transfer_encoding;
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

int TransferEncodingRefusal(int fields, std::string_view value, int version) {
  // Parameters or a second coding fail this test. "gzip, chunked" then ends as 400 because both
  // names are known, "foo, chunked" as 501, and "chunked" on HTTP/1.0 as 400.
  if (fields == 1 && version == 11 && EqualFold(TrimSpace(value), "chunked")) return 0;
  // Refused either way; an unknown coding is named as such.
  static constexpr std::string_view kKnown[] = {"chunked", "identity", "gzip",      "x-gzip",
                                                "deflate", "compress", "x-compress"};
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view coding = TrimSpace(value.substr(0, comma));
    coding = TrimSpace(coding.substr(0, coding.find(';')));  // parameters
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (coding.empty()) continue;
    bool known = false;
    for (std::string_view k : kKnown) known = known || EqualFold(coding, k);
    if (!known) return 501;
  }
  return 400;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  head_.body.clear();
  if (streaming_) return;
  // The parser has checked the length against the body limit already.
  if (length)
    head_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 26)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  if (streaming_) {
    // The view is valid only while the input given to put() is, so the piece must be taken and
    // used before that buffer is reused.
    piece_ = std::string_view(body.data(), body.size());
  } else {
    head_.body.append(body.data(), body.size());
  }
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace taskweave::common::httpserver::internal
