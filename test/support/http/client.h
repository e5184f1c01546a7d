// The HTTP/1.1 test client of the HTTP tests: one keep-alive connection to 127.0.0.1, plain or
// TLS, that sends requests (or raw bytes) and reads replies, every step bounded by a time-out.
// Not thread-safe: one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  Headers headers;  // as received, in order
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  int Count(std::string_view name) const;
};

struct TlsOptions {
  std::string caFile;                    // trusted roots for the server's chain
  std::string serverName = "localhost";  // checked against the certificate, sent as SNI
  std::string certFile;                  // a client certificate, when set
  std::string keyFile;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> Dial(
      uint16_t port, const TlsOptions* tls = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same to ip:port: an address of loopback or of a network namespace the test made.
  static Result<std::unique_ptr<Client>> DialAt(
      const std::string& ip, uint16_t port, const TlsOptions* tls = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (Host "127.0.0.1" unless given, Content-Length for the body) and reads
  // its reply.
  Result<Reply> Do(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = {}, bool keepAlive = true);
  // Writes bytes as they are.
  Status Write(std::string_view raw);
  // Reads one reply (a HEAD request's reply has no body).
  Result<Reply> ReadReply(bool headRequest = false);
  // True when the server closes the connection within the time-out.
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void SetTimeout(std::chrono::milliseconds timeout);
  // Closes the connection now (the server sees the client go away).
  void Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                    std::string_view body = {}, const Headers& headers = {},
                    const TlsOptions* tls = nullptr);

// A TCP port on 127.0.0.1 that nothing listens on, below the ephemeral range and handed out once
// (ports::FreePort).
uint16_t FreePort();

// A blocking socket connected to 127.0.0.1:port (-1 when it cannot connect), for tests that
// control bytes and timing exactly.
int RawConnect(uint16_t port);

// A port on 127.0.0.1 held (bound and listening) for the holder's life: a port in use.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace taskweave::test::support::http
