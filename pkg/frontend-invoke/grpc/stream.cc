#include "pkg/frontend-invoke/grpc/stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/timer_service.h"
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
  OnNotify onNotify;  // the asynchronous form; taken by the one delivery
  bool delivered = false;
};

// Every call adds and removes its entry: the table is split into shards by request id, so that
// concurrent calls rarely meet on one lock.
struct NotifyFutures::Impl {
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Future>> futures;
  };
  std::array<Shard, kShards> shards;

  Shard& Of(const std::string& requestID) {
    return shards[std::hash<std::string>{}(requestID) % kShards];
  }
};

NotifyFutures::NotifyFutures() : impl_(std::make_unique<Impl>()) {
  for (auto& shard : impl_->shards) shard.futures.reserve(kMapCapacity / Impl::kShards + 1);
}
NotifyFutures::~NotifyFutures() = default;

std::shared_ptr<NotifyFutures::Future> NotifyFutures::Create(const std::string& requestID) {
  return Create(requestID, nullptr);
}

std::shared_ptr<NotifyFutures::Future> NotifyFutures::Create(const std::string& requestID,
                                                             OnNotify onNotify) {
  auto f = std::make_shared<Future>();
  f->onNotify = std::move(onNotify);
  auto& shard = impl_->Of(requestID);
  std::unique_lock lock(shard.mu);
  shard.futures.insert_or_assign(requestID, f);
  return f;
}

void NotifyFutures::Delete(const std::string& requestID, const std::shared_ptr<Future>& future) {
  auto& shard = impl_->Of(requestID);
  std::unique_lock lock(shard.mu);
  auto it = shard.futures.find(requestID);
  if (it != shard.futures.end() && it->second == future) shard.futures.erase(it);
}

