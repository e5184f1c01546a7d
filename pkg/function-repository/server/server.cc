/*
 * Turns each HTTP request into a RouterCtx, runs its handler chain on an executor thread, and
 * controls how serving starts, is waited for and stops. RouterGroup::Add freezes the group's
 * middleware and the route's handlers into one shared chain and registers a callback that builds
 * the context and submits Next. Handlers pass the tenant and resource along through values_; the
 * first Reply wins, and the context's destructor answers if none was made. Impl holds the server,
 * the health endpoint and the exit flag under one mutex, where Start, Wait and GraceExit meet.
 */
#include "pkg/function-repository/server/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>

#include "pkg/common/healthcheck/healthcheck.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::server {
namespace {

namespace http = common::httpserver;
using common::logger::GetLogger;

constexpr std::string_view kTenantKey = "tenant";
constexpr std::string_view kResourceKey = "resource";

// Decodes in one pass and leaves malformed escapes as they stand: "a%2Fb" gives "a/b", while "%zz"
// and a trailing "%4" come out unchanged. Decoded output is not scanned again, so "%2541" yields
// "%41". A "+" stays a plus.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test must come first, as it guards the reads of s[i + 1] and s[i + 2]; the digit
    // tests keep std::stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return host == "localhost";
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = http::CleanPath(std::string(base) + "/" + std::string(rel));
  // The trailing slash follows rel, whatever CleanPath leaves: "/a" with "b/" ends as "/a/b/", and
  // "/a" with "b" as "/a/b".
  const bool relSlash = rel.back() == '/';
  const bool joinedSlash = !joined.empty() && joined.back() == '/';
  if (relSlash && !joinedSlash) joined.push_back('/');
  // The size test keeps the root "/" from shrinking to an empty path.
  if (!relSlash && joinedSlash && joined.size() > 1) joined.pop_back();
  return joined;
}

RouterCtx::RouterCtx(http::Request& request, http::Responder responder,
                     std::shared_ptr<const std::vector<HandlerFunc>> chain, const Parts* parts)
    : method_(request.method),
      path_(PercentDecode(request.path)),
      rawQuery_(request.query),
      body_(request.body),
      remoteAddress_(request.remoteAddress),
      hasBody_(!request.body.empty()),
      responder_(std::move(responder)),
      chain_(std::move(chain)),
      parts_(parts),
      cancel_(common::etcd3::Context::WithCancel(common::etcd3::Context::Background())) {
  // A streamed body is taken over as a reader; otherwise bodyReader_ stays as default-constructed
  // and TakeBodyReader falls back to body_.
  if (request.Streamed()) bodyReader_ = request.TakeBody();
  headers_.reserve(request.headers.size());
  for (const auto& h : request.headers) headers_.emplace_back(h.name, h.value);
  for (const auto& p : request.Params()) params_.emplace_back(p.name, p.value);
  // The request's context ends when the client goes away.
  onGone_.emplace(request.ClientGone(), std::function<void()>([c = cancel_] { c.Cancel(); }));
}

// Unhooks the client-gone callback first: destroying a std::stop_callback waits for a call running
// on another thread, so none runs while the members are torn down. The cancel then reaches work
// that still holds a copy of Ctx().
RouterCtx::~RouterCtx() {
  onGone_.reset();
  cancel_.Cancel();
  // A chain that ended without replying is answered here with 200 and an empty body.
  if (!replied_) Reply(200, {}, {});
}

// index_ is the 1-based position of the running handler and is shared by nested calls. With two
// handlers, the first runs at 1; if it calls Next, the second runs at 2 and the inner loop leaves
// index_ at 3, so the outer loop finds nothing to repeat. Abort sets it to the chain's size, and
// the next increment ends the loop.
void RouterCtx::Next() {
  ++index_;
  while (index_ <= chain_->size()) {
    (*chain_)[index_ - 1](*this);
    ++index_;
  }
}

// A second call gets an empty reader, whichever kind of route this is, so only one handler in the
// chain can consume the body.
http::BodyReader RouterCtx::TakeBodyReader() {
  if (bodyTaken_) return http::BodyReader(std::string_view());
  bodyTaken_ = true;
  if (bodyReader_.Streamed()) return std::move(bodyReader_);
  return http::BodyReader(std::string_view(body_));
}

std::optional<std::string> RouterCtx::Header(std::string_view name) const {
  // Names compare without regard to case, and the first match in request order wins. The size
  // check also keeps std::equal from reading past the end of name.
  for (const auto& [k, v] : headers_) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RouterCtx::Query(std::string_view key) const {
  // A throwaway Request holding just the query string lets QueryValue do the parsing.
  http::Request r;
  r.query = rawQuery_;
  return r.QueryValue(key);
}

// Values are decoded on each read, as params_ keeps them undecoded. An unknown name and an empty
// value both give "".
std::string RouterCtx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return PercentDecode(v);
  }
  return {};
}

