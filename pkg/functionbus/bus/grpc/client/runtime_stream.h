// RuntimeStreamRPC: the bus's message streams to runtimes, frontends and drivers, one
// bidirectional MessageStream per runtime id, and the requests the bus sends over them.
//
// Each stream runs on gRPC's callback API without a thread of its own: one write outstanding at
// a time, fed from the stream's send queue (300 messages; callers wait while it is full); every
// completed read either completes the pending request of the same message id (a one-slot
// answer, or a function for the asynchronous calls) or offers a request of the peer to the
// asynchronous adaptor on the read completion itself (the invocation road) and else hands it
// to the executor, then re-arms the read. Heartbeats tick
// on the timer service, are queued from the executor and wait for their answers on timers. A
// stream that its peer ends (a runtime that died) is a loss at once: its heartbeat stops, the
// instance's unfinished requests are answered and the exit callback runs, as after lost
// heartbeats, and the requests still waiting on it fail. A driver stream that ends with
// Unavailable is a driver disconnection.
//
// The table of streams is read on every request under its shared lock; Connect and Close take
// its exclusive lock only to insert and remove. All calls are safe from any thread. Callbacks
// and hooks are set during start-up; the object must outlive every call made on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/arena_message.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "pkg/functionbus/common/bus_context.h"

namespace runtime_rpc {
class StreamingMessage;
}
namespace runtime_service {
class CallRequest;
class CallResponse;
class CheckpointRequest;
class CheckpointResponse;
class GracefulExitRequest;
class GracefulExitResponse;
class NotifyRequest;
class NotifyResponse;
class RecoverRequest;
class RecoverResponse;
class ShutdownRequest;
class ShutdownResponse;
class SignalRequest;
class SignalResponse;
}  // namespace runtime_service

namespace taskweave::functionbus::bus::grpc::client {

using StreamingMessage = ::runtime_rpc::StreamingMessage;

using RecoverCallback = std::function<void(const std::string& instanceID)>;
using ExitCallback = std::function<void(const std::string& instanceID)>;
using DriverDisconnectionCallback = std::function<void(const std::string& instanceID)>;

// Answers a request that a peer sent over its stream (instance id, tenant, request); the reply
// is queued on the same stream. A null reply is skipped.
// The request is the adaptor's to take apart (its bodies may be moved on).
using StreamAdaptor = std::function<std::shared_ptr<StreamingMessage>(
    const std::string& instanceID, const std::string& tenant, StreamingMessage&& request)>;
// Sends the reply of a request taken by the asynchronous adaptor (taken over, not copied).
using StreamReply = std::function<void(StreamingMessage&& reply)>;
// Offered every request on the stream's read completion first: true when it took the request
// (and answers later through the reply, from whichever completion ends it), false to leave it,
// untouched, to the StreamAdaptor on the executor. It must not block.
using AsyncStreamAdaptor =
    std::function<bool(const std::string& instanceID, const std::string& tenant,
                       StreamingMessage& request, StreamReply reply)>;

// A message built in an arena of its own (one allocation for the message and its fields' objects
// while they fit in its first block), written in place.
using ArenaMessage = taskweave::common::grpcutil::ArenaMessage<StreamingMessage>;

// The record of requests sent to instances and not yet answered (the instance manager).
class UnfinishedReqHandler {
 public:
  virtual ~UnfinishedReqHandler() = default;
  virtual void CleanUnfinishedReq(const std::string& requestID,
                                  const std::string& dstInstanceID) = 0;
  virtual void ProcessUnfinishedReq(const std::string& instanceID, int errorCode,
                                    const std::string& message) = 0;
  virtual Result<std::string> QueryUnfinishedReqException(const std::string& runtimeID) = 0;
  virtual void RecordUnfinishedReq(const std::string& requestID, const std::string& senderID,
                                   const std::string& dstInstanceID) = 0;
};

// "stream-core-" and a random version-4 UUID.
std::string newRequestID();

class RuntimeRPC {
 public:
  virtual ~RuntimeRPC() = default;
  virtual Result<runtime_service::CallResponse> Call(const std::string& runtimeID,
                                                     const runtime_service::CallRequest& req,
                                                     OptFuncs opts = {}) = 0;
  // The same, taking the request over: its arguments move into the message sent, uncopied.
  // By default the request is copied as above.
  virtual Result<runtime_service::CallResponse> Call(const std::string& runtimeID,
                                                     runtime_service::CallRequest&& req,
                                                     OptFuncs opts = {});
  // The call without a waiting thread: `done` runs once with the callRsp or the error, on the
  // completion that ends it. By default the synchronous Call runs and then `done`.
  using CallDone = std::function<void(Result<runtime_service::CallResponse>)>;
  virtual void CallAsync(const std::string& runtimeID, runtime_service::CallRequest&& req,
                         OptFuncs opts, CallDone done);
  // The same for a call built in an arena message (its callReq), which is sent as it is. By
  // default its request is copied out and sent as above.
  virtual void CallAsync(const std::string& runtimeID, ArenaMessage&& call, OptFuncs opts,
                         CallDone done);
  // NotifyResult the same way.
  using NotifyDone = std::function<void(Result<runtime_service::NotifyResponse>)>;
  virtual void NotifyResultAsync(const std::string& runtimeID,
                                 const runtime_service::NotifyRequest& req, OptFuncs opts,
                                 NotifyDone done);
  virtual Result<runtime_service::CheckpointResponse> Checkpoint(
      const std::string& runtimeID, const runtime_service::CheckpointRequest& req,
      OptFuncs opts = {}) = 0;
  // Runs action when no stream exists for the id, under the table's shared lock: the action
  // must not Connect or Close.
  virtual void ClearFrontendConnect(const std::string& runtimeID,
                                    const std::function<void()>& action) = 0;
  virtual void Close(const std::string& runtimeID) = 0;
  virtual Status Connect(const std::string& runtimeID, const std::string& instanceID,
                         const std::string& tenant, const Address& addr) = 0;
  virtual taskweave::common::grpcconn::ClientConn GetConnect(const std::string& runtimeID) = 0;
  virtual Result<runtime_service::GracefulExitResponse> GracefulExit(
      const std::string& runtimeID, const runtime_service::GracefulExitRequest& req) = 0;
  virtual Result<runtime_service::NotifyResponse> NotifyResult(
      const std::string& runtimeID, const runtime_service::NotifyRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<runtime_service::RecoverResponse> Recover(
      const std::string& runtimeID, const runtime_service::RecoverRequest& req,
      OptFuncs opts = {}) = 0;
  virtual void RegisterDriverDisconnection(DriverDisconnectionCallback cb) = 0;
  virtual void RegisterExitCallback(ExitCallback cb) = 0;
  virtual void RegisterRecoverCallback(RecoverCallback cb) = 0;
  virtual Result<runtime_service::ShutdownResponse> Shutdown(
      const std::string& runtimeID, const runtime_service::ShutdownRequest& req) = 0;
  virtual Result<runtime_service::SignalResponse> Signal(const std::string& runtimeID,
                                                         const runtime_service::SignalRequest& req,
                                                         OptFuncs opts = {}) = 0;
};

struct StreamSettings {
  // Capacity of a stream's send queue.
  std::size_t sendQueueSize = 300;
  // First answer wait of a heartbeat, and the step it grows by after each time-out.
  std::chrono::milliseconds heartbeatWait{5000};
  // Consecutive failed heartbeats that mean the peer is lost.
  int heartbeatThreshold = 3;
  // Dial limit of Connect.
  std::chrono::milliseconds dialTimeout{30000};
};

class RuntimeStreamRPC final : public RuntimeRPC {
 public:
  explicit RuntimeStreamRPC(common::BusContext& ctx = common::BusContext::Process(),
                            StreamSettings settings = {});
  // Stops (below).
  ~RuntimeStreamRPC() override;
  // Refuses new streams (Connect fails), closes every stream and waits until their calls have
  // ended. Idempotent. The owner stops this before the executor its streams release on, and
  // destroys it after the tasks that use it have ended.
  void Stop();
  RuntimeStreamRPC(const RuntimeStreamRPC&) = delete;
  RuntimeStreamRPC& operator=(const RuntimeStreamRPC&) = delete;

