#include "test/standins/runtime/peer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"
#include "test/standins/faasscheduler/etcd_view.h"
#include "test/standins/faasscheduler/faasscheduler.h"
#include "test/standins/faasscheduler/wm_creator.h"
#include "test/standins/runtime/exec.h"

namespace taskweave::test::standins::runtime {

namespace concurrency = taskweave::common::concurrency;

// The request body of the call handler.
struct CallBody {
  std::string callee;    // the URN of the function to call
  std::string argument;  // its argument
};
TW_JSON_RECORD(CallBody, Field("callee", &CallBody::callee), Field("argument", &CallBody::argument))

// The faas scheduler's answer to a lease request.
struct LeaseReply {
  std::string instanceID;
  std::string threadID;
  int64_t leaseSpan = 0;
  int64_t errorCode = 0;
  std::string errorMessage;
};
TW_JSON_RECORD(LeaseReply, Field("instanceID", &LeaseReply::instanceID),
               Field("threadID", &LeaseReply::threadID), Field("leaseSpan", &LeaseReply::leaseSpan),
               Field("errorCode", &LeaseReply::errorCode),
               Field("errorMessage", &LeaseReply::errorMessage))

namespace {

// {"statusCode":200,"body":<the "body" member of the event, as written>}; a payload that is not
// an event object with a body becomes the body as a JSON string.
std::string JSONReply(const std::string& event) {
  std::string body;
  if (common::jsoncodec::detail::CheckDocument(event)) {
    common::jsoncodec::Reader r(event);
    if (r.Peek() == common::jsoncodec::Reader::Kind::kObject) {
      r.BeginObject();
      std::string_view key;
      while (r.NextKey(key)) {
        if (key == "body" && body.empty()) {
          body = std::string(r.Raw());
        } else {
          r.Skip();
        }
      }
    }
  }
  if (body.empty()) common::jsoncodec::AppendString(body, event);
  return "{\"statusCode\":200,\"body\":" + body + "}";
}

// The signal of a kill request that stops one instance.
constexpr int kKillInstance = 1;
// The faas scheduler's code of a granted lease request.
constexpr int64_t kLeaseGranted = 6030;

using Clock = std::chrono::steady_clock;
using runtime_rpc::StreamingMessage;
using Stream = ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>;

// Outgoing messages ordered by due time (then by arrival); drained by one writer task.
class Outbox {
 public:
  void Put(StreamingMessage msg, Clock::time_point due = Clock::now()) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{due, seq_++, std::move(msg)});
    }
    cv_.notify_one();
  }

  // After Close the writer sends what is queued, each message at its time, and then ends.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  // Drops what is still queued and ends the writer at once (the call was cancelled, so nothing
  // more can be sent; waiting for a delayed result would only hold up the server's shutdown).
  void Abort() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_one();
  }

  // Writes messages until the outbox is closed and empty, the stream breaks or Abort is called.
  void Drain(Stream* stream) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (aborted_) return;
      if (queue_.empty()) {
        if (closed_) return;
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point due = queue_.top().due;
      if (Clock::now() < due) {
        // Woken early by a message due sooner, or by Close; either way look again.
        cv_.wait_until(lock, due);
        continue;
      }
      StreamingMessage msg = std::move(const_cast<Item&>(queue_.top()).msg);
      queue_.pop();
      lock.unlock();
      const bool ok = stream->Write(msg);
      lock.lock();
      if (!ok) return;
    }
  }

 private:
  struct Item {
    Clock::time_point due;
    std::uint64_t seq;
    StreamingMessage msg;
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
};

// Answers of the bus to requests of the runtime, awaited by key (a createRsp by its messageID,
// a creation's notifyReq by its requestID). The waiter registers before its request goes out;
// an answer nobody waits for is dropped. All calls are safe from any thread.
class Waits {
 public:
  // Empty when the wait was cancelled (the stream ended).
  using Slot = concurrency::OneShot<std::optional<StreamingMessage>>;

  Slot Expect(const std::string& key) {
    Slot slot;
    std::lock_guard lock(mu_);
    slots_[key] = slot;
    return slot;
  }

  // Hands msg to the waiter of key; false when nobody waits for it.
  bool Deliver(const std::string& key, const StreamingMessage& msg) {
    std::optional<Slot> slot = Take(key);
    if (!slot) return false;
    slot->Set(msg);
    return true;
  }

  // The waiter gave up.
  void Forget(const std::string& key) { (void)Take(key); }

  // Wakes the waiter of key with nothing.
  void Cancel(const std::string& key) {
    if (std::optional<Slot> slot = Take(key)) slot->Set(std::nullopt);
  }

