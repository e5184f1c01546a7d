// The repository's HTTP server layer: an Engine that owns the router (kRest profile) and the
// HTTP server, RouterGroups that register routes with gin-style handler chains, and RouterCtx,
// the request context every handler receives.
//
// Handlers block on etcd and the object store, so no handler runs on an I/O thread: each route
// copies its request once (body included) and runs its chain on the engine's elastic executor.
// A streaming route (PUTStream) copies the header only; its handlers read the body as it
// arrives (TakeBodyReader), with the engine's body cap and read time-out still in force.
// A request's cancellation context ends when its client goes away. Routes are registered
// before Run (or Start); Run, Wait and GraceExit may be called from different threads.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::server {

class RouterCtx;
using HandlerFunc = std::function<void(RouterCtx&)>;

// One request as the handlers see it: a copy of the request, its reply, the handler chain's
// position and the per-request values ("tenant", "resource"). It implements Context.
class RouterCtx : public Context {
 public:
  RouterCtx(common::httpserver::Request& request, common::httpserver::Responder responder,
            std::shared_ptr<const std::vector<HandlerFunc>> chain, const Parts* parts);
  ~RouterCtx() override;

  // Runs the rest of the chain (middleware call it around what follows them).
  void Next();
  // Stops the chain after the current handler.
  void Abort() { index_ = chain_->size(); }

  // The request.
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }  // percent-decoded
  const std::string& RawQuery() const { return rawQuery_; }
  const std::string& Body() const { return body_; }
  bool HasBody() const { return hasBody_; }
  // The body as a reader, taken once: of a streaming route, pieces as the client sends them
  // (Read blocks, which the chain's thread may do); of any other route, the copied body.
  common::httpserver::BodyReader TakeBodyReader();
  const std::string& RemoteAddress() const { return remoteAddress_; }
  // The client address: forwarding headers first, then the peer's host.
  std::string ClientIP() const;
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Query(std::string_view key) const;
  std::string Param(std::string_view name) const;

  // The reply (once; later calls are ignored). The status is kept for the interface log.
  void Reply(int status, std::string_view contentType, std::string body);
  bool Replied() const { return replied_; }
  int Status() const { return status_; }

  // Context.
  common::etcd3::Context Ctx() const override { return cancel_; }
  RouterCtx* RouterContext() const override { return const_cast<RouterCtx*>(this); }
  void InitResourceInfo(ResourceInfo info) override;
  void InitTenantInfo(TenantInfo info) override;
  ResourceInfo GetResourceInfo() const override;
  Result<TenantInfo> GetTenantInfo() const override;
  const Parts& Repo() const override { return *parts_; }

 private:
  std::string method_, path_, rawQuery_, body_, remoteAddress_;
  bool hasBody_ = false;
  common::httpserver::BodyReader bodyReader_;
  bool bodyTaken_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  common::httpserver::Responder responder_;
  std::shared_ptr<const std::vector<HandlerFunc>> chain_;
  std::size_t index_ = 0;
  const Parts* parts_;
  bool replied_ = false;
  int status_ = 0;
  common::etcd3::Context cancel_;
  std::optional<std::stop_callback<std::function<void()>>> onGone_;
};

class Engine;

// Registers routes under a path with the group's middleware before the routes' handlers.
class RouterGroup {
 public:
  void GET(std::string_view path, std::vector<HandlerFunc> handlers);
  void POST(std::string_view path, std::vector<HandlerFunc> handlers);
  void PUT(std::string_view path, std::vector<HandlerFunc> handlers);
  void DELETE(std::string_view path, std::vector<HandlerFunc> handlers);
  // A PUT route whose body is streamed to its handlers (RouterCtx::TakeBodyReader).
  void PUTStream(std::string_view path, std::vector<HandlerFunc> handlers);
  RouterGroup Group(std::string_view path, std::vector<HandlerFunc> handlers = {}) const;
  void Use(std::vector<HandlerFunc> handlers);
  const std::string& BasePath() const { return base_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base, std::vector<HandlerFunc> middleware)
      : engine_(engine), base_(std::move(base)), middleware_(std::move(middleware)) {}
  void Add(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers,
           bool streamed = false);
  Engine* engine_;
  std::string base_;
  std::vector<HandlerFunc> middleware_;
};

struct EngineOptions {
  common::tls::MutualTLSConfig tls;
  std::size_t maxBodyBytes = 64u << 20;  // over it: 413 before any handler
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The TLS health endpoint: ip is POD_IP, port 8090 unless set.
  std::string healthIP;
  uint16_t healthPort = 8090;
  std::chrono::milliseconds graceTimeout{std::chrono::seconds(30)};
  int ioThreads = 2;
  // What every request's context hands out (Context::Repo); it outlives the engine. Required
  // by handlers that read the configuration or the stores.
  const Parts* parts = nullptr;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  RouterGroup Group(std::string_view path, std::vector<HandlerFunc> handlers = {});

  // Serves on address ("host:port") until the server stops: without TLS on 127.0.0.1 (or the
  // host when it is a loopback address), with TLS on the host given, client certificates
  // verified against the root CA file only. Returns why serving ended ("http: Server closed"
  // after GraceExit) or why it could not start.
  Status Run(const std::string& address);
  // Run in two steps: Start binds and starts serving (the port is known when it returns), Wait
  // blocks until serving ends and returns why, as Run does.
  Status Start(const std::string& address);
  Status Wait();
  // The port serving listens on, once Run or Start has bound it (0 before).
  uint16_t Port() const;
  // Stops accepting, lets requests in flight finish within the grace time (the configured one,
  // or the one given), logs the outcome.
  void GraceExit();
  void GraceExit(std::chrono::milliseconds grace);

 private:
  friend class RouterGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "path.Join(base, rel)" keeping rel's trailing "/"; an empty rel is base itself.
std::string JoinPaths(std::string_view base, std::string_view rel);

}  // namespace taskweave::function_repository::server
