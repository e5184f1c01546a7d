#include "pkg/common/httpserver/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>  // before Asio (coroutine support detection on g++ 12)
#include <vector>

namespace taskweave::common::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Live connections, so Stop() can close idle ones and wait for busy ones.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Runs on the session's strand: close now if idle, else after the response in flight.
  virtual void Shutdown() = 0;
  // Closes the socket whatever its state (after the drain deadline).
  virtual void Abort() = 0;
};

// The parts of the server that sessions use.
struct ServerState {
  ServerOptions options;
  AsyncHandler root;
  // Declared before the io_context: sessions destroyed with its pending handlers unregister
  // themselves and use the TLS context.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  uint64_t nextSession = 0;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::unique_ptr<asio::ssl::context> ssl;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  uint64_t Register(std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(mu);
    uint64_t id = nextSession++;
    sessions.emplace(id, std::move(s));
    return id;
  }
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    cv.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  ~ServerState() {
    if (ssl) {
      // asio's context frees the callback data it installed itself; the shared context may
      // carry data of its owner, which must not be freed here: then keep the wrapper alive.
      SSL_CTX* h = ssl->native_handle();
      if (SSL_CTX_get_app_data(h) != nullptr || SSL_CTX_get_default_passwd_cb_userdata(h)) {
        (void)ssl.release();
      }
    }
  }
};

}  // namespace

struct Server::Impl : ServerState {
  void Accept();
  template <class Stream>
  void Launch(tcp::socket socket);
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ServerState* server, Stream stream, std::string remote)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)) {}
  ~Session() override { server_->Unregister(id_); }

  void Run(uint64_t id) {
    id_ = id;
    if constexpr (kTls) {
      ArmTimeout();
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  void Shutdown() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      self->closeAfterResponse_ = true;
      if (!self->busy_) self->Close();
    });
  }
  void Abort() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  auto Executor() { return stream_.get_executor(); }
  beast::tcp_stream& Tcp() {
    if constexpr (kTls) {
      return beast::get_lowest_layer(stream_);
    } else {
      return stream_;
    }
  }
  void ArmTimeout() {
    if (server_->options.idleTimeout.count() > 0) {
      Tcp().expires_after(server_->options.idleTimeout);
    } else {
      Tcp().expires_never();
    }
  }

  void Read() {
    if (closeAfterResponse_) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
    parser_->body_limit(server_->options.maxBodyBytes);
    ArmTimeout();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  // A client that sent "Expect: 100-continue" waits for the interim answer before the body.
  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    auto& req = parser_->get();
    auto expect = req[http::field::expect];
    if (!parser_->is_done() &&
        EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit) return Reject(413);
      if (ec == http::error::header_limit) return Reject(431);
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::eof || ec.category() == asio::ssl::error::get_stream_category()) {
        return Close();
      }
      return Reject(400);
    }
    busy_ = true;
    Tcp().expires_never();
    auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    headers_.clear();
    for (const auto& f : req) {
      headers_.push_back(
          HeaderField{std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size())});
    }
    Request r;
    r.method = std::string_view(req.method_string().data(), req.method_string().size());
    r.target = std::string_view(req.target().data(), req.target().size());
    std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string_view::npos) r.query = r.target.substr(q + 1);
    r.body = req.body();
    r.headers = headers_;
    r.remoteAddress = remote_;
    r.tls = kTls;
    auto self = this->shared_from_this();
    Responder responder([self](Response&& response) {
      // From any thread: the write happens on the session's strand.
      asio::post(self->Executor(), [self, response = std::move(response)]() mutable {
        self->Write(std::move(response));
      });
    });
    try {
      server_->root(r, std::move(responder));
    } catch (...) {
      // The handler's Responder (if it still held it) answers 500 as it unwinds.
    }
  }

  void Reject(int status) {
    keepAlive_ = false;
    busy_ = true;
    Response r;
    r.status = status;
    Write(std::move(r));
  }

  void Write(Response&& response) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(response.status));
    res->version(11);
    for (auto& [name, value] : response.headers) res->insert(name, value);
    res->body() = std::move(response.body);
    bool keep = keepAlive_ && !closeAfterResponse_;
    res->keep_alive(keep);
    res->prepare_payload();
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
          self->busy_ = false;
          if (ec || !keep) return self->Close();
          self->Read();
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    if constexpr (kTls) {
      // No close_notify round trip: closing the socket is enough for an HTTP/1.1 peer.
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(stream_).socket().close(ec);
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }

  ServerState* server_;
  Stream stream_;
  std::string remote_;
  uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<HeaderField> headers_;
  bool keepAlive_ = true;
  bool busy_ = false;
  bool closeAfterResponse_ = false;
  bool closed_ = false;
};

