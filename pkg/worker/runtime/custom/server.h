// The local runtime API of the custom kind: a bootstrap script signals ready, long-polls for the
// next invocation and posts each result or error, on 127.0.0.1 over HTTP/1.1. Behind it the
// EventManager keeps a queue of at most 8 invocations and, per invoke ID, the waiter of its
// answer.
//
// A poll never holds an I/O thread: it keeps its Responder among the waiting polls until a
// queued invocation, its 180 s time-out or the poller's going away ends it, whichever claims it
// first. Each queued invocation goes to exactly one poll. The waiting polls, the queue and the
// waiters are under one lock, never held while waiting or answering. One Server per process
// (GetServer); tests make their own. All calls are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/runtime/custom/config/config.h"

namespace taskweave::common::httpserver {
class Server;
class Router;
class Request;
class Responder;
}  // namespace taskweave::common::httpserver

namespace taskweave::worker::runtime::custom {

struct InvokeRequest {
  std::string Event;
  std::string LogOption;
  std::string TraceID;
  std::string InvokeID;
  // Caller credentials under "x-access-key", "x-secret-key", "x-auth-token", "x-security-token".
  std::map<std::string, std::string> Extra;
  std::string FutureID;
  std::string RuntimeID;
};

struct Error {
  std::int32_t Code = 0;
  std::string Message;
};

struct InvokeResponse {
  std::optional<custom::Error> Error;
  std::string Result;
  std::string Logs;
  std::string InvokeID;
};

// The once-only ready signal of the runtime.
class ReadyChannel {
 public:
  enum class State { kOpen, kSignalled, kConsumed };
  // The first call signals and closes; true for it.
  bool Signal();
  // What a load waiting for the signal sees: kSignalled is taken (it becomes kConsumed).
  State Take();
  State Peek() const;
  // Waits until the signal is there (or consumed), or until `wake` says to stop; the waker
  // must call Notify after changing what `wake` reads.
  template <class Wake>
  void WaitUntil(Wake wake) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::kOpen || wake(); });
  }
  void Notify();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kOpen;
};

class EventManager {
 public:
  static constexpr std::size_t kQueueSize = 8;
  // How a waiting poll ends.
  enum class PollEnd { kRequest, kTimeout, kGone, kClosed };
  // A poll's delivery: with kRequest the request, or none for an empty queue entry.
  using PollCallback = std::function<void(PollEnd, std::optional<InvokeRequest>)>;

  explicit EventManager(std::chrono::milliseconds nextTimeout = std::chrono::seconds(600))
      : nextTimeout_(nextTimeout) {}
  // Registers the waiter of the request's invoke ID, then queues the request (handing it to a
  // waiting poll when there is one), waiting while 8 are queued; GetResponse collects the
  // answer. Errors: "request is nil", "request channel closed".
  Status PutRequest(const std::optional<InvokeRequest>& request);
  // Queues an empty entry (the poll that takes it answers 204).
  void PutEmpty();
  // Gives the answer to its waiter. Errors: "response is nil", "invokeID %s isn't exist",
  // "invokeID %s has been answered".
  Status PutResponse(const std::optional<InvokeResponse>& response);
  // Waits without a time limit for the answer of that ID, then releases the waiter; none when
  // the ID has no waiter.
  std::optional<InvokeResponse> GetResponse(const std::string& invokeID);
  // Waits up to the next time-out (600 s) for a queued request.
  std::optional<InvokeRequest> NextRequest();
  void Release(const std::string& invokeID);
  bool isAvailable(const std::string& invokeID) const;
  // The poll side: a queued request with a waiter goes to `deliver` at once (requests without
  // a waiter are dropped); else the poll waits, keyed by the returned id, until a request
  // arrives or CancelPoll. closed is set when the queue is closed.
  struct PollStart {
    bool taken = false;  // request holds what the queue gave at once
    std::optional<InvokeRequest> request;
    std::uint64_t pollID = 0;
    bool closed = false;
  };
  PollStart StartPoll(PollCallback deliver);
  // The poll's delivery when it was still waiting (it then gets nothing); empty otherwise. The
  // caller drops it outside any lock of its own.
  PollCallback CancelPoll(std::uint64_t pollID);
  // Closes the queue and hands back the polls still waiting.
  std::vector<PollCallback> Close();
  // Puts a request back without waiting; false when the queue is full.
  bool Requeue(InvokeRequest request);
  std::size_t Queued() const;
  std::size_t WaitingPolls() const;