bool NotifyFutures::Deliver(NotifyRequest&& notify, const std::string& messageID) {
  std::shared_ptr<Future> f;
  {
    // The delivery takes the entry: one value only, a second finds none.
    auto& shard = impl_->Of(notify.requestid());
    std::unique_lock lock(shard.mu);
    auto it = shard.futures.find(notify.requestid());
    if (it == shard.futures.end()) return false;
    f = std::move(it->second);
    shard.futures.erase(it);
  }
  OnNotify onNotify;
  {
    std::lock_guard lock(f->mu);
    if (f->delivered) return true;
    f->delivered = true;
    if (f->onNotify) {
      onNotify = std::move(f->onNotify);
    } else {
      f->notify.emplace(std::move(notify));
      f->messageID = messageID;
    }
  }
  if (onNotify) {
    onNotify(std::move(notify));
    return true;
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
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) {
    std::shared_lock lock(shard.mu);
    n += shard.futures.size();
  }
  return n;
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

void Stream::SendAsync(StreamingMessage message, std::string_view requestID,
                       IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                       NotifyCompletion done) {
  StreamingMessage rsp;
  NotifyRequest notify;
  Status st = SendAndWaitNotify(std::move(message), requestID, check, &rsp, &notify, limit);
  const bool accepted = rsp.body_case() != StreamingMessage::BODY_NOT_SET;
  done(std::move(st), accepted ? &rsp : nullptr, &notify);
}

void Stream::SendAsync(ArenaMessage message, std::string_view requestID,
                       IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                       NotifyCompletion done) {
  SendAsync(StreamingMessage(message.Get()), requestID, std::move(check), limit, std::move(done));
}

// ---- one asynchronous call ----

namespace {

using Clock = std::chrono::steady_clock;

struct AsyncCall;

// The calls a stream has accepted whose notification has not come yet. When the stream ends,
// each of them waits at most until `endedBy` more.
struct AcceptedCalls {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<AsyncCall>> calls;  // by message id
  std::optional<Clock::time_point> endedBy;
};

// One SendAsync call, from its send to its end. The stream's table holds it until the
// acceptance, the notification future until the notification, the timer until the deadline;
// whichever ends the call first runs the completion, under `done`'s exchange.
struct AsyncCall {
  std::string requestID;
  IfNotifyRequestNeeded check;
  NotifyCompletion completion;
  std::shared_ptr<NotifyFutures> futures;
  std::shared_ptr<NotifyFutures::Future> future;
  concurrency::TimerService* timers = nullptr;
  std::string messageID;
  std::shared_ptr<AcceptedCalls> acceptedOn;  // the stream's table
  Clock::time_point deadline;  // of the acceptance, and of the whole call when bounded
  bool bounded = false;        // an explicit limit
  std::chrono::milliseconds notifyTimeout{0};

  std::mutex mu;  // everything below
  concurrency::Timer timer;
  bool accepted = false;
  Clock::time_point notifyDeadline;  // set at the acceptance
  std::optional<StreamingMessage> response;
  std::optional<NotifyRequest> notify;  // a notification that came before the acceptance
  std::atomic<bool> done{false};

  // (Re)arms the one timer of the call; under mu.
  void ArmLocked(const std::shared_ptr<AsyncCall>& self, Clock::time_point at) {
    std::weak_ptr<AsyncCall> weak = self;
    timer = timers->At(at, [weak] {
      if (auto c = weak.lock()) c->Expired(c);
    });
  }

  void Expired(const std::shared_ptr<AsyncCall>& self) {
    if (done.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mu);
    if (accepted && Clock::now() < notifyDeadline) {
      ArmLocked(self, notifyDeadline);
      return;
    }
    const std::string_view text = accepted ? kNotifyChannelClosed : kNoAnswerInTime;
    lock.unlock();
    Fail(text);
  }

  // The stream that accepted the call has ended: the notification is awaited until `by` at most.
  void StreamEnded(const std::shared_ptr<AsyncCall>& self, Clock::time_point by) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_acquire) || by >= notifyDeadline) return;
    notifyDeadline = by;
    // A timer that is firing now re-reads the deadline.
    if (timer.Stop()) ArmLocked(self, notifyDeadline);
  }

  // Ends the call once; later calls do nothing. Never called under mu. A call ended by its
  // notification (n set) has already left the futures' table: the delivery took it out.
  void Finish(Status st, StreamingMessage* rsp, NotifyRequest* n) {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    {
      std::lock_guard lock(acceptedOn->mu);
      acceptedOn->calls.erase(messageID);
    }
    concurrency::Timer t;
    {
      std::lock_guard lock(mu);
      t = timer;
    }
    t.Stop();
    if (n == nullptr) {
      futures->Delete(requestID, future);
      std::lock_guard lock(future->mu);
      future->onNotify = nullptr;  // it holds this call
    }
    NotifyCompletion fn = std::move(completion);
    fn(std::move(st), rsp, n);
  }
  void Fail(std::string_view text) {
    StreamingMessage* rsp = nullptr;
    {
      std::lock_guard lock(mu);
      if (response) rsp = &*response;
    }
    Finish(taskweave::Fail(std::string(text)), rsp, nullptr);
  }
};

}  // namespace

// ---- one stream ----

struct GrpcStream::Impl {
  // What the write queue carries: the message and who hears of a write failure.
  struct Outgoing {
    StreamingMessage msg;
    std::shared_ptr<ResponseChannel> channel;  // a synchronous sender
    std::shared_ptr<AsyncCall> call;           // an asynchronous call
    ArenaMessage arena;                        // when set, the message written instead of msg
    const StreamingMessage& Message() const { return arena ? arena.Get() : msg; }
  };

  std::shared_ptr<StreamConn> conn;
  std::shared_ptr<NotifyFutures> futures;
  std::shared_ptr<concurrency::ElasticExecutor> executor;
  StreamOptions options;
  concurrency::TimerService* timers = nullptr;

  // One write at a time, under the write slot. A sender that finds the stream idle (the slot free
  // and nothing queued) takes the slot and writes its own message; any other sender only queues.
  // The writer waits for the slot, takes it with the whole queue and writes it in order.
  // StopStream closes the queue and takes what is still in it; the writer fails what is left of
  // the batch it holds and ends once no write is under way.
  std::mutex writeMu;
  std::condition_variable writeCv;
  std::vector<Outgoing> pendingWrites;  // under writeMu
  bool writing = false;                 // under writeMu: the slot is taken
  bool writesClosed = false;            // under writeMu
  bool writerWaiting = false;           // under writeMu
  std::mutex joinMu;
  std::jthread writer;