std::string RemoteText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

template <class Stream>
void Server::Impl::Launch(tcp::socket socket) {
  std::string remote = RemoteText(socket);
  std::shared_ptr<Session<Stream>> session;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    session = std::make_shared<Session<Stream>>(this, Stream(std::move(socket)), std::move(remote));
  } else {
    session = std::make_shared<Session<Stream>>(
        this, Stream(beast::tcp_stream(std::move(socket)), *ssl), std::move(remote));
  }
  uint64_t id = Register(session);
  session->Run(id);
}

void Server::Impl::Accept() {
  // Each connection gets its own strand, so its handlers never run concurrently.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: keep accepting.
      return Accept();
    }
    if (Stopping()) return;
    socket.set_option(tcp::no_delay(true), ec);
    if (ssl) {
      Launch<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
    } else {
      Launch<beast::tcp_stream>(std::move(socket));
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options, AsyncHandler root) {
  if (!root) return Fail("http server: no handler");
  if (options.ioThreads < 1) options.ioThreads = 1;
  auto impl = std::make_unique<Impl>();
  if (options.tls != nullptr) {
    SSL_CTX_up_ref(options.tls);
    try {
      impl->ssl = std::make_unique<asio::ssl::context>(options.tls);
    } catch (const std::exception& e) {
      SSL_CTX_free(options.tls);
      return Fail(std::string("http server: ") + e.what());
    }
  }
  impl->options = std::move(options);
  impl->root = std::move(root);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::Create(ServerOptions options,
                                               std::shared_ptr<const Router> router) {
  if (!router) return Fail("http server: no router");
  return Create(std::move(options), Router::Root(std::move(router)));
}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

Status Server::Start() {
  Impl& s = *impl_;
  // Held throughout, so a concurrent Stop sees either no threads or all of them.
  std::lock_guard lock(s.mu);
  if (s.started) return Fail("http server: already started");
  if (s.stopping) return Fail("http server: stopped");
  s.started = true;
  auto fail = [&](std::string text) -> Status {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.stopping = true;
    s.stopped = true;
    s.cv.notify_all();
    return Fail(std::move(text));
  };
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("listen tcp: invalid address " + s.options.address);
  tcp::endpoint ep(address, s.options.port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen tcp " + s.options.address + ":" + std::to_string(s.options.port) + ": " +
                ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  s.work.emplace(asio::make_work_guard(s.ioc));
  s.Accept();
  for (int i = 0; i < s.options.ioThreads; ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  return Ok();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop(std::chrono::milliseconds drain) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::unique_lock lock(s.mu);
    if (s.stopping) {
      // Another Stop is in charge (or Start failed); wait for it to finish.
      s.cv.wait(lock, [&] { return s.stopped; });
      return;
    }
    s.stopping = true;
    if (s.threads.empty()) {
      s.stopped = true;
      s.cv.notify_all();
      return;
    }
  }
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, w] : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& p : live) p->Shutdown();
  live.clear();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, drain, [&] { return s.sessions.empty(); });
    for (auto& [id, w] : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& p : live) p->Abort();
  live.clear();
  s.work.reset();
  {
    std::unique_lock lock(s.mu);
    // Aborted sessions end promptly once their pending operations complete.
    s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  }
  s.ioc.stop();
  for (auto& t : s.threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  s.threads.clear();
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
}

}  // namespace taskweave::common::httpserver