std::string RouterCtx::ClientIP() const {
  if (auto f = Header("X-Forwarded-For")) {
    std::string first = f->substr(0, f->find(','));
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    if (!first.empty()) return first;
  }
  if (auto r = Header("X-Real-Ip"); r && !r->empty()) return *r;
  // Cutting at the last colon spares the colons inside an IPv6 address: "[::1]:8080" becomes
  // "[::1]", then "::1" once the brackets go.
  const std::size_t colon = remoteAddress_.rfind(':');
  std::string host = colon == std::string::npos ? remoteAddress_ : remoteAddress_.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

void RouterCtx::Reply(int status, std::string_view contentType, std::string body) {
  // Must stay ahead of the status_ assignment, so that Status() keeps reporting what was really
  // sent. The flag has no lock, since one thread at a time uses the context.
  if (replied_) return;
  replied_ = true;
  status_ = status;
  http::Response& r = responder_.Reply();
  r.status = status;
  // An empty content type is sent as an empty header, which keeps clients from guessing.
  r.SetHeader("Content-Type", std::string(contentType));
  r.body = std::move(body);
  responder_.Send();
}

void RouterCtx::InitResourceInfo(ResourceInfo info) {
  values_[std::string(kResourceKey)] = std::move(info);
}
void RouterCtx::InitTenantInfo(TenantInfo info) {
  values_[std::string(kTenantKey)] = std::move(info);
}

ResourceInfo RouterCtx::GetResourceInfo() const {
  auto it = values_.find(kResourceKey);
  if (it == values_.end()) return {};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  const auto* r = std::any_cast<ResourceInfo>(&it->second);
  return r != nullptr ? *r : ResourceInfo{};
}

Result<TenantInfo> RouterCtx::GetTenantInfo() const {
  auto it = values_.find(kTenantKey);
  const auto* t = it == values_.end() ? nullptr : std::any_cast<TenantInfo>(&it->second);
  if (t == nullptr) return Fail(errmsg::TenantInfoNotExist().AsError());
  return *t;
}

// mu guards srv, health and exiting. port is atomic, so Port() needs no lock.
struct Engine::Impl {
  EngineOptions options;
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>(http::RouterProfile::kRest);
  common::concurrency::ElasticExecutor executor;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<http::Server> srv;
  std::unique_ptr<common::healthcheck::HealthServer> health;
  bool exiting = false;
  std::atomic<uint16_t> port{0};
};

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// The servers stop with no grace before the executor does, because their route callbacks submit to
// that executor through a raw Impl pointer.
Engine::~Engine() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->srv) impl_->srv->Stop(std::chrono::milliseconds(0));
    if (impl_->health) impl_->health->Stop(std::chrono::milliseconds(0));
  }
  impl_->executor.Stop();
}

RouterGroup Engine::Group(std::string_view path, std::vector<HandlerFunc> handlers) {
  return RouterGroup(this, JoinPaths("/", path), std::move(handlers));
}

void RouterGroup::GET(std::string_view path, std::vector<HandlerFunc> h) {
  Add("GET", path, std::move(h));
}
void RouterGroup::POST(std::string_view path, std::vector<HandlerFunc> h) {
  Add("POST", path, std::move(h));
}
void RouterGroup::PUT(std::string_view path, std::vector<HandlerFunc> h) {
  Add("PUT", path, std::move(h));
}
void RouterGroup::DELETE(std::string_view path, std::vector<HandlerFunc> h) {
  Add("DELETE", path, std::move(h));
}
void RouterGroup::PUTStream(std::string_view path, std::vector<HandlerFunc> h) {
  Add("PUT", path, std::move(h), true);
}

// The child gets its own copy of the middleware, parent's first, so a later Use on the parent does
// not reach it.
RouterGroup RouterGroup::Group(std::string_view path, std::vector<HandlerFunc> handlers) const {
  std::vector<HandlerFunc> mw = middleware_;
  for (auto& h : handlers) mw.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, path), std::move(mw));
}

void RouterGroup::Use(std::vector<HandlerFunc> handlers) {
  for (auto& h : handlers) middleware_.push_back(std::move(h));
}