  std::shared_mutex channelMutex;
  std::unordered_map<std::string, std::shared_ptr<ResponseChannel>> channels;
  // Keyed by a view of the call's own message id (the value keeps it alive).
  std::unordered_map<std::string_view, std::shared_ptr<AsyncCall>> calls;
  bool channelsClosed = false;
  std::shared_ptr<AcceptedCalls> accepted = std::make_shared<AcceptedCalls>();

  concurrency::StopSignal stopCh;
  std::atomic<bool> closedByOwner{false};
  std::mutex reconnectionMu;
  std::function<void()> reconnection;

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
  bool AddCall(const std::shared_ptr<AsyncCall>& call) {
    std::unique_lock lock(channelMutex);
    if (channelsClosed) return false;
    // A replaced entry's key views the replaced call's id: the new entry brings its own.
    if (auto it = calls.find(call->messageID); it != calls.end()) calls.erase(it);
    calls.emplace(call->messageID, call);
    return true;
  }
  std::shared_ptr<AsyncCall> TakeCall(const std::string& id) {
    std::unique_lock lock(channelMutex);
    auto it = calls.find(id);
    if (it == calls.end()) return nullptr;
    auto call = std::move(it->second);
    calls.erase(it);
    return call;
  }
  void RemoveCall(const std::string& id, const std::shared_ptr<AsyncCall>& call) {
    std::unique_lock lock(channelMutex);
    auto it = calls.find(id);
    if (it != calls.end() && it->second == call) calls.erase(it);
  }

  // Refuses later writes, fails every wait of this stream that is not past its acceptance and
  // bounds the notification waits of the calls it accepted.
  void StopStream() {
    stopCh.Stop();
    std::vector<std::shared_ptr<AsyncCall>> orphans;
    const Clock::time_point by = Clock::now() + options.notifyAfterStreamEnd;
    {
      std::lock_guard lock(accepted->mu);
      if (!accepted->endedBy) {
        accepted->endedBy = by;
        orphans.reserve(accepted->calls.size());
        for (auto& [id, weak] : accepted->calls) {
          if (auto c = weak.lock()) orphans.push_back(std::move(c));
        }
        accepted->calls.clear();
      }
    }
    for (auto& c : orphans) c->StreamEnded(c, by);
    std::vector<Outgoing> dropped;
    {
      std::lock_guard lock(writeMu);
      writesClosed = true;
      dropped.swap(pendingWrites);
    }
    writeCv.notify_one();
    std::unordered_map<std::string, std::shared_ptr<ResponseChannel>> pending;
    std::unordered_map<std::string_view, std::shared_ptr<AsyncCall>> waiting;
    {
      std::unique_lock lock(channelMutex);
      channelsClosed = true;
      pending.swap(channels);
      waiting.swap(calls);
    }
    for (auto& o : dropped) Dropped(o);
    for (auto& [id, ch] : pending) ch->Close();
    for (auto& [id, call] : waiting) call->Fail(kResponseChannelClosed);
  }

  // Writes the message inline when the stream is idle, else queues it for the writer. False,
  // with the message untouched, once the stream has stopped.
  bool Push(Outgoing&& o) {
    std::unique_lock lock(writeMu);
    if (writesClosed) return false;
    // A stop raised but not yet closed: the writer drops what is queued.
    if (writing || !pendingWrites.empty() || stopCh.Stopped()) {
      pendingWrites.push_back(std::move(o));
      const bool wake = !writing && std::exchange(writerWaiting, false);
      lock.unlock();
      if (wake) writeCv.notify_one();
      return true;
    }
    writing = true;
    lock.unlock();
    Write(o);
    lock.lock();
    writing = false;
    // What was queued meanwhile, or the stream's end, is the writer's.
    const bool wake =
        (writesClosed || !pendingWrites.empty()) && std::exchange(writerWaiting, false);
    lock.unlock();
    if (wake) writeCv.notify_one();
    return true;
  }

