#include "pkg/frontend-invoke/grpc/stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::frontend_invoke::grpc {

namespace concurrency = common::concurrency;
namespace gofmt = common::gofmt;
using common::logger::GetLogger;

namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One caller's wait for the send result and the answer of its message. Both slots take one
// value each; offering never blocks, a value for a full or closed slot is dropped.
struct ResponseChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> sendResult;
  std::optional<StreamingMessage> response;
  bool closed = false;

  void OfferSend(Status st) {
    {
      std::lock_guard lock(mu);
      if (closed || sendResult) return;
      sendResult.emplace(std::move(st));
    }
    cv.notify_all();
  }
  void OfferResponse(StreamingMessage&& msg) {
    {
      std::lock_guard lock(mu);
      if (closed || response) return;
      response.emplace(std::move(msg));
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  Status WaitSend(const Deadline& deadline = {}) {
    std::unique_lock lock(mu);
    auto ready = [&] { return closed || sendResult.has_value(); };
    if (!deadline) {
      cv.wait(lock, ready);
    } else if (!cv.wait_until(lock, *deadline, ready)) {
      return Fail(std::string(kNoAnswerInTime));
    }
    if (!sendResult) return Fail(std::string(kResponseChannelClosed));
    return *sendResult;
  }
  // False when the channel closed or the deadline passed first.
  bool WaitResponse(StreamingMessage* out, const Deadline& deadline = {}) {
    std::unique_lock lock(mu);
    auto ready = [&] { return closed || response.has_value(); };
    if (!deadline) {
      cv.wait(lock, ready);
    } else if (!cv.wait_until(lock, *deadline, ready)) {
      return false;
    }
    if (!response) return false;
    *out = std::move(*response);
    return true;
  }
};

}  // namespace

// ---- notification futures ----

struct NotifyFutures::Future {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<NotifyRequest> notify;
  std::string messageID;
};

struct NotifyFutures::Impl {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Future>> futures;
};

NotifyFutures::NotifyFutures() : impl_(std::make_unique<Impl>()) {
  impl_->futures.reserve(kMapCapacity);
}
NotifyFutures::~NotifyFutures() = default;

std::shared_ptr<NotifyFutures::Future> NotifyFutures::Create(const std::string& requestID) {
  auto f = std::make_shared<Future>();
  std::unique_lock lock(impl_->mu);
  impl_->futures.insert_or_assign(requestID, f);
  return f;
}

void NotifyFutures::Delete(const std::string& requestID, const std::shared_ptr<Future>& future) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->futures.find(requestID);
  if (it != impl_->futures.end() && it->second == future) impl_->futures.erase(it);
}

bool NotifyFutures::Deliver(const NotifyRequest& notify, const std::string& messageID) {
  std::shared_ptr<Future> f;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->futures.find(notify.requestid());
    if (it == impl_->futures.end()) return false;
    f = it->second;
  }
  {
    std::lock_guard lock(f->mu);
    if (f->notify) return true;  // one value only; a second is dropped
    f->notify.emplace(notify);
    f->messageID = messageID;
  }
  f->cv.notify_all();
  return true;
}

Status NotifyFutures::Wait(Future& f, std::chrono::milliseconds timeout, NotifyRequest* out) {
  std::unique_lock lock(f.mu);
  if (!f.cv.wait_for(lock, timeout, [&] { return f.notify.has_value(); })) {
    return Fail(std::string(kNotifyChannelClosed));
  }
  if (out != nullptr) *out = std::move(*f.notify);
  return Ok();
}

std::size_t NotifyFutures::Size() const {
  std::shared_lock lock(impl_->mu);
  return impl_->futures.size();
}

// ---- checks and ids ----

Status InvokeResponseCheck(const StreamingMessage& response) {
  if (response.body_case() == StreamingMessage::kInvokeRsp) {
    const auto& rsp = response.invokersp();
    if (rsp.code() == 0) return Ok();
    return Fail(gofmt::Sprintf("msg %s returned with error: %d %s", response.messageid(),
                               static_cast<int>(rsp.code()), rsp.message()));
  }
  return Fail(gofmt::Sprintf("unexpected response message type %+v for message: %s", response,
                             response.messageid()));
}

