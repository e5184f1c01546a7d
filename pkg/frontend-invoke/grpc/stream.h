// The invocation stream: the one bidirectional MessageStream that the bus of this node opens to
// the frontend, and the operations the rest of the frontend sends on it.
//
// GrpcStream serves one MessageStream call as a chain of completions: the reader (the thread
// that runs ReceiveLoop, the gRPC handler thread) handles every received message itself
// (answers heartbeats and notifications, completes the call a response or notification
// belongs to); one message is written at a time: a sender that finds the stream idle (no write
// under way, nothing queued) writes its own message itself; one that finds a write under way or
// a queue only queues, and the stream's writer thread writes the queue in order once the write
// under way has ended (a sender never writes another sender's message, nor waits for its write).
// An asynchronous call (SendAsync) holds no thread while it waits: its completion runs on the
// reader, on the thread that failed to write it, or on the timer thread at its deadline. Every
// wait is bounded: with kNoWaitLimit by the notification limit, for the acceptance and for the
// notification. When the stream ends (end of stream, receive error, replacement or Close) the
// calls still waiting for their acceptance and the synchronous send waits fail with "response
// channel was closed", also for messages sent after the stream ended.
//
// Notification waits are process-wide (NotifyFutures): a notification that arrives on a later
// stream still reaches its waiter; a wait ends after the notify time-out with "notify request
// channel was closed".
//
// FrontendServer keeps the current stream under a reader/writer lock held only to read or
// replace it. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/grpcutil/arena_message.h"
#include "pkg/common/result/result.h"
#include "runtime_rpc.pb.h"

namespace taskweave::common::concurrency {
class ElasticExecutor;
class TimerService;
}  // namespace taskweave::common::concurrency

namespace taskweave::frontend_invoke::grpc {

using runtime_rpc::StreamingMessage;
using runtime_service::NotifyRequest;
// A message built in an arena of its own (one allocation for the message and its fields' objects
// while they fit in its first block), written in place.
using ArenaMessage = common::grpcutil::ArenaMessage<StreamingMessage>;

inline constexpr std::string_view kNoBusConnected = "no bus connected yet";
inline constexpr std::string_view kResponseChannelClosed = "response channel was closed";
// A bounded SendAndWaitNotify whose answer did not come within its limit.
inline constexpr std::string_view kNoAnswerInTime = "no answer within the wait limit";
inline constexpr std::string_view kNotifyChannelClosed = "notify request channel was closed";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::size_t kRequestQueueSize = 100;
inline constexpr std::size_t kMapCapacity = 100;
inline constexpr int kSendAttempts = 4;

// Decides from the acceptance whether the caller goes on to wait for the notification.
using IfNotifyRequestNeeded = std::function<Status(const StreamingMessage& response)>;
// The end of an asynchronous call: its status, the acceptance when one came (also when the check
// failed; else null) and the notification on success (else null). Runs once, on whichever
// thread ended the call; it must not block.
using NotifyCompletion =
    std::function<void(Status status, StreamingMessage* response, NotifyRequest* notify)>;
// The standard check: an invokeRsp of code 0 passes.
Status InvokeResponseCheck(const StreamingMessage& response);
// "frontend-" and a random UUID.
std::string NewMessageID();

// The server side of one MessageStream call.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // The next message; an error with the text "EOF" at the end of the stream.
  virtual Status Recv(StreamingMessage& out) = 0;
  virtual Status Send(const StreamingMessage& message) = 0;
  // Ends a Recv that is blocked (the call is being replaced or closed).
  virtual void Cancel() {}
};

inline constexpr std::chrono::milliseconds kNoWaitLimit = std::chrono::milliseconds::max();

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status Close() = 0;
  virtual void RegisterReconnectionFunc(std::function<void()> fn) = 0;
  virtual Status Send(StreamingMessage message) = 0;
  virtual Result<StreamingMessage> SendAndWait(StreamingMessage message) = 0;
  // Fills *response with the acceptance (also when the check fails) and *notify with the
  // notification. `limit` bounds the whole wait, acceptance and notification; with kNoWaitLimit
  // only the notification wait is bounded, by the stream's notification limit.
  virtual Status SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                                   const IfNotifyRequestNeeded& check, StreamingMessage* response,
                                   NotifyRequest* notify, std::chrono::milliseconds limit) = 0;
  // The same without waiting: `done` runs once when the call ends. By default it runs
  // SendAndWaitNotify on the calling thread.
  virtual void SendAsync(StreamingMessage message, std::string_view requestID,
                         IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                         NotifyCompletion done);
  // The same for a message built in an arena, written from there. By default it is copied out
  // and sent as above.
  virtual void SendAsync(ArenaMessage message, std::string_view requestID,
                         IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                         NotifyCompletion done);
};

