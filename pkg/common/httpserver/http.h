// The project's HTTP/1.1 request and response forms, independent of the server library.
// A Request is a view into the connection's buffers: valid until its Responder sends the
// response (or, for a synchronous handler, until the handler returns).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskweave::common::httpserver {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

struct Request {
  std::string_view method;  // "GET"
  std::string_view target;  // as sent: "/a/b?x=1"
  std::string_view path;    // target before '?'
  std::string_view query;   // target after '?', raw
  std::string_view body;
  std::span<const HeaderField> headers;
  std::string_view remoteAddress;  // "ip:port"
  bool tls = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of the query parameter, percent-decoded ('+' is a space).
  std::optional<std::string> QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (ASCII case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Sends the response of one request, exactly once, from any thread. A Responder dropped without
// sending answers 500. Move-only.
class Responder {
 public:
  using SendFunc = std::function<void(Response&&)>;
  Responder() = default;
  explicit Responder(SendFunc send) : send_(std::make_unique<SendFunc>(std::move(send))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void Send(Response&& response);
  bool Sent() const { return send_ == nullptr; }

 private:
  std::unique_ptr<SendFunc> send_;
};

// A handler that answers now, on the I/O thread.
using Handler = std::function<void(const Request&, Response&)>;
// A handler that may answer later through the Responder (e.g. after a backend call); it must
// not block the I/O thread.
using AsyncHandler = std::function<void(const Request&, Responder)>;

// Go's status texts ("Not Found"); empty for an unknown code.
std::string_view StatusText(int status);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace taskweave::common::httpserver
