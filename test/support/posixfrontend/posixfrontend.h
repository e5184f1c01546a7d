// A stand-in for the frontend's POSIX create route: POST "/serverless/v1/posix/instance/create"
// with a CreateRequest in the Protocol Buffers wire form, answered by scripted CreateResponses
// (code 0 once the script is used up). Plain HTTP or TLS, on 127.0.0.1. It records every request
// it decodes. All calls are safe from any thread while it serves.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace core_service {
class CreateRequest;
}

namespace taskweave::test::support::posixfrontend {

struct Reply {
  int status = 200;
  int code = 0;
  std::string message;
};

class FakeFrontend {
 public:
  // tls: serve HTTPS with this context (the server takes a reference).
  static Result<std::unique_ptr<FakeFrontend>> Start(SSL_CTX* tls = nullptr);
  ~FakeFrontend();
  FakeFrontend(const FakeFrontend&) = delete;
  FakeFrontend& operator=(const FakeFrontend&) = delete;

  // "http://127.0.0.1:port" (https with TLS).
  std::string URL() const;
  // The replies of the next requests, in order.
  void Script(std::vector<Reply> replies);
  // The bodies received (a body that is not a CreateRequest is answered 400 and kept too).
  std::vector<std::string> Bodies() const;
  // The decoded requests.
  std::vector<core_service::CreateRequest> Requests() const;
  std::size_t Count() const;
  // Waits until at least n requests have come.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  explicit FakeFrontend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::support::posixfrontend