  void CancelAll() {
    std::unordered_map<std::string, Slot> all;
    {
      std::lock_guard lock(mu_);
      all.swap(slots_);
    }
    for (auto& [key, slot] : all) slot.Set(std::nullopt);
  }

 private:
  std::optional<Slot> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    Slot slot = it->second;
    slots_.erase(it);
    return slot;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

// A lease of a callee's instance from the faas scheduler.
struct CalleeLease {
  std::string instanceID;
  std::string threadID;
  std::chrono::milliseconds span{0};  // as granted
  Clock::time_point renewAt;          // half its span after it was granted or last renewed
};

// The call handler's idle leases by callee function key: a call takes one (or acquires a new
// one) and puts it back when its invocation is answered, so each lease serves one call at a
// time. All calls are safe from any thread.
class IdleLeases {
 public:
  std::optional<CalleeLease> Take(const std::string& funcKey) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(funcKey);
    if (it == idle_.end() || it->second.empty()) return std::nullopt;
    CalleeLease l = std::move(it->second.back());
    it->second.pop_back();
    return l;
  }
  void Put(const std::string& funcKey, CalleeLease lease) {
    std::lock_guard lock(mu_);
    idle_[funcKey].push_back(std::move(lease));
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<CalleeLease>> idle_;
};

}  // namespace

// What every stream of the service shares: the faas scheduler's leases, the waiters for creation
// notices (the bus may send a notice on any stream to this runtime) and the tasks that run
// acquires off the readers.
struct StreamService::Shared {
  explicit Shared(const Behaviour& behaviour)
      : view(View(behaviour)), faas(FaasOptions(behaviour, view)), tasks(TaskOptions()) {
    if (behaviour.handler == Handler::kFaasScheduler && !behaviour.workerManager.empty()) {
      faasscheduler::WorkerManagerCreatorOptions o;
      o.address = behaviour.workerManager;
      o.timeout = behaviour.createWait;
      o.poolSizes = PoolSizes(behaviour.poolSizes);
      if (view) {
        o.resources = [v = view](std::string_view funcKey) { return v->ResourcesOf(funcKey); };
      }
      workerManager = faasscheduler::WorkerManagerCreator(o);
    }
  }

  // "500x500,1000x2048" as sizes; parts that are not CPUxMEMORY are left out.
  static std::vector<faasscheduler::Resources> PoolSizes(const std::string& text) {
    std::vector<faasscheduler::Resources> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(',', start), text.size());
      const std::string part = text.substr(start, end - start);
      faasscheduler::Resources r;
      const std::size_t x = part.find('x');
      if (x != std::string::npos &&
          std::from_chars(part.data(), part.data() + x, r.cpu).ptr == part.data() + x &&
          std::from_chars(part.data() + x + 1, part.data() + part.size(), r.memory).ptr ==
              part.data() + part.size()) {
        out.push_back(r);
      }
      start = end + 1;
    }
    return out;
  }

  // The faas scheduler's view of etcd; null for other runtimes, without etcd or when it cannot
  // connect.
  static std::shared_ptr<faasscheduler::EtcdView> View(const Behaviour& behaviour) {
    if (behaviour.handler != Handler::kFaasScheduler || behaviour.etcd.empty()) return nullptr;
    auto view = faasscheduler::EtcdView::Connect(behaviour.etcd, std::chrono::seconds(5));
    if (!view) {
      std::fprintf(stderr, "the faas scheduler goes without etcd: %s\n",
                   view.error().Text().c_str());
      return nullptr;
    }
    return std::move(*view);
  }

  static faasscheduler::Options FaasOptions(const Behaviour& behaviour,
                                            const std::shared_ptr<faasscheduler::EtcdView>& view) {
    faasscheduler::Options o;
    if (view) faasscheduler::EtcdView::Attach(o, view);
    o.placeWait = behaviour.placeWait;
    return o;
  }

  static concurrency::ElasticExecutor::Options TaskOptions() {
    concurrency::ElasticExecutor::Options o;
    o.shards = 1;
    o.keepAlive = std::chrono::seconds(5);
    o.maxThreads = 16;  // acquires beyond it wait for a thread
    return o;
  }

  // This process's environment (the function's variables among it), for the exec handler's
  // programs.
  static std::vector<std::string> Environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }

  std::shared_ptr<faasscheduler::EtcdView> view;
  const std::vector<std::string> environment = Environment();
  faasscheduler::FaasSchedulerStandin faas;
  faasscheduler::FaasSchedulerStandin::Creator workerManager;  // empty: create through the bus
  Waits notices;
  IdleLeases leases;  // the call handler's leases of callees
  concurrency::ElasticExecutor tasks;
};