  Result<runtime_service::CallResponse> Call(const std::string& runtimeID,
                                             const runtime_service::CallRequest& req,
                                             OptFuncs opts = {}) override;
  Result<runtime_service::CallResponse> Call(const std::string& runtimeID,
                                             runtime_service::CallRequest&& req,
                                             OptFuncs opts = {}) override;
  void CallAsync(const std::string& runtimeID, runtime_service::CallRequest&& req, OptFuncs opts,
                 CallDone done) override;
  void CallAsync(const std::string& runtimeID, ArenaMessage&& call, OptFuncs opts,
                 CallDone done) override;
  void NotifyResultAsync(const std::string& runtimeID, const runtime_service::NotifyRequest& req,
                         OptFuncs opts, NotifyDone done) override;
  // The same, taking the request over (moved into the message sent).
  void NotifyResultAsync(const std::string& runtimeID, runtime_service::NotifyRequest&& req,
                         OptFuncs opts, NotifyDone done);
  // The same for a notification built in an arena message (its notifyReq), sent as it is.
  void NotifyResultAsync(const std::string& runtimeID, ArenaMessage&& notify, OptFuncs opts,
                         NotifyDone done);
  Result<runtime_service::CheckpointResponse> Checkpoint(
      const std::string& runtimeID, const runtime_service::CheckpointRequest& req,
      OptFuncs opts = {}) override;
  void ClearFrontendConnect(const std::string& runtimeID,
                            const std::function<void()>& action) override;
  void Close(const std::string& runtimeID) override;
  // Queues a last message on the stream of the runtime id and closes the stream once it is
  // written (or the stream ended, or `wait` passed). Nothing happens without a stream.
  void SendAndClose(const std::string& runtimeID, StreamingMessage last,
                    std::chrono::nanoseconds wait);
  Status Connect(const std::string& runtimeID, const std::string& instanceID,
                 const std::string& tenant, const Address& addr) override;
  taskweave::common::grpcconn::ClientConn GetConnect(const std::string& runtimeID) override;
  Result<runtime_service::GracefulExitResponse> GracefulExit(
      const std::string& runtimeID, const runtime_service::GracefulExitRequest& req) override;
  Result<runtime_service::NotifyResponse> NotifyResult(const std::string& runtimeID,
                                                       const runtime_service::NotifyRequest& req,
                                                       OptFuncs opts = {}) override;
  Result<runtime_service::RecoverResponse> Recover(const std::string& runtimeID,
                                                   const runtime_service::RecoverRequest& req,
                                                   OptFuncs opts = {}) override;
  void RegisterDriverDisconnection(DriverDisconnectionCallback cb) override;
  void RegisterExitCallback(ExitCallback cb) override;
  void RegisterRecoverCallback(RecoverCallback cb) override;
  Result<runtime_service::ShutdownResponse> Shutdown(
      const std::string& runtimeID, const runtime_service::ShutdownRequest& req) override;
  Result<runtime_service::SignalResponse> Signal(const std::string& runtimeID,
                                                 const runtime_service::SignalRequest& req,
                                                 OptFuncs opts = {}) override;