std::string NewMessageID() { return "frontend-" + common::utils::UniqueID(); }

// ---- one stream ----

struct GrpcStream::Impl {
  std::shared_ptr<StreamConn> conn;
  std::shared_ptr<NotifyFutures> futures;
  std::shared_ptr<concurrency::ElasticExecutor> executor;
  StreamOptions options;
  concurrency::BlockingQueue<StreamingMessage> requests{kRequestQueueSize};

  std::shared_mutex channelMutex;
  std::unordered_map<std::string, std::shared_ptr<ResponseChannel>> channels;
  bool channelsClosed = false;

  concurrency::StopSignal stopCh;
  std::atomic<bool> closedByOwner{false};
  std::mutex reconnectionMu;
  std::function<void()> reconnection;
  std::jthread sendTask;
  std::mutex joinMu;

  std::shared_ptr<ResponseChannel> AddChannel(const std::string& id) {
    auto ch = std::make_shared<ResponseChannel>();
    std::unique_lock lock(channelMutex);
    if (channelsClosed) return nullptr;
    channels.insert_or_assign(id, ch);
    return ch;
  }
  void RemoveChannel(const std::string& id, const std::shared_ptr<ResponseChannel>& ch) {
    std::unique_lock lock(channelMutex);
    auto it = channels.find(id);
    if (it != channels.end() && it->second == ch) channels.erase(it);
  }
  std::shared_ptr<ResponseChannel> FindChannel(const std::string& id) {
    std::shared_lock lock(channelMutex);
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }

  // Ends the send task and fails every pending wait of this stream.
  void StopStream() {
    stopCh.Stop();
    requests.Close();
    std::unordered_map<std::string, std::shared_ptr<ResponseChannel>> pending;
    {
      std::unique_lock lock(channelMutex);
      channelsClosed = true;
      pending.swap(channels);
    }
    for (auto& [id, ch] : pending) ch->Close();
  }

  void SendLoop() {
    while (auto msg = requests.Pop()) {
      if (stopCh.Stopped()) continue;  // its waiter has been failed already
      SendMessage(*msg);
    }
  }

  void SendMessage(const StreamingMessage& msg) {
    Status last = Ok();
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
      last = conn->Send(msg);
      if (last) break;
      GetLogger().Errorf("request %s sending error: %s", msg.messageid(), last.error().Text());
    }
    if (auto ch = FindChannel(msg.messageid())) ch->OfferSend(std::move(last));
  }

  void Queue(StreamingMessage msg) { (void)requests.Push(std::move(msg)); }

  void Handle(StreamingMessage& msg) {
    switch (msg.body_case()) {
      case StreamingMessage::kHeartbeatReq: {
        StreamingMessage rsp;
        rsp.set_messageid(msg.messageid());
        rsp.mutable_heartbeatrsp();
        Queue(std::move(rsp));
        return;
      }
      case StreamingMessage::kNotifyReq: {
        if (!futures->Deliver(msg.notifyreq(), msg.messageid())) {
          GetLogger().Warnf("failed to find future for notify request %+v: %s", msg.notifyreq(),
                            "no future found");
          return;
        }
        StreamingMessage rsp;
        rsp.set_messageid(msg.messageid());
        rsp.mutable_notifyrsp();
        Queue(std::move(rsp));
        return;
      }
      default: {
        auto ch = FindChannel(msg.messageid());
        if (!ch) {
          GetLogger().Warnf("failed to get response channel for request %#v: %s", msg,
                            "no channel was found");
          return;
        }
        ch->OfferResponse(std::move(msg));
        return;
      }
    }
  }
};

