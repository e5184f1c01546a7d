// A scripted object storage server for what s3rver does not do or cannot show: it plays queued
// replies in order (status, headers, body, a delay before the reply, a connection cut before the
// reply or part-way through the body) and records every request it received. Listens on
// 127.0.0.1 with a free port; any number of connections, each on its own thread; Stop() (or the
// destructor) wakes and joins them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/strixfake/scripted_server.h"

namespace taskweave::test::support::objstore {

struct FakeReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Close the connection instead of replying.
  bool cutBeforeReply = false;
  // Close after this many body bytes (Content-Length still declares the whole body).
  std::optional<std::size_t> cutAfterBodyBytes;

  static FakeReply Status(int status, std::string reason, std::string body = {}) {
    FakeReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
  }
  FakeReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class ScriptedFake {
 public:
  static Result<std::unique_ptr<ScriptedFake>> Start();
  ~ScriptedFake();
  ScriptedFake(const ScriptedFake&) = delete;
  ScriptedFake& operator=(const ScriptedFake&) = delete;

  // Queues a reply; requests take them in order. With the queue empty the default is played.
  void Push(FakeReply reply);
  void SetDefault(FakeReply reply);
  // Every request received so far, in order.
  std::vector<strixfake::RawMessage> Requests() const;
  std::size_t RequestCount() const;

  uint16_t Port() const { return server_->Port(); }
  std::string Host() const { return server_->Address(); }
  std::string Endpoint() const { return "http://" + server_->Address(); }
  void Stop() { server_->Stop(); }

 private:
  ScriptedFake() = default;
  void Serve(strixfake::Connection& c);

  std::unique_ptr<strixfake::ScriptedServer> server_;
  mutable std::mutex mu_;
  std::deque<FakeReply> queue_;
  FakeReply default_;
  std::vector<strixfake::RawMessage> requests_;
};

}  // namespace taskweave::test::support::objstore