namespace {

// One stream's conversation. Handle runs only on the reader; the acquires of the faas scheduler
// run on tasks of the shared executor and reach the outbox, the pending results and the waits,
// which take their own locks. End waits for those tasks.
class Session {
 public:
  Session(const Behaviour& behaviour, std::FILE* notifyOut, Outbox& out,
          StreamService::Shared& shared)
      : behaviour_(behaviour),
        notifyOut_(notifyOut),
        out_(out),
        shared_(shared),
        state_(behaviour.state) {}

  void Handle(const StreamingMessage& in) {
    StreamingMessage reply;
    reply.set_messageid(in.messageid());
    switch (in.body_case()) {
      case StreamingMessage::kHeartbeatReq:
        reply.mutable_heartbeatrsp();
        break;
      case StreamingMessage::kCallReq:
        Call(in);
        return;
      case StreamingMessage::kNotifyReq:
        Notify(in);
        reply.mutable_notifyrsp();
        break;
      case StreamingMessage::kCreateRsp:
      case StreamingMessage::kInvokeRsp:
      case StreamingMessage::kKillRsp:
        if (!replies_.Deliver(in.messageid(), in)) {
          std::fprintf(stderr, "no request waits for msg(%s)\n", in.messageid().c_str());
        }
        return;
      case StreamingMessage::kCheckpointReq:
        if (behaviour_.checkpointCode != 0) {
          reply.mutable_checkpointrsp()->set_code(
              static_cast<::common::ErrorCode>(behaviour_.checkpointCode));
        } else {
          reply.mutable_checkpointrsp()->set_state(state_);
        }
        break;
      case StreamingMessage::kRecoverReq:
        state_ = in.recoverreq().state();
        reply.mutable_recoverrsp()->set_code(
            static_cast<::common::ErrorCode>(behaviour_.recoverCode));
        reply.mutable_recoverrsp()->set_message(behaviour_.recoverMessage);
        break;
      case StreamingMessage::kShutdownReq:
        reply.mutable_shutdownrsp();
        break;
      case StreamingMessage::kSignalReq:
        reply.mutable_signalrsp();
        break;
      case StreamingMessage::kCallResultAck: {
        std::lock_guard lock(mu_);
        if (pendingResults_.erase(in.messageid()) == 0) {
          std::fprintf(stderr, "callback for msg(%s) not found\n", in.messageid().c_str());
        }
        return;
      }
      default:
        std::fprintf(stderr, "unexpected message kind %d, msg(%s)\n",
                     static_cast<int>(in.body_case()), in.messageid().c_str());
        return;
    }
    out_.Put(std::move(reply));
  }

  // The stream ended: pending creations fail at once, and the acquires still running finish
  // (their results are queued behind everything else) before End returns.
  void End() {
    std::vector<std::string> creating;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      creating.assign(creating_.begin(), creating_.end());
    }
    ending_.request_stop();  // acquires waiting for a place give up
    replies_.CancelAll();
    for (const auto& id : creating) shared_.notices.Cancel(id);
    std::unique_lock lock(mu_);
    tasksDone_.wait(lock, [&] { return tasks_ == 0; });
  }

 private:
  void Call(const StreamingMessage& in) {
    const runtime_service::CallRequest& call = in.callreq();
    StreamingMessage rsp;
    rsp.set_messageid(in.messageid());
    rsp.mutable_callrsp()->set_code(static_cast<::common::ErrorCode>(behaviour_.callCode));
    rsp.mutable_callrsp()->set_message(behaviour_.callMessage);
    if (behaviour_.callCode != 0) {
      out_.Put(std::move(rsp));
      return;
    }
    if (!behaviour_.resultFirst) out_.Put(std::move(rsp));
    for (int i = 0; i < behaviour_.resultCount; ++i) Answer(call);
    if (behaviour_.resultFirst) out_.Put(std::move(rsp));
  }

