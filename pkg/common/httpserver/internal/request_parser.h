// The HTTP/1.1 request parser: Beast's parser state machine writing into storage that the
// connection reuses from request to request, so parsing allocates nothing once warm.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio
#include <vector>

namespace taskweave::common::httpserver::internal {

// One request's method, target, header fields and body, as text the connection keeps.
struct RequestHead {
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  std::string text;
  Span method;
  Span target;
  int version = 11;
  std::vector<std::pair<Span, Span>> fields;
  std::string body;

  std::string_view View(Span s) const { return std::string_view(text).substr(s.offset, s.size); }
  void Clear() {
    text.clear();
    fields.clear();
    body.clear();
    version = 11;
  }
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {}

  // The status of a request whose framing the parser refused (400, or 501 for a transfer
  // coding it does not know); 0 while none was refused.
  int Refusal() const { return refusal_; }

  // Streaming: body bytes are not kept in the head; each put() hands at most one piece (a view
  // into its input), taken with TakePiece.
  void SetStreaming(bool on) { streaming_ = on; }
  std::optional<std::string_view> TakePiece() { return std::exchange(piece_, std::nullopt); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  RequestHead::Span Append(string_view s);
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  int refusal_ = 0;
  bool streaming_ = false;
  std::optional<std::string_view> piece_;
  int transferEncodings_ = 0;  // Transfer-Encoding fields seen
  RequestHead::Span transferEncoding_;
};

// The status for a request's Transfer-Encoding: 0 when it frames the body without doubt (one
// field, exactly "chunked", on HTTP/1.1), 501 when it names a coding the server does not know,
// 400 for anything else.
int TransferEncodingRefusal(int fields, std::string_view value, int version);

}  // namespace taskweave::common::httpserver::internal
