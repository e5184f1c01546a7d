// ScriptedPeer: an in-process far end of the runtime stream for tests and benchmarks, serving
// MessageStream on 127.0.0.1 (plain or TLS) with behaviour a test changes while it runs:
// heartbeats answered, ignored, or ending the stream with a status; other requests answered
// with their answer kind (optionally late, of the wrong kind, or not at all); requests of its own
// sent to the bus; streams ended with a chosen status; and a record of every message received.
// Each stream runs on gRPC's callback API (no thread per stream). All calls are safe from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace runtime_rpc {
class StreamingMessage;
}
namespace grpc {
class ServerCredentials;
}

namespace taskweave::test::standins::runtime {

class ScriptedPeer {
 public:
  enum class Heartbeat { kAnswer, kIgnore, kEndStream };
  // What a request other than a heartbeat gets: its own answer kind, an answer of another kind
  // (notifyRsp for a callReq, else callRsp), or nothing.
  enum class Answer { kMatching, kWrongKind, kNone };

  struct Options {
    std::shared_ptr<::grpc::ServerCredentials> credentials;  // null: plain text
    int port = 0;                                            // on 127.0.0.1; 0: a free one
  };

  static Result<std::unique_ptr<ScriptedPeer>> Start();
  static Result<std::unique_ptr<ScriptedPeer>> Start(Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string IP() const { return "127.0.0.1"; }
  std::string Port() const;

  void SetHeartbeat(Heartbeat mode);
  void SetAnswer(Answer mode);
  // Delay of every answer other than heartbeats. Scrambled, each answer waits 0, 1/3, 2/3 or
  // all of it (chosen by its message id), so answers to concurrent requests come back out of
  // order. A callRsp carries the request's requestID as its message.
  void SetAnswerDelay(std::chrono::milliseconds delay, bool scramble = false);
  // Status a stream ends with under Heartbeat::kEndStream (default UNAVAILABLE).
  void SetEndStatus(int code, std::string message);
  // Runs on the gRPC thread that takes each new stream, before the stream reads or writes.
  void OnStreamOpen(std::function<void()> hook);

  // Streams currently open.
  int OpenStreams() const;
  // Waits until n streams have been opened in all (true) or the timeout passes.
  bool WaitStreams(int n, std::chrono::milliseconds timeout) const;
  // Sends a message of its own on every open stream; the number of streams it went to.
  int SendToAll(const runtime_rpc::StreamingMessage& msg);
  // Ends every open stream with the status.
  void EndStreams(int code, const std::string& message);

  // Messages received so far, in arrival order.
  std::vector<runtime_rpc::StreamingMessage> Received() const;
  // Received messages of one body kind (the StreamingMessage body case number).
  int Count(int bodyCase) const;
  // Waits until Count(bodyCase) >= n or the timeout passes.
  bool WaitCount(int bodyCase, int n, std::chrono::milliseconds timeout) const;

  // Stops serving (streams end).
  void Shutdown();

  struct Impl;

 private:
  ScriptedPeer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::runtime