  // A message that will not be written: its waiter hears that the stream has ended.
  static void Dropped(Outgoing& o) {
    if (o.channel) o.channel->Close();
    if (o.call) o.call->Fail(kResponseChannelClosed);
  }

  // The writer's thread, from Create until the stream stops and no write is under way.
  void WriteLoop() {
    std::vector<Outgoing> batch;
    std::unique_lock lock(writeMu);
    for (;;) {
      while (writing || (!writesClosed && pendingWrites.empty())) {
        writerWaiting = true;
        writeCv.wait(lock);
      }
      writerWaiting = false;
      if (writesClosed) return;
      writing = true;
      batch.swap(pendingWrites);
      lock.unlock();
      std::size_t i = 0;
      // A write under way finishes; the rest of the batch is dropped when the stream stops.
      for (; i < batch.size() && !stopCh.Stopped(); ++i) Write(batch[i]);
      for (; i < batch.size(); ++i) Dropped(batch[i]);
      batch.clear();
      lock.lock();
      writing = false;
    }
  }

  // Writes one message (four attempts) on the thread that holds the write slot.
  void Write(Outgoing& o) {
    Status last = Ok();
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
      last = conn->Send(o.Message());
      if (last) break;
      GetLogger().Errorf("request %s sending error: %s", o.Message().messageid(),
                         last.error().Text());
    }
    if (o.channel) o.channel->OfferSend(std::move(last));
    if (o.call && !last) {
      RemoveCall(o.Message().messageid(), o.call);
      o.call->Finish(std::move(last), nullptr, nullptr);
    }
  }

  // Queues a message that nobody waits for.
  void Queue(StreamingMessage msg) { (void)Push(Outgoing{std::move(msg), nullptr, nullptr, {}}); }

  // SendAsync of a message on its way to the write.
  void StartAsync(Outgoing out, std::string_view requestID, IfNotifyRequestNeeded check,
                  std::chrono::milliseconds limit, NotifyCompletion done);

  // The acceptance of an asynchronous call.
  static void Accept(const std::shared_ptr<AsyncCall>& call, StreamingMessage&& msg) {
    // The caller's check runs before the call's lock is taken.
    Status checked = call->check ? call->check(msg) : Ok();
    std::unique_lock lock(call->mu);
    call->response.emplace(std::move(msg));
    if (!checked) {
      lock.unlock();
      call->Finish(std::move(checked), &*call->response, nullptr);
      return;
    }
    call->accepted = true;
    call->notifyDeadline = Clock::now() + call->notifyTimeout;
    if (call->bounded) call->notifyDeadline = std::min(call->notifyDeadline, call->deadline);
    {
      // A stream that has ended already (closed from another thread meanwhile) bounds the
      // wait at once.
      std::lock_guard table(call->acceptedOn->mu);
      if (call->acceptedOn->endedBy) {
        call->notifyDeadline = std::min(call->notifyDeadline, *call->acceptedOn->endedBy);
      } else {
        call->acceptedOn->calls.emplace(call->messageID, call);
      }
    }
    if (call->notify) {
      lock.unlock();
      call->Finish(Ok(), &*call->response, &*call->notify);
      return;
    }
    // A notification due before the running timer: the timer moves (a later one re-arms itself).
    if (call->notifyDeadline < call->deadline && call->timer.Stop())
      call->ArmLocked(call, call->notifyDeadline);
  }

  // The notification of an asynchronous call (on the thread that delivers it).
  static void Notified(const std::shared_ptr<AsyncCall>& call, NotifyRequest&& n) {
    std::unique_lock lock(call->mu);
    if (!call->accepted) {
      call->notify.emplace(std::move(n));  // the acceptance ends the call
      return;
    }
    lock.unlock();
    call->Finish(Ok(), &*call->response, &n);
  }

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
        // The notification moves into its call; it is left whole when no call waits for it.
        if (!futures->Deliver(std::move(*msg.mutable_notifyreq()), msg.messageid())) {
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
        if (auto call = TakeCall(msg.messageid())) {
          Accept(call, std::move(msg));
          return;
        }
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
  impl->timers = options.timers != nullptr ? options.timers : &concurrency::TimerService::Default();
  impl->channels.reserve(kMapCapacity);
  impl->calls.reserve(kMapCapacity);
  impl->writer = std::jthread([impl] { impl->WriteLoop(); });
  return s;
}

