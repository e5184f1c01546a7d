#include "pkg/common/etcd3/watch.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/client_impl.h"
#include "pkg/common/etcd3/convert.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::etcd3 {

namespace pb = etcdserverpb;
namespace logger = common::logger;
namespace cc = common::concurrency;

struct EtcdWatchChan::State {
  State() : incoming(kWatchQueueSize), result(kWatchQueueSize) {}

  cc::BlockingQueue<Event> incoming;
  cc::BlockingQueue<Event> result;
  EtcdClient watcher;
  std::string key;
  int64_t initialRev = 0;  // written and read by the watching task only
  bool recursive = false;
  Context ctx = Context::Background();

  // What the run task waits for: an error, the end of the watching task, the end of the
  // forwarding task, or the context ending.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> err;  // the error queue of capacity 1
  bool watchClosed = false;
  bool forwarderDone = false;

  // Closes the incoming queue when ctx ends. Declared last, so that it is deregistered (and
  // a callback running on another thread is waited for) before the members it touches go.
  std::optional<std::stop_callback<std::function<void()>>> closeOnDone;

  void SendEvent(Event ev);
  void SendError(Error e);
  void CloseWatch();
  void StartWatching();
  void ProcessEvent();
  void Run();
};

namespace {

auto ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
[[maybe_unused]] const auto kInitStart = ProcessStart();

// Pushes ev onto q, waiting for room, unless ctx ends first. The queue takes its argument by
// value even when it times out, so each attempt hands it a copy; a full queue is waited on in
// short slices so that the end of the context is noticed.
bool PushOrDone(const cc::BlockingQueue<Event>& q, Event ev, const Context& ctx) {
  while (!ctx.Done()) {
    auto r = q.PushUntil(ev, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (r == cc::PushResult::kOk) return true;
    if (r == cc::PushResult::kClosed) return false;
  }
  return false;
}

}  // namespace

std::string SyncedTimeText() {
  auto now = std::chrono::system_clock::now();
  double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ProcessStart()).count();
  std::string out = gofmt::FormatTime(now, "2006-01-02 15:04:05.999999999 -0700 MST", false);
  gofmt::Appendf(out, " m=+%.9f", mono);
  return out;
}

void EtcdWatchChan::State::SendEvent(Event ev) {
  if (incoming.Size() >= kWatchQueueSize) {
    logger::GetLogger().Warnf(
        "Fast watcher, slow processing. Number of buffered events: %d.Probably caused by slow "
        "decoding, user not receiving fast, or other processing logic",
        static_cast<int>(kWatchQueueSize));
  }
  // The incoming queue is closed when the context ends: the event is then dropped.
  incoming.Push(std::move(ev));
}

void EtcdWatchChan::State::SendError(Error e) {
  {
    std::lock_guard lock(mu);
    if (err) return;  // the queue holds one error; the run task only takes one
    err = std::move(e);
  }
  cv.notify_all();
}

void EtcdWatchChan::State::CloseWatch() {
  {
    std::lock_guard lock(mu);
    watchClosed = true;
  }
  cv.notify_all();
}