std::shared_ptr<GrpcStream> GrpcStream::Create(
    std::shared_ptr<StreamConn> conn, std::shared_ptr<NotifyFutures> futures,
    std::shared_ptr<concurrency::ElasticExecutor> executor, StreamOptions options) {
  std::shared_ptr<GrpcStream> s(new GrpcStream());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->conn = std::move(conn);
  impl->futures = std::move(futures);
  impl->executor = std::move(executor);
  impl->options = options;
  impl->channels.reserve(kMapCapacity);
  impl->sendTask = std::jthread([impl] { impl->SendLoop(); });
  return s;
}

GrpcStream::~GrpcStream() {
  if (!impl_) return;
  impl_->StopStream();
  Join();
}

void GrpcStream::Join() {
  std::lock_guard lock(impl_->joinMu);
  if (impl_->sendTask.joinable() && impl_->sendTask.get_id() != std::this_thread::get_id()) {
    impl_->sendTask.join();
  }
}

bool GrpcStream::Stopped() const { return impl_->stopCh.Stopped(); }

void GrpcStream::ReceiveLoop() {
  auto& log = GetLogger();
  log.Debugf("start to receive stream requests");
  while (true) {
    auto msg = std::make_shared<StreamingMessage>();
    Status st = impl_->conn->Recv(*msg);
    if (!st) {
      const bool byOwner = impl_->closedByOwner.load();
      if (st.error().Text() == kEOF) {
        log.Infof("EOF received, close the stream");
      } else if (!byOwner) {
        log.Errorf("unexpected error: %s", st.error().Text());
      }
      impl_->StopStream();
      // A stream that was replaced or closed on purpose asks for nothing more.
      if (byOwner) return;
      std::function<void()> reconnect;
      {
        std::lock_guard lock(impl_->reconnectionMu);
        reconnect = impl_->reconnection;
      }
      if (reconnect) reconnect();
      return;
    }
    auto self = shared_from_this();
    auto task = [self, msg] { self->impl_->Handle(*msg); };
    if (!impl_->executor || !impl_->executor->Submit(task)) task();
  }
}

Status GrpcStream::Close() {
  impl_->closedByOwner.store(true);
  impl_->StopStream();
  impl_->conn->Cancel();
  return Ok();
}

void GrpcStream::RegisterReconnectionFunc(std::function<void()> fn) {
  std::lock_guard lock(impl_->reconnectionMu);
  impl_->reconnection = std::move(fn);
}

Status GrpcStream::Send(StreamingMessage message) {
  const std::string id = message.messageid();
  auto ch = impl_->AddChannel(id);
  if (!ch) return Fail(std::string(kResponseChannelClosed));
  if (!impl_->requests.Push(std::move(message))) {
    impl_->RemoveChannel(id, ch);
    return Fail(std::string(kResponseChannelClosed));
  }
  Status st = ch->WaitSend();
  impl_->RemoveChannel(id, ch);
  return st;
}

Result<StreamingMessage> GrpcStream::SendAndWait(StreamingMessage message) {
  const std::string id = message.messageid();
  auto ch = impl_->AddChannel(id);
  if (!ch) return Fail(std::string(kResponseChannelClosed));
  auto done = [&] { impl_->RemoveChannel(id, ch); };
  if (!impl_->requests.Push(std::move(message))) {
    done();
    return Fail(std::string(kResponseChannelClosed));
  }
  if (Status st = ch->WaitSend(); !st) {
    done();
    return Fail(st.error());
  }
  StreamingMessage rsp;
  const bool got = ch->WaitResponse(&rsp);
  done();
  if (!got) return Fail(std::string(kResponseChannelClosed));
  return rsp;
}