  // The two hooks of the instance manager (busStreamAdaptor and unfinishedReqHandler).
  void SetStreamAdaptor(StreamAdaptor adaptor);
  void SetAsyncStreamAdaptor(AsyncStreamAdaptor adaptor);
  void SetUnfinishedReqHandler(std::shared_ptr<UnfinishedReqHandler> handler);

  // Streams in the table (for tests).
  std::size_t Streams() const;
  // Requests of the runtime id that wait for an answer, late ones included (for tests).
  std::size_t PendingRequests(const std::string& runtimeID) const;

  class streamClient;  // one stream; defined in the .cc file
  class Outgoing;      // a message on its way to a stream's write; defined in the .cc file

 private:
  friend class streamClient;

  std::shared_ptr<streamClient> Find(const std::string& runtimeID) const;
  Result<StreamingMessage> Request(const std::string& runtimeID, StreamingMessage msg,
                                   std::chrono::nanoseconds wait);
  // Call over a message that already carries the request.
  Result<runtime_service::CallResponse> SendCall(const std::string& runtimeID, StreamingMessage msg,
                                                 OptFuncs opts);
  void closeClient(const std::string& runtimeID);
  void closeDriver(const std::string& instanceID);
  // Removes the stream of the runtime id from the table when it is still `client`.
  void dropEnded(const std::string& runtimeID, const streamClient* client);
  void processHeartbeatLost(const std::string& instanceID, const std::string& runtimeID);

  std::shared_ptr<StreamAdaptor> adaptor() const;
  std::shared_ptr<AsyncStreamAdaptor> asyncAdaptor() const;
  // Sends msg and hands its answer (or the error, or "recv timeout" after `wait`) to `done`.
  void RequestAsync(const std::string& runtimeID, Outgoing msg, std::chrono::nanoseconds wait,
                    std::function<void(Result<StreamingMessage>)> done);
  std::shared_ptr<UnfinishedReqHandler> unfinished() const;
  // CallAsync with its options read; `mayAwait`: a runtime being connected takes the call once
  // its stream is there.
  void callAsync(const std::string& runtimeID, Outgoing call, option o, CallDone done,
                 bool mayAwait);
  // NotifyResultAsync over a message that carries the notification.
  void notifyResultAsync(const std::string& runtimeID, Outgoing msg, const option& o,
                         NotifyDone done);

  common::BusContext& ctx_;
  const StreamSettings settings_;

  mutable std::shared_mutex mutex_;  // the table
  std::unordered_map<std::string, std::shared_ptr<streamClient>> clients_;
  bool stopped_ = false;  // under mutex_
  std::mutex connectMu_;  // Connect calls in progress, by runtime id
  std::unordered_map<std::string, taskweave::common::concurrency::OneShot<Status>> connecting_;
  // Calls that came for a runtime while its Connect was in progress, by runtime id (under
  // connectMu_); they go on once the Connect has ended, on its thread.
  std::unordered_map<std::string, std::vector<std::function<void()>>> awaitingConnect_;

  // Callbacks and hooks: read on every request without a lock.
  std::atomic<std::shared_ptr<RecoverCallback>> recoverCallback_;
  std::atomic<std::shared_ptr<ExitCallback>> exitCallback_;
  std::atomic<std::shared_ptr<DriverDisconnectionCallback>> driverDisconnection_;
  std::atomic<std::shared_ptr<StreamAdaptor>> adaptor_;
  std::atomic<std::shared_ptr<AsyncStreamAdaptor>> asyncAdaptor_;
  std::atomic<std::shared_ptr<UnfinishedReqHandler>> unfinished_;

  // Streams whose calls have not ended yet (closed ones included), to wait for at destruction.
  struct Live;
  std::shared_ptr<Live> live_;
};

// The process's stream client, made empty on first use.
RuntimeStreamRPC& GetRuntimeStreamRPC();

}  // namespace taskweave::functionbus::bus::grpc::client