void RouterGroup::Add(std::string_view method, std::string_view path,
                      std::vector<HandlerFunc> handlers, bool streamed) {
  // The chain is a snapshot: Use affects only routes added after it. All requests of the route
  // share it, so handlers may be called concurrently.
  auto chain = std::make_shared<std::vector<HandlerFunc>>(middleware_);
  for (auto& h : handlers) chain->push_back(std::move(h));
  Engine::Impl* impl = engine_->impl_.get();
  auto handler = [impl, chain = std::shared_ptr<const std::vector<HandlerFunc>>(chain)](
                     http::Request& request, http::Responder responder) {
    // One copy of the request; the chain runs off the I/O thread.
    auto ctx =
        std::make_shared<RouterCtx>(request, std::move(responder), chain, impl->options.parts);
    // When the executor refuses the task, the reply is sent from the calling thread and no handler
    // runs.
    if (!impl->executor.Submit([ctx] { ctx->Next(); })) ctx->Reply(503, {}, {});
  };
  if (streamed) {
    impl->router->HandleStream(method, JoinPaths(base_, path), std::move(handler));
  } else {
    impl->router->HandleAsync(method, JoinPaths(base_, path), std::move(handler));
  }
}

Status Engine::Run(const std::string& address) {
  if (auto st = Start(address); !st) return st;
  return Wait();
}

Status Engine::Start(const std::string& address) {
  Impl& d = *impl_;
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string portText = colon == std::string::npos ? "0" : address.substr(colon + 1);
  http::ServerOptions so;
  so.port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
  so.ioThreads = d.options.ioThreads;
  so.maxBodyBytes = d.options.maxBodyBytes;
  so.readTimeout = d.options.readTimeout;
  so.idleTimeout = d.options.idleTimeout;
  common::tls::SslCtxPtr sslCtx;
  if (d.options.tls.TLSEnable) {
    // Client certificates are trusted from the configured CA only; an unreadable CA refuses
    // the start instead of serving a TLS that lets no client in.
    if (auto pool = common::tls::GetX509CACertPool(d.options.tls.RootCAFile); !pool) {
      return Fail(pool.error());
    }
    auto ctx = common::tls::NewServerContext(
        common::tls::NewTLSConfig(common::tls::BuildServerTLSConfOpts(d.options.tls)));
    if (!ctx) return Fail(ctx.error());
    sslCtx = std::move(*ctx);
    so.tls = sslCtx.get();
    so.address = host.empty() ? "0.0.0.0" : host;
    common::healthcheck::Options ho;
    ho.port = d.options.healthPort;
    auto health = common::healthcheck::HealthServer::Start(
        d.options.healthIP, d.options.tls.ModuleCertFile, d.options.tls.ModuleKeyFile, nullptr, ho);
    if (health) {
      std::lock_guard lock(d.mu);
      d.health = std::move(*health);
    }
  } else {
    // Tenant headers are trusted only from authenticated callers: without TLS, loopback only.
    so.address = IsLoopback(host) ? host : "127.0.0.1";
    GetLogger().Warnf("mutual TLS is off: serving on loopback only, address %s",
                      so.address + ":" + portText);
  }
  auto srv = http::Server::Create(so, std::shared_ptr<const http::Router>(d.router));
  if (!srv) return Fail(srv.error());
  // The raw pointer outlives the move into d.srv, so the server can be started without holding mu.
  http::Server* server = srv->get();
  {
    std::lock_guard lock(d.mu);
    // Checked under the lock that GraceExit sets it under: either GraceExit finds the server
    // stored, or this start sees the flag and gives up.
    if (d.exiting) return Fail("http: Server closed");
    d.srv = std::move(*srv);
  }
  if (auto st = server->Start(); !st) return st;
  // The port is read back from the server, since a requested port of 0 is known only after
  // binding.
  d.port.store(server->Port());
  return Ok();
}

Status Engine::Wait() {
  http::Server* server = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    server = impl_->srv.get();
  }
  if (server == nullptr) return Fail("http: Server closed");
  // Blocks outside the lock; holding mu here would keep GraceExit from ever reaching the server it
  // has to stop.
  return server->Wait();
}

uint16_t Engine::Port() const { return impl_->port.load(); }

void Engine::GraceExit() { GraceExit(impl_->options.graceTimeout); }

void Engine::GraceExit(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  http::Server* server = nullptr;
  {
    std::lock_guard lock(d.mu);
    d.exiting = true;
    server = d.srv.get();
  }
  // Stop may take the whole grace time, so it runs unlocked. A timeout is only logged, and the
  // exit goes on.
  if (server != nullptr && !server->Stop(grace)) {
    GetLogger().Errorf("failed to shutdown repository: %s", "context deadline exceeded");
  }
  {
    std::lock_guard lock(d.mu);
    // The health endpoint stops last, so it is still up while requests drain.
    if (d.health) d.health->Stop();
  }
  GetLogger().Infof("repository grace exit");
}

}  // namespace taskweave::function_repository::server
