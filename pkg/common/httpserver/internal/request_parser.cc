#include "pkg/common/httpserver/internal/request_parser.h"

#include <algorithm>

namespace taskweave::common::httpserver::internal {

RequestHead::Span RequestParser::Append(string_view s) {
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
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  RequestHead::Span n = Append(name);
  RequestHead::Span v = Append(value);
  head_.fields.emplace_back(n, v);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  head_.body.clear();
  // The parser has checked the length against the body limit already.
  if (length)
    head_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 26)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  head_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  head_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace taskweave::common::httpserver::internal
