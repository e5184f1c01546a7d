#include "pkg/common/httpserver/server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "pkg/common/httpserver/internal/state.h"

namespace taskweave::common::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using internal::LoopTimer;
using internal::ServerState;
using internal::TcpAcceptor;
using internal::TcpSocket;

namespace {

// The accept loop: runs on the first event loop; each accepted socket is placed on the next
// loop in turn. Out of descriptors (and other accept failures) it backs off, 5 ms doubling to
// 1 s, instead of spinning.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  explicit AcceptLoop(std::shared_ptr<ServerState> state)
      : state_(std::move(state)), acceptor_(*state_->contexts[0]), backoff_(*state_->contexts[0]) {}

  TcpAcceptor& Acceptor() { return acceptor_; }

  void Accept() {
    asio::io_context& target = state_->PickContext();
    acceptor_.async_accept(
        target, [self = shared_from_this(), &target](const error_code& ec, TcpSocket socket) {
          self->OnAccept(ec, std::move(socket), target);
        });
  }

  // Runs on the first loop.
  void Close() {
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  }

 private:
  void OnAccept(const error_code& ec, TcpSocket socket, asio::io_context& target) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      backoff_.expires_after(delay_);
      backoff_.async_wait([self = shared_from_this()](const error_code& e) {
        if (!e && !self->closed_) self->Accept();
      });
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state_->tls) {
      internal::LaunchTls(state_, target, std::move(socket));
    } else {
      internal::LaunchPlain(state_, target, std::move(socket));
    }
    Accept();
  }

  std::shared_ptr<ServerState> state_;
  TcpAcceptor acceptor_;
  LoopTimer backoff_;
  std::chrono::milliseconds delay_{0};
  bool closed_ = false;
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<AcceptLoop> accept;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  bool drainedInTime = true;
  std::optional<Error> startError;
  uint16_t port = 0;
  std::jthread stopper;  // a Stop asked for on one of the server's own threads

  bool OnServerThread() const {
    for (const auto& c : state->contexts) {
      if (c->get_executor().running_in_this_thread()) return true;
    }
    return false;
  }
  bool DoStop(std::chrono::milliseconds drain);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options, AsyncHandler root) {
  if (!root) return Fail("http server: no handler");
  if (options.ioThreads < 1) options.ioThreads = 1;
  auto impl = std::make_unique<Impl>();
  impl->state = std::make_shared<ServerState>();
  ServerState& s = *impl->state;
  if (options.tls != nullptr) {
    auto tls = internal::MakeTlsContext(options.tls);
    if (!tls) return Fail(tls.error());
    if (options.h2) internal::OfferH2(options.tls);
    s.tls = std::move(*tls);
    options.h2c = false;
  }
  for (int i = 0; i < options.ioThreads; ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(1));
    s.work.emplace_back();
    // Makes the loop's socket machinery now: made lazily, it would fail (and throw) in the
    // accept that first needs it when the process is out of descriptors.
    try {
      TcpSocket probe(*s.contexts.back());
    } catch (const std::exception& e) {
      return Fail(std::string("http server: ") + e.what());
    }
  }
  s.options = std::move(options);
  s.options.tls = nullptr;  // held by s.tls
  s.root = std::move(root);
  impl->accept = std::make_shared<AcceptLoop>(impl->state);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options,
                                               std::shared_ptr<const Router> router) {
  if (!router) return Fail("http server: no router");
  if (!options.streamBody) {
    options.streamBody = [r = router.get()](std::string_view method, std::string_view path) {
      return r->StreamsBody(method, path);
    };
  }
  return Create(std::move(options), Router::Root(std::move(router)));
}

Server::~Server() {
  Stop(std::chrono::milliseconds(0));
  if (impl_->stopper.joinable()) impl_->stopper.join();
}