GrpcStream::~GrpcStream() {
  if (!impl_) return;
  impl_->StopStream();
  Join();
}

void GrpcStream::Join() {
  std::lock_guard lock(impl_->joinMu);
  if (impl_->writer.joinable()) impl_->writer.join();
}

bool GrpcStream::Stopped() const { return impl_->stopCh.Stopped(); }

void GrpcStream::ReceiveLoop() {
  auto& log = GetLogger();
  log.Debugf("start to receive stream requests");
  StreamingMessage msg;
  while (true) {
    msg.Clear();
    Status st = impl_->conn->Recv(msg);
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
    // Nothing on this path blocks: the message is handled on the reader itself.
    impl_->Handle(msg);
  }
}

void GrpcStream::RaiseStop() {
  impl_->closedByOwner.store(true);
  impl_->stopCh.Stop();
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
  if (!impl_->Push(Impl::Outgoing{std::move(message), ch, nullptr, {}})) {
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
  if (!impl_->Push(Impl::Outgoing{std::move(message), ch, nullptr, {}})) {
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

void GrpcStream::SendAsync(StreamingMessage message, std::string_view requestID,
                           IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                           NotifyCompletion done) {
  impl_->StartAsync(Impl::Outgoing{std::move(message), nullptr, nullptr, {}}, requestID,
                    std::move(check), limit, std::move(done));
}

void GrpcStream::SendAsync(ArenaMessage message, std::string_view requestID,
                           IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                           NotifyCompletion done) {
  impl_->StartAsync(Impl::Outgoing{{}, nullptr, nullptr, std::move(message)}, requestID,
                    std::move(check), limit, std::move(done));
}

void GrpcStream::Impl::StartAsync(Outgoing out, std::string_view requestID,
                                  IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                                  NotifyCompletion done) {
  auto call = std::make_shared<AsyncCall>();
  call->requestID = std::string(requestID);
  call->check = std::move(check);
  call->completion = std::move(done);
  call->futures = futures;
  call->timers = timers;
  call->acceptedOn = accepted;
  call->messageID = out.Message().messageid();
  call->notifyTimeout = options.notifyTimeout;
  const auto now = Clock::now();
  call->bounded = limit != kNoWaitLimit;
  // Unbounded, the acceptance too waits at most the notification limit.
  call->deadline = now + (call->bounded ? limit : call->notifyTimeout);
  // The future holds the call until the notification or the end (which drops the hook).
  call->future = futures->Create(call->requestID,
                                 [call](NotifyRequest&& n) { Impl::Notified(call, std::move(n)); });
  if (!AddCall(call)) {
    call->Fail(kResponseChannelClosed);
    return;
  }
  {
    std::lock_guard lock(call->mu);
    call->ArmLocked(call, call->deadline);
  }
  out.call = call;
  if (!Push(std::move(out))) {
    RemoveCall(call->messageID, call);
    call->Fail(kResponseChannelClosed);
  }
}

Status GrpcStream::SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                                     const IfNotifyRequestNeeded& check, StreamingMessage* response,
                                     NotifyRequest* notify, std::chrono::milliseconds limit) {
  struct Outcome {
    Status st = Ok();
    std::optional<StreamingMessage> rsp;
    std::optional<NotifyRequest> notify;
  };
  concurrency::OneShot<std::shared_ptr<Outcome>> result;
  SendAsync(std::move(message), requestID, check, limit,
            [result](Status st, StreamingMessage* rsp, NotifyRequest* n) {
              auto o = std::make_shared<Outcome>();
              o->st = std::move(st);
              if (rsp != nullptr) o->rsp.emplace(std::move(*rsp));
              if (n != nullptr) o->notify.emplace(std::move(*n));
              result.Set(std::move(o));
            });
  std::shared_ptr<Outcome> o = result.Wait();
  if (response != nullptr && o->rsp) *response = std::move(*o->rsp);
  if (notify != nullptr && o->notify) *notify = std::move(*o->notify);
  return o->st;
}

// ---- the process endpoint ----

// Received messages are handled on the reader itself: the streams need no executor.
FrontendServer::FrontendServer(StreamOptions options)
    : options_(options), futures_(std::make_shared<NotifyFutures>()) {}

FrontendServer::~FrontendServer() { (void)Close(); }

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
  std::shared_ptr<GrpcStream> replaced;
  concurrency::StopSignal replacedStop;
  {
    std::unique_lock lock(mu_);
    replaced = std::exchange(current_, stream);
    replacedStop = std::exchange(currentStop_, callStop);
    if (replaced) replaced->RaiseStop();
  }
  // The replaced stream's calls end outside the lock: their completions may use this server.
  if (replaced) {
    if (auto st = replaced->Close(); !st) {
      log.Errorf("failed to close the last connection to bus: %s", st.error().Text());
    }
    replacedStop.Stop();
    replaced.reset();
  }
  stream->ReceiveLoop();
  callStop.Wait();
  (void)stream->Close();
  stream->Join();
  log.Warnf("the stream was closed: %#v", peer);
}

Status FrontendServer::Close() {
  std::shared_ptr<GrpcStream> closed;
  concurrency::StopSignal closedStop;
  {
    std::unique_lock lock(mu_);
    if (!current_) return Ok();
    closed = std::exchange(current_, nullptr);
    closedStop = currentStop_;
    closed->RaiseStop();
  }
  // The closed stream's calls end outside the lock: their completions may use this server.
  (void)closed->Close();
  closedStop.Stop();
  GetLogger().Warnf("the current stream to bus was closed");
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

namespace {

// A plain or an arena message sent on the current stream, or failed at once without one.
template <class Message>
void SendOnStream(const std::shared_ptr<GrpcStream>& s, Message message, std::string_view requestID,
                  IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                  NotifyCompletion done) {
  if (!s) {
    done(Fail(std::string(kNoBusConnected)), nullptr, nullptr);
    return;
  }
  s->SendAsync(std::move(message), requestID, std::move(check), limit, std::move(done));
}

}  // namespace

void FrontendServer::SendAsync(StreamingMessage message, std::string_view requestID,
                               IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                               NotifyCompletion done) {
  SendOnStream(Current(), std::move(message), requestID, std::move(check), limit, std::move(done));
}

void FrontendServer::SendAsync(ArenaMessage message, std::string_view requestID,
                               IfNotifyRequestNeeded check, std::chrono::milliseconds limit,
                               NotifyCompletion done) {
  SendOnStream(Current(), std::move(message), requestID, std::move(check), limit, std::move(done));
}

FrontendServer& GetFrontendServer() {
  static FrontendServer* server = new FrontendServer();
  return *server;
}

void SendAndWaitAsync(Stream& stream, StreamingMessage message, ResponseCompletion done) {
  // An asynchronous call that ends at its answer: the check refuses every answer, so no
  // notification is awaited. The message id stands for the request id (nothing notifies it).
  const std::string id = message.messageid();
  stream.SendAsync(
      std::move(message), id,
      [](const StreamingMessage&) -> Status { return Fail(std::string("answered")); }, kNoWaitLimit,
      [done = std::move(done)](Status st, StreamingMessage* response, NotifyRequest*) {
        if (response != nullptr) return done(std::move(*response));
        if (st) st = Fail(std::string(kResponseChannelClosed));  // not reached: no answer fails
        done(Fail(std::move(st.error())));
      });
}

}  // namespace taskweave::frontend_invoke::grpc