  // Produces the call's result by the handler.
  void Answer(const runtime_service::CallRequest& call) {
    // The creation's init call succeeds whatever the handler (a failing function still gets an
    // instance); the result knobs but the delay apply to it as to any call.
    const Handler handler = call.iscreate() ? Handler::kEcho : behaviour_.handler;
    switch (handler) {
      case Handler::kEcho:
        if (behaviour_.echoResult) {
          std::string echo;
          for (const auto& arg : call.args()) echo += arg.value();
          PutResult(call, behaviour_.resultCode, std::move(echo));
        } else {
          PutResult(call, behaviour_.resultCode, behaviour_.resultMessage);
        }
        return;
      case Handler::kFail:
        PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION,
                  behaviour_.echoResult ? "function failed" : behaviour_.resultMessage);
        return;
      case Handler::kFaasScheduler:
        Lease(call);
        return;
      case Handler::kCall:
        OnTask(call, [this](const runtime_service::CallRequest& c) { CallOther(c); });
        return;
      case Handler::kExec:
        if (!OnTask(call, [this](const runtime_service::CallRequest& c) { Exec(c); })) {
          PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION, "the runtime is stopping");
        }
        return;
      case Handler::kJSONReply: {
        std::string event;
        for (const auto& arg : call.args()) event += arg.value();
        PutResult(call, 0, JSONReply(event));
        return;
      }
    }
  }

  // A lease request of the faas scheduler. Acquires wait for a creation, so they run on a task;
  // retain and release are answered here.
  void Lease(const runtime_service::CallRequest& call) {
    const std::string_view first =
        call.args_size() > 0 ? std::string_view(call.args(0).value()) : std::string_view();
    if (!first.starts_with("acquire#")) {
      PutResult(call, 0, HandleLease(call));
      return;
    }
    if (!OnTask(call, [this](const runtime_service::CallRequest& c) {
          PutResult(c, 0, HandleLease(c));
        })) {
      PutResult(call, 0,
                shared_.faas.Handle(first, "", [](std::string_view) -> Result<std::string> {
                  return Fail("the runtime is stopping");
                }));
    }
  }

  // Runs work on a task of the shared executor, off the reader, so the stream keeps being read
  // while it waits for the bus. False when the executor takes no more tasks.
  bool OnTask(const runtime_service::CallRequest& call,
              std::function<void(const runtime_service::CallRequest&)> work) {
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    const bool queued = shared_.tasks.Submit([this, call, work = std::move(work)] {
      work(call);
      std::lock_guard lock(mu_);
      --tasks_;
      tasksDone_.notify_all();  // under the lock: End may destroy the session once it sees 0
    });
    if (!queued) {
      std::lock_guard lock(mu_);
      --tasks_;
    }
    return queued;
  }

  // The call handler: {"callee": URN, "argument": TEXT} in, the callee's answer to TEXT out.
  // The callee runs on an instance created for this call through the bus and killed after it.
  void CallOther(const runtime_service::CallRequest& call) {
    std::string body;
    for (const auto& arg : call.args()) body += arg.value();
    auto request = common::jsoncodec::Unmarshal<CallBody>(body);
    if (!request || request->callee.empty()) {
      PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION,
                "the call handler takes {\"callee\": URN, \"argument\": TEXT}, not " + body);
      return;
    }
    auto urn = common::urnutils::GetFuncInfoWithVersion(request->callee);
    if (!urn) {
      PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION,
                "callee " + request->callee + ": " + urn.error().Text());
      return;
    }
    const std::string funcKey = urn->TenantID + "/" + urn->Name + "/" + urn->Version;
    if (!behaviour_.faasScheduler.empty()) {
      CallLeased(funcKey, request->argument, call);
      return;
    }
    auto instance = Create(funcKey, call);
    if (!instance) {
      PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION, instance.error().Text());
      return;
    }
    auto answer = Invoke(funcKey, *instance, request->argument, call);
    Kill(*instance);
    if (!answer) {
      PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION, answer.error().Text());
      return;
    }
    PutResult(call, answer->first, std::move(answer->second));
  }

  // The exec handler: the user's program with the body on its standard input. A line per call
  // in this runtime's standard error (the function's log) carries the trace id and the outcome.
  void Exec(const runtime_service::CallRequest& call) {
    std::string body;
    for (const auto& arg : call.args()) body += arg.value();
    ExecOptions o;
    o.argv = behaviour_.execArgv;
    o.env = shared_.environment;
    o.timeout = behaviour_.execTimeout;
    const auto start = Clock::now();
    ExecResult r = RunExec(o, body, call.traceid());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::fprintf(stderr, "trace %s: %s answered code %d in %lld ms\n", call.traceid().c_str(),
                 o.argv[0].c_str(), r.code, static_cast<long long>(ms));
    std::fflush(stderr);
    PutResult(call, r.code, std::move(r.message));
  }

  // The call of a callee on a leased instance: an idle lease of an earlier call (renewed first
  // when half its span has passed), else a new one. An invocation that fails on a lease taken
  // over from an earlier call (its instance may be gone) drops that lease and is tried once more
  // on a new one.
  void CallLeased(const std::string& funcKey, const std::string& argument,
                  const runtime_service::CallRequest& call) {
    std::optional<CalleeLease> lease = shared_.leases.Take(funcKey);
    if (lease && Clock::now() >= lease->renewAt && !Renew(*lease, call)) lease.reset();
    for (int attempt = 0;; ++attempt) {
      const bool fresh = !lease;
      if (fresh) {
        auto acquired = Acquire(funcKey, call);
        if (!acquired) {
          PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION, acquired.error().Text());
          return;
        }
        lease = std::move(*acquired);
      }
      auto answer = Invoke(funcKey, lease->instanceID, argument, call);
      if (answer) {
        shared_.leases.Put(funcKey, std::move(*lease));
        PutResult(call, answer->first, std::move(answer->second));
        return;
      }
      (void)AskFaasScheduler("release#" + lease->threadID, kNoMetrics, call);
      lease.reset();
      if (fresh || attempt > 0) {
        PutResult(call, ::common::ERR_USER_FUNCTION_EXCEPTION, answer.error().Text());
        return;
      }
    }
  }

  static constexpr const char* kNoMetrics = "{\"procReqNum\":0,\"avgProcTime\":-1}";

  Result<CalleeLease> Acquire(const std::string& funcKey,
                              const runtime_service::CallRequest& call) {
    auto reply = AskFaasScheduler("acquire#" + funcKey, std::nullopt, call);
    if (!reply) return Fail(reply.error());
    const std::chrono::milliseconds span(reply->first.leaseSpan);
    return CalleeLease{std::move(reply->first.instanceID), std::move(reply->first.threadID), span,
                       reply->second + span / 2};
  }

  // Renews the lease for another span; false when the faas scheduler no longer knows it.
  bool Renew(CalleeLease& lease, const runtime_service::CallRequest& call) {
    auto reply = AskFaasScheduler("retain#" + lease.threadID, kNoMetrics, call);
    if (!reply) return false;
    // A retain's answer carries no span: the lease keeps the one it was granted with.
    lease.renewAt = reply->second + lease.span / 2;
    return true;
  }

  // One lease request to the faas scheduler, as an invocation of its instance through the bus:
  // its granted answer and when the request went out, or the reason it was not granted.
  Result<std::pair<LeaseReply, Clock::time_point>> AskFaasScheduler(
      const std::string& request, std::optional<std::string> metrics,
      const runtime_service::CallRequest& call) {
    const Clock::time_point sent = Clock::now();
    auto answer = Request(kFaasSchedulerKey, behaviour_.faasScheduler, {request, metrics}, call);
    if (!answer) return Fail(answer.error());
    if (answer->first != 0) {
      return Fail(fmt::format("{} of the faas scheduler {}: code {} message {}", request,
                              behaviour_.faasScheduler, answer->first, answer->second));
    }
    auto reply = common::jsoncodec::Unmarshal<LeaseReply>(answer->second);
    if (!reply) {
      return Fail(fmt::format("{}: the faas scheduler's answer {}: {}", request, answer->second,
                              reply.error().Text()));
    }
    if (reply->errorCode != kLeaseGranted) {
      return Fail(fmt::format("{}: {} ({})", request, reply->errorMessage, reply->errorCode));
    }
    return std::pair<LeaseReply, Clock::time_point>(std::move(*reply), sent);
  }

  std::string HandleLease(const runtime_service::CallRequest& call) {
    const std::string_view first =
        call.args_size() > 0 ? std::string_view(call.args(0).value()) : std::string_view();
    const std::string_view second =
        call.args_size() > 1 ? std::string_view(call.args(1).value()) : std::string_view();
    if (shared_.workerManager) {
      return shared_.faas.Handle(first, second, shared_.workerManager, ending_.get_token(),
                                 call.senderid());
    }
    return shared_.faas.Handle(
        first, second, [this, &call](std::string_view key) { return Create(key, call); },
        ending_.get_token(), call.senderid());
  }

  // One request of the runtime to the bus while it is answered: the answer of its messageID
  // and, for a request ID, the bus's notice of that request are awaited; the stream's end wakes
  // both waits. Whatever is still awaited is forgotten when it goes.
  class Outgoing {
   public:
    Outgoing(Session& s, StreamingMessage msg, std::string requestID)
        : s_(s),
          msg_(std::move(msg)),
          messageID_(msg_.messageid()),
          requestID_(std::move(requestID)),
          reply_(s.replies_.Expect(messageID_)) {
      if (!requestID_.empty()) notice_ = s.shared_.notices.Expect(requestID_);
    }
    ~Outgoing() {
      s_.replies_.Forget(messageID_);
      if (requestID_.empty()) return;
      s_.shared_.notices.Forget(requestID_);
      std::lock_guard lock(s_.mu_);
      s_.creating_.erase(requestID_);
    }
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    Status Send() {
      {
        std::lock_guard lock(s_.mu_);
        if (s_.ended_) return Fail("the stream ended");
        if (!requestID_.empty()) s_.creating_.insert(requestID_);
      }
      s_.out_.Put(std::move(msg_));
      return Ok();
    }
    // The bus's answer; `late` is the error when none comes within the wait.
    Result<StreamingMessage> Answer(const std::string& late) { return Await(reply_, late); }
    Result<StreamingMessage> Notice(const std::string& late) { return Await(*notice_, late); }

   private:
    Result<StreamingMessage> Await(Waits::Slot& slot, const std::string& late) {
      auto got = slot.WaitUntil(Clock::now() + s_.behaviour_.createWait);
      if (!got) return Fail(late);
      if (!*got) return Fail("the stream ended");
      return std::move(**got);
    }
    Session& s_;
    StreamingMessage msg_;
    const std::string messageID_;
    const std::string requestID_;
    Waits::Slot reply_;
    std::optional<Waits::Slot> notice_;
  };

  std::string Within() const { return fmt::format("within {} ms", behaviour_.createWait.count()); }

  // Creates an instance of funcKey through the bus on this stream: createReq, its createRsp with
  // the instance id, then the bus's notice of that creation. Runs on a task.
  Result<std::string> Create(std::string_view funcKey, const runtime_service::CallRequest& call) {
    StreamingMessage msg;
    msg.set_messageid(common::utils::UniqueID());
    core_service::CreateRequest* req = msg.mutable_createreq();
    req->set_function(std::string(funcKey));
    req->set_requestid(common::utils::UniqueID());
    req->set_traceid("job-x-trace-" + common::utils::UniqueID());
    const std::string requestID = req->requestid();
    Outgoing out(*this, std::move(msg), requestID);
    if (Status sent = out.Send(); !sent) return Fail(sent.error());
    std::fprintf(stderr, "creating an instance of %.*s for request %s, requestID %s\n",
                 static_cast<int>(funcKey.size()), funcKey.data(), call.requestid().c_str(),
                 requestID.c_str());
    auto answer = out.Answer(fmt::format("no answer to the creation of {} {}", funcKey, Within()));
    if (!answer) return Fail(answer.error());
    const core_service::CreateResponse& created = answer->creatersp();
    if (created.code() != 0) {
      return Fail(fmt::format("failed to create an instance of {}: code {} message {}", funcKey,
                              static_cast<int>(created.code()), created.message()));
    }
    auto notified = out.Notice(fmt::format("instance {} of {} was not notified {}",
                                           created.instanceid(), funcKey, Within()));
    if (!notified) return Fail(notified.error());
    const runtime_service::NotifyRequest& n = notified->notifyreq();
    if (n.code() != 0) {
      return Fail(fmt::format("failed to create an instance of {}: code {} message {}", funcKey,
                              static_cast<int>(n.code()), n.message()));
    }
    return created.instanceid();
  }

  // Invokes the instance with one argument through the bus: invokeReq, its acceptance, then the
  // bus's notice with the instance's result (its code and message). Runs on a task.
  Result<std::pair<int, std::string>> Invoke(const std::string& funcKey,
                                             const std::string& instanceID,
                                             const std::string& argument,
                                             const runtime_service::CallRequest& call) {
    return Request(funcKey, instanceID, {argument}, call);
  }

  // The same with the arguments given (an empty one is an argument without a value).
  Result<std::pair<int, std::string>> Request(const std::string& funcKey,
                                              const std::string& instanceID,
                                              const std::vector<std::optional<std::string>>& args,
                                              const runtime_service::CallRequest& call) {
    StreamingMessage msg;
    msg.set_messageid(common::utils::UniqueID());
    core_service::InvokeRequest* req = msg.mutable_invokereq();
    req->set_function(funcKey);
    req->set_instanceid(instanceID);
    req->set_requestid(common::utils::UniqueID());
    req->set_traceid(call.traceid());
    for (const auto& value : args) {
      ::common::Arg* arg = req->add_args();
      arg->set_type(::common::Arg::VALUE);
      if (value) arg->set_value(*value);
    }
    const std::string requestID = req->requestid();
    Outgoing out(*this, std::move(msg), requestID);
    if (Status sent = out.Send(); !sent) return Fail(sent.error());
    auto answer = out.Answer(
        fmt::format("no answer to the invocation of instance {} {}", instanceID, Within()));
    if (!answer) return Fail(answer.error());
    if (const core_service::InvokeResponse& r = answer->invokersp(); r.code() != 0) {
      return Fail(fmt::format("failed to invoke instance {} of {}: code {} message {}", instanceID,
                              funcKey, static_cast<int>(r.code()), r.message()));
    }
    auto notified =
        out.Notice(fmt::format("no result of instance {} of {} {}", instanceID, funcKey, Within()));
    if (!notified) return Fail(notified.error());
    const runtime_service::NotifyRequest& n = notified->notifyreq();
    return std::pair<int, std::string>(static_cast<int>(n.code()), n.message());
  }

  // Kills an instance this runtime created; a refusal is only reported on standard error.
  void Kill(const std::string& instanceID) {
    StreamingMessage msg;
    msg.set_messageid(common::utils::UniqueID());
    msg.mutable_killreq()->set_instanceid(instanceID);
    msg.mutable_killreq()->set_signal(kKillInstance);
    Outgoing out(*this, std::move(msg), "");
    Result<StreamingMessage> answer = Fail("the stream ended");
    if (Status sent = out.Send(); sent) {
      answer =
          out.Answer(fmt::format("no answer to the kill of instance {} {}", instanceID, Within()));
    }
    if (!answer || answer->killrsp().code() != 0) {
      std::fprintf(stderr, "kill of instance %s: %s\n", instanceID.c_str(),
                   answer ? answer->killrsp().message().c_str() : answer.error().Text().c_str());
    }
  }

  // Queues the call's result (after the result delay) and remembers it until its ack.
  void PutResult(const runtime_service::CallRequest& call, int code, std::string message) {
    StreamingMessage result;
    result.set_messageid("twruntime-result-" + std::to_string(++resultSeq_));
    core_service::CallResult* r = result.mutable_callresultreq();
    r->set_code(static_cast<::common::ErrorCode>(code));
    r->set_message(std::move(message));
    r->set_instanceid(call.senderid());
    r->set_requestid(call.requestid());
    {
      std::lock_guard lock(mu_);
      pendingResults_.insert(result.messageid());
    }
    // The delay is the function's: the creation's init call is not delayed.
    const bool now = behaviour_.resultFirst || call.iscreate();
    out_.Put(std::move(result), now ? Clock::now() : Clock::now() + behaviour_.resultDelay);
  }

  void Notify(const StreamingMessage& in) {
    const runtime_service::NotifyRequest& n = in.notifyreq();
    shared_.notices.Deliver(n.requestid(), in);
    if (!behaviour_.printNotify) return;
    std::fprintf(notifyOut_, "notify %s %d %s\n", n.requestid().c_str(), static_cast<int>(n.code()),
                 n.message().c_str());
    std::fflush(notifyOut_);
  }

  const Behaviour& behaviour_;
  std::FILE* const notifyOut_;
  Outbox& out_;
  StreamService::Shared& shared_;
  Waits replies_;      // createRsp by the createReq's messageID
  std::string state_;  // last recovered state, handed back on checkpoint (reader)
  std::atomic<std::uint64_t> resultSeq_{0};

  std::mutex mu_;
  std::condition_variable tasksDone_;
  std::set<std::string> pendingResults_;  // messageIDs of results awaiting callResultAck
  std::set<std::string> creating_;        // requestIDs of requests waiting for their notice
  int tasks_ = 0;                         // acquires still running on tasks
  bool ended_ = false;
  std::stop_source ending_;  // stopped when the stream ends
};