namespace {

Result<tcp::endpoint> Resolve(const ServerOptions& o) {
  error_code ec;
  std::string host = o.address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return o.ipv4Only ? tcp::endpoint(tcp::v4(), o.port) : tcp::endpoint(tcp::v6(), o.port);
  }
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    if (o.ipv4Only && !address.is_v4()) {
      return Fail("listen tcp4 " + o.address + ":" + std::to_string(o.port) +
                  ": address is not IPv4");
    }
    return tcp::endpoint(address, o.port);
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(o.port), ec);
  if (ec)
    return Fail("listen tcp " + o.address + ":" + std::to_string(o.port) + ": " + ec.message());
  for (const auto& entry : results) {
    if (!o.ipv4Only || entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return Fail("listen tcp4 " + o.address + ":" + std::to_string(o.port) + ": no IPv4 address");
}

}  // namespace

Status Server::Start() {
  Impl& m = *impl_;
  ServerState& s = *m.state;
  // Held throughout, so a concurrent Stop sees either no threads or all of them.
  std::lock_guard lock(m.mu);
  if (m.started) return Fail("http server: already started");
  if (m.stopping) return Fail("http server: stopped");
  m.started = true;
  auto fail = [&](std::string text) -> Status {
    m.accept->Close();
    m.stopping = true;
    m.stopped = true;
    m.startError = Error(text);
    m.cv.notify_all();
    return Fail(std::move(text));
  };
  auto ep = Resolve(s.options);
  if (!ep) return fail(ep.error().Text());
  TcpAcceptor& acceptor = m.accept->Acceptor();
  error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6() && s.options.address.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec && s.options.address.empty() && ep->address().is_v6()) {
    // No IPv6 on this host: all IPv4 interfaces.
    ec.clear();
    *ep = tcp::endpoint(tcp::v4(), s.options.port);
    acceptor.close(ec);
    acceptor.open(ep->protocol(), ec);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen tcp " + s.options.address + ":" + std::to_string(s.options.port) + ": " +
                ec.message());
  }
  m.port = acceptor.local_endpoint(ec).port();
  for (std::size_t i = 0; i < s.contexts.size(); ++i) {
    s.work[i].emplace(asio::make_work_guard(*s.contexts[i]));
  }
  asio::post(*s.contexts[0], [loop = m.accept] { loop->Accept(); });
  for (auto& c : s.contexts) {
    s.threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  return Ok();
}

uint16_t Server::Port() const { return impl_->port; }

bool Server::Stop(std::chrono::milliseconds drain) {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    if (m.stopping) {
      if (m.OnServerThread()) return false;
      // Another Stop is in charge (or Start failed); wait for it to finish.
      m.cv.wait(lock, [&] { return m.stopped; });
      return m.drainedInTime;
    }
    m.stopping = true;
    if (!m.started) {
      m.stopped = true;
      m.cv.notify_all();
      return true;
    }
    if (m.OnServerThread()) {
      // Joining this thread from itself is impossible: stop on a thread of its own.
      m.stopper = std::jthread([&m, drain] { (void)m.DoStop(drain); });
      return false;
    }
  }
  return m.DoStop(drain);
}

bool Server::Impl::DoStop(std::chrono::milliseconds drain) {
  ServerState& s = *state;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;  // from here no connection registers
  }
  asio::post(*s.contexts[0], [loop = accept] { loop->Close(); });
  for (auto& c : s.Live()) c->Shutdown();
  bool inTime;
  {
    std::unique_lock lock(s.mu);
    inTime = s.cv.wait_for(lock, drain, [&] { return s.open == 0; });
  }
  if (!inTime) {
    for (auto& c : s.Live()) c->Cut();
    std::unique_lock lock(s.mu);
    // Cut connections close as soon as their loop has run them (and written their answers).
    s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.open == 0; });
  }
  for (auto& w : s.work) w.reset();
  for (auto& c : s.contexts) c->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  // Nothing runs the loops any more: answers that arrive later are discarded, and what is
  // still queued is run (or freed) here, which drops its references to the connections.
  for (auto& c : s.Live()) c->ClosePosts();
  for (auto& c : s.contexts) {
    c->restart();
    c->poll();
  }
  std::lock_guard lock(mu);
  drainedInTime = inTime;
  stopped = true;
  cv.notify_all();
  return inTime;
}

Status Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  if (impl_->startError) return Fail(*impl_->startError);
  return Fail("http: Server closed");
}

}  // namespace taskweave::common::httpserver