 private:
  struct Waiter {
    std::optional<InvokeResponse> response;
    bool answered = false;
  };
  // The first queued entry with a waiter (or empty); entries without one are dropped.
  bool PopAvailableLocked(std::optional<InvokeRequest>& out);

  const std::chrono::milliseconds nextTimeout_;
  mutable std::mutex mu_;
  std::condition_variable queueCv_;   // room in the queue, or a request queued
  std::condition_variable answerCv_;  // an answer arrived
  std::deque<std::optional<InvokeRequest>> queue_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> waitMap_;
  std::deque<std::pair<std::uint64_t, PollCallback>> polls_;
  std::uint64_t nextPoll_ = 0;
  bool closed_ = false;
};

struct ServerOptions {
  std::uint16_t port = 0;
  std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(600);
  std::chrono::milliseconds pollTimeout = std::chrono::seconds(180);
  common::concurrency::TimerService* timers = nullptr;  // null: the process's
  config::Store* files = nullptr;                       // null: the process's
};

class Server {
 public:
  // Builds the routes and the HTTP server (not yet listening).
  static Result<std::shared_ptr<Server>> Create(ServerOptions options);
  ~Server();

  // Binds and serves on the server's own threads. When it cannot bind, or once a Stop has ended
  // the serving, logs "http server listenAndServe error: %s" and is unhealthy for good.
  void Start();
  // Binds and serves on the server's own threads (tests), without that log.
  Status Listen();
  void Stop();
  std::uint16_t Port() const;
  bool Healthy() const { return healthy_.load(); }
  EventManager& Events() { return events_; }
  ReadyChannel& Ready() { return ready_; }
  const config::ServerConfiguration& ServerConfig() const { return serverConfig_; }

  // Route handlers.
  void ReadyRoute();
  void NextRequest(common::httpserver::Request& req, common::httpserver::Responder rsp);
  void ReplyResult(common::httpserver::Request& req, common::httpserver::Responder rsp);
  void ReplyError(common::httpserver::Request& req, common::httpserver::Responder rsp);

  // header name -> value of a delivered request (names from serverHeaders, canonical).
  std::vector<std::pair<std::string, std::string>> setResponseHeader(
      const InvokeRequest& request) const;
  // Whether the body fits maxRequestBodySize of runtime.json.
  bool checkResponseLength(std::string_view body) const;

 private:
  explicit Server(ServerOptions options, config::ServerConfiguration serverConfig);
  void processResult(common::httpserver::Request& req, common::httpserver::Responder rsp,
                     bool isError);
  struct Poll;
  void Deliver(const std::shared_ptr<Poll>& poll, EventManager::PollEnd end,
               std::optional<InvokeRequest> request);
  void PollEnded(std::uint64_t pollID, bool timedOut);

  ServerOptions options_;
  config::ServerConfiguration serverConfig_;
  std::atomic<bool> healthy_{true};
  EventManager events_;
  ReadyChannel ready_;
  std::shared_ptr<common::httpserver::Router> router_;
  std::unique_ptr<common::httpserver::Server> http_;
  std::mutex startMu_;
  bool started_ = false;
  std::atomic<bool> serving_{false};  // started by Start, not yet stopped
};

// The process-wide server. Reads the settings on every call ("failed to get serverConfig, err:
// %s"); the first successful call creates the server at the port of address; later calls
// return it whatever they pass.
Result<std::shared_ptr<Server>> GetServer(const std::string& address);

}  // namespace taskweave::worker::runtime::custom
