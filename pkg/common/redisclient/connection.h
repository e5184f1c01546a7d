// The pipelined connection to one Redis server and the I/O thread that serves connections.
// No Asio here: the implementation (connection.cc) keeps it to itself.
//
// Callers build Requests on their own stack, Submit them and wait on their Call; the I/O
// thread completes every submitted request exactly once (with its reply or with the failure of
// its connection), and touches neither request nor call after the completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/redisclient/reply.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::redisclient::internal {

// Completion of one caller's requests.
class Call {
 public:
  explicit Call(int requests) : remaining_(requests) {}
  void Done() {
    // Notified under the lock: the waiter cannot return (and free this) before we let go.
    std::lock_guard lock(mu_);
    if (--remaining_ == 0) cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return remaining_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int remaining_;
};

struct Request {
  std::string_view command;  // formatted RESP bytes, copied at submission
  Call* call = nullptr;
  Result<Reply> result = Fail("not sent");
  // For a failure: true when it came from the connection (dial, I/O, time-out), which a
  // retry may overcome; false for a refused login or a closed client.
  bool retryable = false;
};

// A key stored as a string that is wiped when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view s) : s_(s) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // Replaces the value, wiping the old one.
  void Assign(std::string_view s);
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

class TlsContext;  // an OpenSSL client context with the configuration it was made from
Result<std::shared_ptr<const TlsContext>> NewTlsContext(const tls::TLSConfig& config);

struct ConnSettings {
  std::chrono::milliseconds dialTimeout{8000};
  std::chrono::milliseconds readTimeout{8000};
  std::chrono::milliseconds writeTimeout{8000};
  std::chrono::milliseconds idleTimeout{300000};
  Secret password;
  std::shared_ptr<const TlsContext> tls;  // null: plain TCP
};

// One thread running the connections' I/O.
class IoLoop {
 public:
  IoLoop();
  ~IoLoop();  // Stop()
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  // Waits until every connection of this loop has ended its work and joins the thread. Close
  // the connections first.
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The connection to one server ("host:port"), dialled on first use and again after a failure.
class NodeConn {
 public:
  static std::shared_ptr<NodeConn> Create(IoLoop& loop, std::string addr,
                                          std::shared_ptr<const ConnSettings> settings);
  ~NodeConn();
  NodeConn(const NodeConn&) = delete;
  NodeConn& operator=(const NodeConn&) = delete;

  // Queues the requests back to back (no other caller's command comes between them).
  void Submit(std::span<Request* const> requests);
  // Fails what is queued or pending with "redis: client is closed", and every later Submit.
  void Close();
  const std::string& Addr() const;

  struct Impl;

 private:
  explicit NodeConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Sends one formatted command and waits for its outcome.
Request Execute(NodeConn& node, std::string_view command);

}  // namespace taskweave::common::redisclient::internal
