// A stand-in for the worker program of pool pods: serves "/load" (POST) and "/del" (DELETE) on
// 127.0.0.1 (or a given loopback address and port, as a pod's IP and worker port), plain or
// TLS, with scripted replies, and logs every request (method, path, headers, body, time of
// arrival).
//
// "/load" answers, in turn, the replies queued with QueueLoad; with none queued, the default
// reply: 200 with "X-Runtime-ID" "runtime-N" (N counts the loads from 1), "X-Runtime-Port"
// "31000"+N and "X-Load-Duration" "5ms". A reply may be held back for a delay (answered from a
// thread of its own, never on the server's I/O threads).
// "/del" fails the next N requests (FailDeletes) with the given status, or by holding the reply
// for a delay so that the caller's time budget runs out; then answers 200.
// Safe from any thread.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {
class Server;
struct Request;
}  // namespace taskweave::common::httpserver

namespace taskweave::test::support::fakeworker {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// A 200 naming a runtime ("" leaves a header out).
Reply RuntimeReply(std::string runtimeID, std::string port, std::string duration = "");

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::chrono::steady_clock::time_point received;
  // The first value of a header, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class FakeWorker {
 public:
  // tls: a server context (the worker then speaks https only); null: plain http.
  static Result<std::unique_ptr<FakeWorker>> Start(SSL_CTX* tls = nullptr);
  // Listens on address:port (port 0: a free one).
  static Result<std::unique_ptr<FakeWorker>> StartAt(const std::string& address, std::uint16_t port,
                                                     SSL_CTX* tls = nullptr);
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  std::uint16_t Port() const;
  void QueueLoad(Reply reply);
  // The next n deletes fail: with this status, or (status 0) by answering after delay.
  void FailDeletes(int n, int status, std::chrono::milliseconds delay = {});
  std::vector<LoggedRequest> Requests() const;
  int Count(std::string_view path) const;
  void Stop();

 private:
  FakeWorker() = default;
  void Record(const common::httpserver::Request& req);

  std::unique_ptr<common::httpserver::Server> server_;
  mutable std::mutex mu_;
  std::deque<Reply> loads_;
  int loadCount_ = 0;
  int failDeletes_ = 0;
  Reply deleteFailure_;
  std::vector<LoggedRequest> log_;
  std::vector<std::jthread> delayed_;
};

}  // namespace taskweave::test::support::fakeworker
