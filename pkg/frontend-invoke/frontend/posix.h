// The POSIX instance API of the frontend: create an instance through the domain-scheduler tree,
// invoke a named instance and signal instances over the bus stream, on the HTTP/1.1 router
// (POST only, behind the tenant "0" invoke limit; without mutual TLS only for loopback peers)
// and on the HTTP/2 router (any method), which also serves the job keep-alive route.
//
// The routes hold no thread while the bus or the scheduler works: create, invoke and kill send
// their call and answer from its completion. The keep-alive route holds no thread: each open
// request is one entry of its job (one registry under one mutex); the end of its stream starts
// the job's grace period on the timer service, and a newer request of the job, waiting or
// arriving, takes the job over. A grace period that runs out sends the job-wide kill (signal 2)
// and removes the job. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"

namespace taskweave::common::httpserver {
class Router;
}
namespace taskweave::common::concurrency {
class TimerService;
}
namespace taskweave::common::ratelimit {
class InvokeManager;
}
namespace taskweave::frontend_invoke::grpc {
class Stream;
}
namespace taskweave::frontend_invoke::metadata {
class Cache;
}
namespace taskweave::frontend_invoke::schedule {
class Scheduler;
}
namespace runtime_rpc {
class StreamingMessage;
}

namespace taskweave::frontend_invoke::frontend {

inline constexpr std::string_view kPosixCreatePath = "/serverless/v1/posix/instance/create";
inline constexpr std::string_view kPosixInvokePath = "/serverless/v1/posix/instance/invoke";
inline constexpr std::string_view kPosixKillPath = "/serverless/v1/posix/instance/kill";
inline constexpr std::string_view kPosixLivePath = "/serverless/v1/posix/instance/live";
inline constexpr std::chrono::seconds kCreateDeadline{1200};
inline constexpr int kJobKillSignal = 2;

// What the POSIX handlers use; empty fields take the process-wide ones.
struct PosixDeps {
  grpc::Stream* stream = nullptr;
  schedule::Scheduler* tree = nullptr;
  metadata::Cache* metadata = nullptr;
  common::ratelimit::InvokeManager* invokeLimiter = nullptr;
  // Whether the invoke limit is on; default: the configuration's "invokeLimit"."enable".
  std::function<bool()> invokeLimitOn;
  // Whether the HTTP/1.1 routes serve loopback peers only; default: while "tlsEnable" is off
  // (callers are then not authenticated).
  std::function<bool()> loopbackOnly;
  // The pod IP of "src_instance_id"; default: POD_IP of the process.
  std::string podIP;
  common::concurrency::TimerService* timers = nullptr;
  // The unit of the keep-alive "timeout" (seconds; tests shorten it).
  std::chrono::milliseconds timeoutUnit{1000};
};

// Whether "ip:port" ("[ip]:port") names a loopback address.
bool IsLoopbackPeer(std::string_view remoteAddress);

// "*api.StreamingMessage_InvokeRsp": the Go-style name of a message's body wrapper ("<nil>"
// for a message without a body).
std::string BodyTypeName(const runtime_rpc::StreamingMessage& message);

class PosixHandler {
 public:
  explicit PosixHandler(PosixDeps deps = {});
  virtual ~PosixHandler();
  PosixHandler(const PosixHandler&) = delete;
  PosixHandler& operator=(const PosixHandler&) = delete;

  // Blocking handlers over the body the server read.
  void PosixCreate(common::httpserver::Request& req, common::httpserver::Response& rsp);
  void PosixInvoke(common::httpserver::Request& req, common::httpserver::Response& rsp);
  void PosixKill(common::httpserver::Request& req, common::httpserver::Response& rsp);
  // The same as routes: the same answers, sent from the completion of the scheduler's or the
  // bus's call.
  void PosixCreateRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
  void PosixInvokeRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
  void PosixKillRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
  // POST of the three paths, as the routes above.
  virtual void Register(common::httpserver::Router& router);

  struct Impl;

 protected:
  std::shared_ptr<Impl> impl_;
  // Whether the HTTP/1.1 invoke limit applies.
  bool limited_ = true;
};

class PosixHttp2Handler : public PosixHandler {
 public:
  explicit PosixHttp2Handler(PosixDeps deps = {});
  ~PosixHttp2Handler() override;

  // The job keep-alive route: answers when the request's grace period has ended.
  void KeepLive(common::httpserver::Request& req, common::httpserver::Responder responder);
  // Jobs with an entry (for tests and diagnostics).
  std::size_t Jobs() const;
  // Any method of the three paths and of the keep-alive path.
  void Register(common::httpserver::Router& router) override;

 private:
  struct Live;
  std::shared_ptr<Live> live_;
};

}  // namespace taskweave::frontend_invoke::frontend