void EtcdWatchChan::State::StartWatching() {
  auto& log = logger::GetLogger();
  auto* impl = watcher.impl();
  if (initialRev == 0) {
    auto call = CreateEtcdCtxInfo(ctx);
    auto resp =
        recursive ? watcher.GetResponse(call, key, {WithPrefix()}) : watcher.GetResponse(call, key);
    if (!resp) {
      log.Errorf("failed to get value from etcd, key: %s, err: %s", key, resp.error().Text());
      log.Errorf("failed to sync with latest state, error: %s", resp.error().Text());
      SendError(resp.error());
      CloseWatch();
      return;
    }
    initialRev = resp->header.revision;
    for (auto& kv : resp->kvs) {
      Event ev;
      ev.Type = Event::PUT;
      ev.Key = std::move(kv.key);
      ev.Value = std::move(kv.value);
      ev.Rev = kv.modRevision;
      SendEvent(std::move(ev));
    }
  }
  {
    Event synced;
    synced.Type = Event::SYNCED;
    synced.Value = SyncedTimeText();
    SendEvent(std::move(synced));
  }

  grpc::ClientContext cc;
  impl->Prepare(cc, ctx, false);
  std::stop_callback cancelOnDone(ctx.Token(), [&cc] { cc.TryCancel(); });
  auto stream = impl->watch->Watch(&cc);
  pb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(key);
  if (recursive) create->set_range_end(GetPrefixRangeEnd(key));
  create->set_start_revision(initialRev + 1);
  create->set_prev_kv(true);
  if (!stream->Write(req)) {
    grpc::Status st = stream->Finish();
    if (!ctx.Done()) {
      Error e = CallError(st, ctx);
      log.Errorf("watch chan error: %s", e.Text());
      SendError(std::move(e));
    }
    CloseWatch();
    return;
  }
  pb::WatchResponse resp;
  bool failed = false;
  while (stream->Read(&resp)) {
    std::optional<Error> werr;
    if (resp.compact_revision() != 0) {
      werr = Error("etcdserver: mvcc: required revision has been compacted");
    } else if (resp.canceled()) {
      const std::string& reason = resp.cancel_reason();
      if (reason.empty()) {
        werr = Error("etcdserver: mvcc: required revision is a future revision");
      } else if (reason.rfind("etcdserver: ", 0) == 0) {
        werr = Error(reason);
      } else {
        werr = Error(gofmt::GrpcErrorText(9, reason));
      }
    }
    if (werr) {
      log.Errorf("watch chan error: %s", werr->Text());
      SendError(std::move(*werr));
      failed = true;
      break;
    }
    for (auto& e : *resp.mutable_events()) {
      Event ev;
      ev.Type = e.type() == mvccpb::Event::DELETE ? Event::DELETE : Event::PUT;
      ev.Key = std::move(*e.mutable_kv()->mutable_key());
      ev.Value = std::move(*e.mutable_kv()->mutable_value());
      ev.Rev = e.kv().mod_revision();
      if (e.has_prev_kv()) ev.PrevValue = std::move(*e.mutable_prev_kv()->mutable_value());
      SendEvent(std::move(ev));
    }
  }
  if (failed) {
    cc.TryCancel();
  } else {
    stream->WritesDone();
  }
  grpc::Status st = stream->Finish();
  if (!failed && !st.ok() && !ctx.Done()) {
    Error e = CallError(st, ctx);
    log.Errorf("watch chan error: %s", e.Text());
    SendError(std::move(e));
  }
  CloseWatch();
}

void EtcdWatchChan::State::ProcessEvent() {
  while (true) {
    auto ev = incoming.Pop();
    if (!ev || ctx.Done()) break;
    if (!PushOrDone(result, std::move(*ev), ctx)) break;
  }
  {
    std::lock_guard lock(mu);
    forwarderDone = true;
  }
  cv.notify_all();
}

void EtcdWatchChan::State::Run() {
  auto& log = logger::GetLogger();
  std::optional<Error> taken;
  bool closed = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.Token(), [&] { return err.has_value() || watchClosed; });
    // The end of the context wins: whatever the watching task reports then is a consequence.
    if (!ctx.Token().stop_requested()) {
      if (err) {
        taken = std::move(err);
      } else {
        closed = watchClosed;
      }
    }
  }
  if (!taken && !closed) {
    log.Warnf("context done channel is closed");
    return;
  }
  if (taken) {
    log.Errorf("error channel receives error: %s", taken->Text());
    if (taken->Text() != "context canceled") {
      Event ev;
      ev.Type = Event::ERROR;
      ev.Value = taken->Text();
      PushOrDone(result, std::move(ev), ctx);
    }
  } else {
    log.Warnf("watch closed channel is closed");
  }
  ctx.Cancel();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return forwarderDone; });
  }
  result.Close();
}

EtcdWatchChan EtcdWatchChan::Start(const EtcdClient& client, const Context& parent, std::string key,
                                   int64_t revision, bool recursive) {
  if (recursive && (key.empty() || key.back() != '/')) key += '/';
  auto s = std::make_shared<State>();
  s->watcher = client;
  s->key = std::move(key);
  s->initialRev = revision;
  s->recursive = recursive;
  s->ctx = Context::WithCancel(parent);
  if (!client.impl()) {
    s->SendError(Error("etcd client is not connected"));
    s->CloseWatch();
  }
  // The end of the context closes the incoming queue, which ends the forwarding task and
  // drops whatever the watching task still sends.
  s->closeOnDone.emplace(s->ctx.Token(), std::function<void()>([raw = s.get()] {
                           raw->incoming.Close();
                           raw->cv.notify_all();
                         }));
  if (client.impl()) {
    std::thread([s] { s->StartWatching(); }).detach();
  }
  std::thread([s] { s->ProcessEvent(); }).detach();
  std::thread([s] { s->Run(); }).detach();
  return EtcdWatchChan(std::move(s));
}

EtcdWatchChan::Queue EtcdWatchChan::ResultChan() const { return s_->result; }

void EtcdWatchChan::Stop() const { s_->ctx.Cancel(); }

}  // namespace taskweave::common::etcd3