Result<int> ParseInt(const std::string& name, const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid value \"" + text + "\" for flag --" + name);
  }
  return v;
}

}  // namespace

StreamService::StreamService(Behaviour behaviour, std::FILE* notifyOut)
    : behaviour_(std::move(behaviour)),
      notifyOut_(notifyOut),
      shared_(std::make_unique<Shared>(behaviour_)) {}

StreamService::~StreamService() = default;

::grpc::Status StreamService::MessageStream(::grpc::ServerContext* context, Stream* stream) {
  Outbox out;
  Session session(behaviour_, notifyOut_, out, *shared_);
  {
    std::jthread writer([&] { out.Drain(stream); });
    StreamingMessage in;
    while (stream->Read(&in)) {
      session.Handle(in);
    }
    session.End();
    if (context->IsCancelled()) {
      out.Abort();
    } else {
      out.Close();
    }
  }  // the writer has sent what was queued, or the stream broke
  return ::grpc::Status::OK;
}

::grpc::Status SpecializeService::InitRuntime(::grpc::ServerContext* /*context*/,
                                              const specialize::InitRequest* /*request*/,
                                              specialize::InitResponse* response) {
  response->set_code(behaviour_.initCode);
  response->set_message(behaviour_.initMessage);
  return ::grpc::Status::OK;
}

