#include "pkg/common/etcd3/watch.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  State() : result(kWatchQueueSize) {}
  explicit State(Queue q) : result(std::move(q)) {}

  Queue result;
  // The connection; it joins this task before it goes, so the task may use it freely.
  EtcdClient::Impl* impl = nullptr;
  std::string key;
  int64_t initialRev = 0;  // replaced by the listing's revision; the task's own
  bool recursive = false;
  Context ctx = Context::Background();

  std::atomic<bool> finished{false};  // set by the task as its last step
  std::mutex taskMu;                  // guards task
  std::jthread task;

  // How the watching ended: an error, the stream closing by itself, or the watch being ended
  // from outside (its context, or the consumer closing the queue).
  struct Outcome {
    bool aborted = false;
    std::optional<Error> err;
  };

  void Run();
  Outcome Watch();
  // Hands ev to the consumer, waiting for room; false when the watch is to end instead.
  bool Send(Event& ev);
  // Waits for the task to end (not from the task itself).
  void Join();
};

namespace {

auto ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
[[maybe_unused]] const auto kInitStart = ProcessStart();

}  // namespace

std::string SyncedTimeText() {
  auto now = std::chrono::system_clock::now();
  double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ProcessStart()).count();
  std::string out = gofmt::FormatTime(now, "2006-01-02 15:04:05.999999999 -0700 MST", false);
  gofmt::Appendf(out, " m=+%.9f", mono);
  return out;
}

bool EtcdWatchChan::State::Send(Event& ev) {
  if (result.Size() >= kWatchQueueSize) {
    logger::GetLogger().Warnf(
        "Fast watcher, slow processing. Number of buffered events: %d.Probably caused by slow "
        "decoding, user not receiving fast, or other processing logic",
        static_cast<int>(kWatchQueueSize));
  }
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max());
  return result.PushOrStop(ev, ctx.Token(), deadline) == cc::PushResult::kOk;
}

EtcdWatchChan::State::Outcome EtcdWatchChan::State::Watch() {
  auto& log = logger::GetLogger();
  const Outcome aborted{true, std::nullopt};
  // The connection outlives the task (see impl), so the handle need not own it.
  const EtcdClient client(
      std::shared_ptr<EtcdClient::Impl>(std::shared_ptr<EtcdClient::Impl>{}, impl));
  if (initialRev == 0) {
    auto call = CreateEtcdCtxInfo(ctx);
    auto resp =
        recursive ? client.GetResponse(call, key, {WithPrefix()}) : client.GetResponse(call, key);
    if (!resp) {
      if (ctx.Done()) return aborted;
      log.Errorf("failed to get value from etcd, key: %s, err: %s", key, resp.error().Text());
      log.Errorf("failed to sync with latest state, error: %s", resp.error().Text());
      return {false, resp.error()};
    }
    initialRev = resp->header.revision;
    for (auto& kv : resp->kvs) {
      Event ev{Event::PUT, std::move(kv.key), std::move(kv.value), {}, kv.modRevision};
      if (!Send(ev)) return aborted;
    }
  }
  {
    Event synced{Event::SYNCED, {}, SyncedTimeText(), {}, 0};
    if (!Send(synced)) return aborted;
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
    if (ctx.Done()) return aborted;
    Error e = CallError(st, ctx);
    log.Errorf("watch chan error: %s", e.Text());
    return {false, std::move(e)};
  }
  pb::WatchResponse resp;
  Outcome out;
  bool cut = false;  // we end the stream ourselves
  while (!cut && stream->Read(&resp)) {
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
      out.err = std::move(werr);
      cut = true;
      break;
    }
    for (auto& e : *resp.mutable_events()) {
      auto* kv = e.mutable_kv();
      Event ev{e.type() == mvccpb::Event::DELETE ? Event::DELETE : Event::PUT,
               std::move(*kv->mutable_key()),
               std::move(*kv->mutable_value()),
               {},
               kv->mod_revision()};
      if (e.has_prev_kv()) ev.PrevValue = std::move(*e.mutable_prev_kv()->mutable_value());
      if (!Send(ev)) {
        out.aborted = true;
        cut = true;
        break;
      }
    }
  }
  if (cut) {
    cc.TryCancel();
  } else {
    stream->WritesDone();
  }
  grpc::Status st = stream->Finish();
  if (out.aborted || out.err) return out;
  if (ctx.Done()) return aborted;
  if (!st.ok()) {
    Error e = CallError(st, ctx);
    log.Errorf("watch chan error: %s", e.Text());
    return {false, std::move(e)};
  }
  return out;  // closed by the server without an error
}