// The notification waits of the process, by request id.
class NotifyFutures {
 public:
  struct Future;
  NotifyFutures();
  ~NotifyFutures();
  // Replaces an earlier future of the same id.
  std::shared_ptr<Future> Create(const std::string& requestID);
  // A future whose notification is handed to `onNotify` (on the delivering thread) instead of
  // being kept for Wait.
  using OnNotify = std::function<void(NotifyRequest&& notify)>;
  std::shared_ptr<Future> Create(const std::string& requestID, OnNotify onNotify);
  // Removes the id's entry when it is still this future.
  void Delete(const std::string& requestID, const std::shared_ptr<Future>& future);
  // Takes the id's future out of the table and moves the notification into it; false (and
  // `notify` untouched) when there is none.
  bool Deliver(NotifyRequest&& notify, const std::string& messageID);
  // The notification, or "notify request channel was closed" after the time-out.
  static Status Wait(Future& future, std::chrono::milliseconds timeout, NotifyRequest* out);
  std::size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct StreamOptions {
  // How long a caller waits for a notification (the normalised "resptimeout").
  std::chrono::milliseconds notifyTimeout{std::chrono::seconds(1200)};
  // How long a call that its stream accepted still waits for its notification once that stream
  // has ended (by itself or replaced): a bus that reconnects may still send it on its new
  // stream, a bus that was restarted has forgotten the call.
  std::chrono::milliseconds notifyAfterStreamEnd{std::chrono::seconds(3)};
  // Where the deadlines of asynchronous calls run; null: the default timer service.
  common::concurrency::TimerService* timers = nullptr;
};

class GrpcStream : public Stream, public std::enable_shared_from_this<GrpcStream> {
 public:
  // The caller then runs ReceiveLoop on its own thread.
  static std::shared_ptr<GrpcStream> Create(
      std::shared_ptr<StreamConn> conn, std::shared_ptr<NotifyFutures> futures,
      std::shared_ptr<common::concurrency::ElasticExecutor> executor, StreamOptions options = {});
  ~GrpcStream() override;

  // Receives until the stream ends; then stops the stream and, unless it was stopped by Close
  // (replacement), runs the reconnection function once.
  void ReceiveLoop();
  // Raises the stop: later writes are refused and pending waits fail. Idempotent.
  Status Close() override;
  // The first half of Close, which calls out to nothing (an owner may call it under its own
  // lock): Stopped() turns true, nothing more is written and the end asks for no reconnection;
  // the waits end at Close.
  void RaiseStop();
  // Waits until the writer has ended (after Close or the end of ReceiveLoop: it fails what it
  // had not written yet, and ends after the sender's write under way), so that the connection
  // may go. Not on the writer itself: the last
  // reference to a stream must not be dropped in a completion of its failed write.
  void Join();
  void RegisterReconnectionFunc(std::function<void()> fn) override;
  Status Send(StreamingMessage message) override;
  Result<StreamingMessage> SendAndWait(StreamingMessage message) override;
  Status SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                           const IfNotifyRequestNeeded& check, StreamingMessage* response,
                           NotifyRequest* notify, std::chrono::milliseconds limit) override;
  void SendAsync(StreamingMessage message, std::string_view requestID, IfNotifyRequestNeeded check,
                 std::chrono::milliseconds limit, NotifyCompletion done) override;
  void SendAsync(ArenaMessage message, std::string_view requestID, IfNotifyRequestNeeded check,
                 std::chrono::milliseconds limit, NotifyCompletion done) override;
  bool Stopped() const;

  struct Impl;

 private:
  GrpcStream() = default;
  std::unique_ptr<Impl> impl_;
};

// The process's endpoint of the bus stream.
class FrontendServer : public Stream {
 public:
  explicit FrontendServer(StreamOptions options = {});
  ~FrontendServer() override;
  FrontendServer(const FrontendServer&) = delete;
  FrontendServer& operator=(const FrontendServer&) = delete;

  // Serves one MessageStream call on the calling thread: makes its stream current (replacing
  // and closing an earlier one), receives until it ends, and returns once the stream has been
  // replaced or closed and no write is under way on it. `peer` is logged.
  void ServeStream(std::shared_ptr<StreamConn> conn, std::string_view peer);

  Status Close() override;
  void RegisterReconnectionFunc(std::function<void()> fn) override;
  Status Send(StreamingMessage message) override;
  Result<StreamingMessage> SendAndWait(StreamingMessage message) override;
  Status SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                           const IfNotifyRequestNeeded& check, StreamingMessage* response,
                           NotifyRequest* notify, std::chrono::milliseconds limit) override;
  void SendAsync(StreamingMessage message, std::string_view requestID, IfNotifyRequestNeeded check,
                 std::chrono::milliseconds limit, NotifyCompletion done) override;
  void SendAsync(ArenaMessage message, std::string_view requestID, IfNotifyRequestNeeded check,
                 std::chrono::milliseconds limit, NotifyCompletion done) override;

  // The current stream, or null.
  std::shared_ptr<GrpcStream> Current() const;
  const std::shared_ptr<NotifyFutures>& Futures() const { return futures_; }
  void SetNotifyTimeout(std::chrono::milliseconds timeout);

 private:
  StreamOptions options_;
  std::shared_ptr<NotifyFutures> futures_;
  std::shared_ptr<common::concurrency::ElasticExecutor> executor_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<GrpcStream> current_;
  common::concurrency::StopSignal currentStop_;
  std::function<void()> reconnection_;
};

// The process's FrontendServer.
FrontendServer& GetFrontendServer();

// The end of SendAndWaitAsync: the answer, or why none came. Runs once; it must not block.
using ResponseCompletion = std::function<void(Result<StreamingMessage> response)>;
// SendAndWait without waiting: the message goes out on the stream's write queue and `done` runs
// with its answer (on the reader), or with the failure that SendAndWait would return; the wait
// for the answer is bounded by the stream's notification limit.
void SendAndWaitAsync(Stream& stream, StreamingMessage message, ResponseCompletion done);

}  // namespace taskweave::frontend_invoke::grpc