Result<Behaviour> ParseBehaviour(int argc, char** argv, std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> values;
  const char* known[] = {"call-code",       "call-message",    "result-code",    "result-message",
                         "result-delay-ms", "result-count",    "result-first",   "recover-code",
                         "recover-message", "checkpoint-code", "state",          "init-code",
                         "init-message",    "print-notify",    "create-wait-ms", "etcd",
                         "worker-manager",  "exec-timeout-ms", "pool-sizes",     "faas-scheduler",
                         "place-wait-ms"};
  for (const char* name : known) {
    std::string env = "TWRUNTIME_";
    for (const char* p = name; *p; ++p) env.push_back(*p == '-' ? '_' : std::toupper(*p));
    if (const char* v = std::getenv(env.c_str())) values[name] = v;
  }
  if (const char* v = std::getenv("CALL_HANDLER"); v && *v) values["handler"] = v;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      program.assign(argv + i + 1, argv + argc);
      break;
    }
    const std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with("-") ? 1 : 0;
    if (dashes == 0 || word.size() == dashes || word[dashes] == '-') {
      return Fail("unexpected argument \"" + word + "\"");
    }
    word.erase(0, dashes);
    std::string name = word;
    std::string value;
    if (auto eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    } else if (name == "print-notify" || name == "result-first") {
      value = "true";
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("flag needs an argument: --" + name);
    }
    bool isKnown = name == "handler";
    for (const char* k : known) isKnown = isKnown || name == k;
    (isKnown ? values : extra)[name] = value;
  }

  Behaviour b;
  for (const auto& [name, value] : values) {
    if (name == "handler") {
      if (value == "echo") {
        b.handler = Handler::kEcho;
      } else if (value == "fail") {
        b.handler = Handler::kFail;
      } else if (value == "faasscheduler") {
        b.handler = Handler::kFaasScheduler;
      } else if (value == "json-reply") {
        b.handler = Handler::kJSONReply;
      } else if (value == "call") {
        b.handler = Handler::kCall;
      } else if (value == "exec") {
        b.handler = Handler::kExec;
      } else {
        return Fail("unknown handler \"" + value + "\"");
      }
    } else if (name == "call-message") {
      b.callMessage = value;
    } else if (name == "result-message") {
      b.resultMessage = value;
      b.echoResult = false;
    } else if (name == "init-message") {
      b.initMessage = value;
    } else if (name == "print-notify") {
      b.printNotify = value == "true" || value == "1";
    } else if (name == "result-first") {
      b.resultFirst = value == "true" || value == "1";
    } else if (name == "recover-message") {
      b.recoverMessage = value;
    } else if (name == "state") {
      b.state = value;
    } else if (name == "etcd") {
      b.etcd = value;
    } else if (name == "worker-manager") {
      b.workerManager = value;
    } else if (name == "pool-sizes") {
      b.poolSizes = value;
    } else if (name == "faas-scheduler") {
      b.faasScheduler = value;
    } else {
      auto n = ParseInt(name, value);
      if (!n) return Fail(n.error());
      if (name == "call-code") b.callCode = *n;
      if (name == "result-code") b.resultCode = *n;
      if (name == "init-code") b.initCode = *n;
      if (name == "result-delay-ms") b.resultDelay = std::chrono::milliseconds(*n);
      if (name == "create-wait-ms") b.createWait = std::chrono::milliseconds(*n);
      if (name == "place-wait-ms") b.placeWait = std::chrono::milliseconds(*n);
      if (name == "result-count") b.resultCount = *n;
      if (name == "recover-code") b.recoverCode = *n;
      if (name == "checkpoint-code") b.checkpointCode = *n;
      if (name == "exec-timeout-ms") {
        if (*n <= 0) return Fail("invalid value \"" + value + "\" for flag --" + name);
        b.execTimeout = std::chrono::milliseconds(*n);
      }
    }
  }
  if (b.handler != Handler::kExec) {
    if (!program.empty()) return Fail("unexpected argument \"" + program.front() + "\"");
    return b;
  }
  if (program.empty()) return Fail("the exec handler runs a program: --handler=exec -- PROGRAM");
  const char* path = std::getenv("PATH");
  auto resolved = ResolveProgram(program.front(), path != nullptr ? path : "");
  if (!resolved) return Fail(resolved.error());
  program.front() = *resolved;
  b.execArgv = std::move(program);
  // The function's time-out in seconds, where the worker hands it to the runtime's environment.
  const char* seconds = std::getenv("FAAS_FUNCTION_TIMEOUT");
  auto n = seconds != nullptr ? ParseInt("FAAS_FUNCTION_TIMEOUT", seconds) : Result<int>(0);
  if (n && *n > 0) b.execTimeout = std::chrono::seconds(*n);
  return b;
}

}  // namespace taskweave::test::standins::runtime