Status GrpcStream::SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                                     const IfNotifyRequestNeeded& check, StreamingMessage* response,
                                     NotifyRequest* notify, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  Deadline deadline;
  if (limit != kNoWaitLimit) deadline = start + limit;
  const std::string rid(requestID);
  const std::string id = message.messageid();
  auto future = impl_->futures->Create(rid);
  auto ch = impl_->AddChannel(id);
  auto done = [&] {
    if (ch) impl_->RemoveChannel(id, ch);
    impl_->futures->Delete(rid, future);
  };
  if (!ch || !impl_->requests.Push(std::move(message))) {
    done();
    return Fail(std::string(kResponseChannelClosed));
  }
  if (Status st = ch->WaitSend(deadline); !st) {
    done();
    return st;
  }
  StreamingMessage rsp;
  if (!ch->WaitResponse(&rsp, deadline)) {
    done();
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return Fail(std::string(kNoAnswerInTime));
    return Fail(std::string(kResponseChannelClosed));
  }
  impl_->RemoveChannel(id, ch);
  ch = nullptr;
  Status checked = check ? check(rsp) : Ok();
  if (response != nullptr) *response = std::move(rsp);
  if (!checked) {
    done();
    return checked;
  }
  auto notifyWait = impl_->options.notifyTimeout;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    notifyWait = std::clamp(left, std::chrono::milliseconds(0), notifyWait);
  }
  Status st = NotifyFutures::Wait(*future, notifyWait, notify);
  done();
  return st;
}

// ---- the process endpoint ----

FrontendServer::FrontendServer(StreamOptions options)
    : options_(options), futures_(std::make_shared<NotifyFutures>()) {
  concurrency::ElasticExecutor::Options opts;
  opts.shards = 2;
  opts.keepAlive = std::chrono::milliseconds(10000);
  executor_ = std::make_shared<concurrency::ElasticExecutor>(opts);
}

FrontendServer::~FrontendServer() {
  (void)Close();
  executor_->Stop();
}

void FrontendServer::SetNotifyTimeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  options_.notifyTimeout = timeout;
}

std::shared_ptr<GrpcStream> FrontendServer::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void FrontendServer::ServeStream(std::shared_ptr<StreamConn> conn, std::string_view peer) {
  auto& log = GetLogger();
  log.Infof("received an stream from %#v", peer);
  StreamOptions options;
  std::function<void()> reconnection;
  {
    std::shared_lock lock(mu_);
    options = options_;
    reconnection = reconnection_;
  }
  auto stream = GrpcStream::Create(conn, futures_, executor_, options);
  stream->RegisterReconnectionFunc(std::move(reconnection));
  concurrency::StopSignal callStop;
  {
    std::unique_lock lock(mu_);
    if (current_) {
      if (auto st = current_->Close(); !st) {
        log.Errorf("failed to close the last connection to bus: %s", st.error().Text());
      }
      currentStop_.Stop();
    }
    current_ = stream;
    currentStop_ = callStop;
  }
  stream->ReceiveLoop();
  callStop.Wait();
  (void)stream->Close();
  stream->Join();
  log.Warnf("the stream was closed: %#v", peer);
}

Status FrontendServer::Close() {
  std::unique_lock lock(mu_);
  if (!current_) return Ok();
  (void)current_->Close();
  currentStop_.Stop();
  GetLogger().Warnf("the current stream to bus was closed");
  current_ = nullptr;
  return Ok();
}

void FrontendServer::RegisterReconnectionFunc(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  reconnection_ = std::move(fn);
}

Status FrontendServer::Send(StreamingMessage message) {
  auto s = Current();
  if (!s) return Fail(std::string(kNoBusConnected));
  return s->Send(std::move(message));
}

Result<StreamingMessage> FrontendServer::SendAndWait(StreamingMessage message) {
  auto s = Current();
  if (!s) return Fail(std::string(kNoBusConnected));
  return s->SendAndWait(std::move(message));
}

Status FrontendServer::SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                                         const IfNotifyRequestNeeded& check,
                                         StreamingMessage* response, NotifyRequest* notify,
                                         std::chrono::milliseconds limit) {
  auto s = Current();
  if (!s) return Fail(std::string(kNoBusConnected));
  return s->SendAndWaitNotify(std::move(message), requestID, check, response, notify, limit);
}

FrontendServer& GetFrontendServer() {
  static FrontendServer* server = new FrontendServer();
  return *server;
}

}  // namespace taskweave::frontend_invoke::grpc
