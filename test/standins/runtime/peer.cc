#include "test/standins/runtime/peer.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <vector>

namespace taskweave::test::standins::runtime {

namespace {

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

// One stream's conversation. Handle runs only on the reader, so its state needs no lock.
class Session {
 public:
  Session(const Behaviour& behaviour, std::FILE* notifyOut, Outbox& out)
      : behaviour_(behaviour), notifyOut_(notifyOut), out_(out), state_(behaviour.state) {}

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
        Notify(in.notifyreq());
        reply.mutable_notifyrsp();
        break;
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
      case StreamingMessage::kCallResultAck:
        if (pendingResults_.erase(in.messageid()) == 0) {
          std::fprintf(stderr, "callback for msg(%s) not found\n", in.messageid().c_str());
        }
        return;
      default:
        std::fprintf(stderr, "unexpected message kind %d, msg(%s)\n",
                     static_cast<int>(in.body_case()), in.messageid().c_str());
        return;
    }
    out_.Put(std::move(reply));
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
    for (int i = 0; i < behaviour_.resultCount; ++i) Result(call);
    if (behaviour_.resultFirst) out_.Put(std::move(rsp));
  }

  void Result(const runtime_service::CallRequest& call) {
    StreamingMessage result;
    result.set_messageid("twruntime-result-" + std::to_string(++resultSeq_));
    core_service::CallResult* r = result.mutable_callresultreq();
    r->set_code(static_cast<::common::ErrorCode>(behaviour_.resultCode));
    if (behaviour_.echoResult) {
      std::string echo;
      for (const auto& arg : call.args()) echo += arg.value();
      r->set_message(std::move(echo));
    } else {
      r->set_message(behaviour_.resultMessage);
    }
    r->set_instanceid(call.senderid());
    r->set_requestid(call.requestid());
    pendingResults_.insert(result.messageid());
    out_.Put(std::move(result),
             behaviour_.resultFirst ? Clock::now() : Clock::now() + behaviour_.resultDelay);
  }

  void Notify(const runtime_service::NotifyRequest& n) {
    if (!behaviour_.printNotify) return;
    std::fprintf(notifyOut_, "notify %s %d %s\n", n.requestid().c_str(), static_cast<int>(n.code()),
                 n.message().c_str());
    std::fflush(notifyOut_);
  }

  const Behaviour& behaviour_;
  std::FILE* const notifyOut_;
  Outbox& out_;
  std::string state_;                     // last recovered state, handed back on checkpoint
  std::set<std::string> pendingResults_;  // messageIDs of results awaiting callResultAck
  std::uint64_t resultSeq_ = 0;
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

::grpc::Status StreamService::MessageStream(::grpc::ServerContext* context, Stream* stream) {
  Outbox out;
  Session session(behaviour_, notifyOut_, out);
  {
    std::jthread writer([&] { out.Drain(stream); });
    StreamingMessage in;
    while (stream->Read(&in)) {
      session.Handle(in);
    }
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
  const char* known[] = {"call-code",       "call-message",    "result-code",  "result-message",
                         "result-delay-ms", "result-count",    "result-first", "recover-code",
                         "recover-message", "checkpoint-code", "state",        "init-code",
                         "init-message",    "print-notify"};
  for (const char* name : known) {
    std::string env = "TWRUNTIME_";
    for (const char* p = name; *p; ++p) env.push_back(*p == '-' ? '_' : std::toupper(*p));
    if (const char* v = std::getenv(env.c_str())) values[name] = v;
  }
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0 || word.size() == 2) {
      return Fail("unexpected argument \"" + word + "\"");
    }
    word.erase(0, 2);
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
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    (isKnown ? values : extra)[name] = value;
  }

  Behaviour b;
  for (const auto& [name, value] : values) {
    if (name == "call-message") {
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
    } else {
      auto n = ParseInt(name, value);
      if (!n) return Fail(n.error());
      if (name == "call-code") b.callCode = *n;
      if (name == "result-code") b.resultCode = *n;
      if (name == "init-code") b.initCode = *n;
      if (name == "result-delay-ms") b.resultDelay = std::chrono::milliseconds(*n);
      if (name == "result-count") b.resultCount = *n;
      if (name == "recover-code") b.recoverCode = *n;
      if (name == "checkpoint-code") b.checkpointCode = *n;
    }
  }
  return b;
}

}  // namespace taskweave::test::standins::runtime