void EtcdWatchChan::State::Run() {
  auto& log = logger::GetLogger();
  Outcome out = Watch();
  if (out.aborted || ctx.Done()) {
    // Stopped, or the caller's context ended: the queue stays open.
    if (ctx.Done()) log.Warnf("context done channel is closed");
    ctx.Cancel();
  } else {
    if (out.err) {
      log.Errorf("error channel receives error: %s", out.err->Text());
      if (out.err->Text() != "context canceled") {
        Event ev{Event::ERROR, {}, out.err->Text(), {}, 0};
        (void)Send(ev);
      }
    } else {
      log.Warnf("watch closed channel is closed");
    }
    ctx.Cancel();
    result.Close();
  }
  finished.store(true, std::memory_order_release);
}

void EtcdWatchChan::State::Join() {
  std::lock_guard lock(taskMu);
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

void EtcdClient::Impl::AddWatch(const std::shared_ptr<EtcdWatchChan::State>& s) {
  std::vector<std::shared_ptr<EtcdWatchChan::State>> ended;
  {
    std::lock_guard lock(watchMu);
    // Watches whose task has ended leave the list here, so it holds only running ones.
    std::erase_if(watches, [&](const auto& w) {
      if (!w->finished.load(std::memory_order_acquire)) return false;
      ended.push_back(w);
      return true;
    });
    watches.push_back(s);
    std::lock_guard taskLock(s->taskMu);
    s->task = std::jthread([raw = s.get()] { raw->Run(); });
  }
  for (const auto& w : ended) w->Join();  // their tasks are ending: no wait to speak of
}

void EtcdClient::Impl::EndWatches() {
  std::vector<std::shared_ptr<EtcdWatchChan::State>> all;
  {
    std::lock_guard lock(watchMu);
    all.swap(watches);
  }
  // A watch still running ends now for want of a connection: its queue closes. One that was
  // stopped (or whose caller's context ended) keeps its queue open, as a stop always does.
  std::vector<bool> running;
  running.reserve(all.size());
  for (const auto& w : all) running.push_back(!w->ctx.Done());
  for (const auto& w : all) w->ctx.Cancel();
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i]->Join();
    if (running[i]) all[i]->result.Close();
  }
}

EtcdWatchChan EtcdWatchChan::Start(const EtcdClient& client, const Context& parent, std::string key,
                                   int64_t revision, bool recursive) {
  if (recursive && (key.empty() || key.back() != '/')) key += '/';
  auto s = std::make_shared<State>();
  s->key = std::move(key);
  s->initialRev = revision;
  s->recursive = recursive;
  s->ctx = Context::WithCancel(parent);
  if (client.impl() == nullptr) {
    const Error e("etcd client is not connected");
    logger::GetLogger().Errorf("error channel receives error: %s", e.Text());
    (void)s->result.TryPush(Event{Event::ERROR, {}, e.Text(), {}, 0});
    s->result.Close();
    s->ctx.Cancel();
    return EtcdWatchChan(std::move(s));
  }
  s->impl = client.impl();
  s->impl->AddWatch(s);
  return EtcdWatchChan(std::move(s));
}

EtcdWatchChan EtcdWatchChan::FromQueue(Queue queue) {
  return EtcdWatchChan(std::make_shared<State>(std::move(queue)));
}

EtcdWatchChan::Queue EtcdWatchChan::ResultChan() const { return s_->result; }

void EtcdWatchChan::Stop() const {
  s_->ctx.Cancel();
  s_->Join();
}

}  // namespace taskweave::common::etcd3
