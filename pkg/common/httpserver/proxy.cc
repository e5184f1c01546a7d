#include "pkg/common/httpserver/proxy.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "pkg/common/httpserver/internal/tls_context.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The exchange's I/O objects run on the proxy's own loop: naming its executor type directly
// spares the type-erased executor and its instantiations for every asynchronous operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Proxy-Connection",
                                                "Keep-Alive",
                                                "Proxy-Authenticate",
                                                "Proxy-Authorization",
                                                "Te",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade"};
  for (std::string_view n : kNames) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// Whether a "Connection" header of the message names this header.
template <class Fields>
bool ListedInConnection(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, "Connection") && HeaderHasToken(v, name)) return true;
  }
  return false;
}

struct Target {
  bool https = false;
  std::string host;
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string path;
  std::string query;
};

Result<Target> ParseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.https = true;
    url.remove_prefix(8);
  } else {
    return Fail("reverse proxy: target must be an http or https URL: " + std::string(url));
  }
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty()) return Fail("reverse proxy: target has no host");
  t.hostHeader = authority;
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("reverse proxy: bad target host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return Fail("reverse proxy: bad target host");
      port.remove_prefix(1);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  t.host = host;
  t.port = port.empty() ? (t.https ? "443" : "80") : std::string(port);
  std::size_t q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  return t;
}

std::string JoinSlash(std::string_view a, std::string_view b) {
  bool as = !a.empty() && a.back() == '/';
  bool bs = !b.empty() && b.front() == '/';
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The host part of "ip:port" / "[ip]:port".
std::string_view ClientIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    std::size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  std::size_t colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

// Lets client-gone callbacks reach the proxy's loop only while it runs.
struct Gate {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  template <class F>
  void Post(F&& f) {
    std::lock_guard lock(mu);
    if (ioc != nullptr) asio::post(*ioc, std::forward<F>(f));
  }
};

// What the exchanges of one proxy share.
struct ProxyCore {
  Target target;
  std::unique_ptr<internal::TlsContext> tls;
  std::chrono::milliseconds dialTimeout;
  std::chrono::milliseconds handshakeTimeout;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::jthread thread;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(ProxyCore& proxy, Responder responder)
      : proxy_(proxy),
        resolver_(proxy.ioc),
        socket_(proxy.ioc),
        timer_(proxy.ioc),
        responder_(std::move(responder)) {}
  ~Exchange() {
    if (!responder_.Sent()) Answer502();
  }

  http::request<http::string_body>& Outgoing() { return req_; }

  void WatchClient(std::stop_token gone, std::shared_ptr<Gate> gate) {
    if (!gone.stop_possible()) return;
    onGone_.emplace(std::move(gone), std::function<void()>([weak = weak_from_this(), gate] {
                      gate->Post([weak] {
                        if (auto self = weak.lock()) self->Fail("client went away", false);
                      });
                    }));
  }

  void Start() {
    if (done_) return;  // the caller left before the exchange began
    timer_.expires_after(proxy_.dialTimeout);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Fail("dial tcp " + self->proxy_.target.hostHeader + ": i/o timeout", true);
    });
    resolver_.async_resolve(
        proxy_.target.host, proxy_.target.port,
        [self = shared_from_this()](const error_code& ec, Resolver::results_type results) {
          if (self->done_) return;
          if (ec)
            return self->Fail("dial tcp: lookup " + self->proxy_.target.host + ": " + ec.message(),
                              true);
          asio::async_connect(
              self->socket_, results,
              [self](const error_code& ec, const tcp::endpoint&) { self->OnConnect(ec); });
        });
  }

 private:
  void OnConnect(const error_code& ec) {
    if (done_) return;
    if (ec) return Fail("dial tcp " + proxy_.target.hostHeader + ": " + ec.message(), true);
    timer_.cancel();
    if (!proxy_.target.https) return Send(socket_);
    tls_.emplace(socket_, proxy_.tls->Get());
    SSL* ssl = tls_->native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const std::string& host = proxy_.target.host;
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, host.c_str());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    timer_.expires_after(proxy_.handshakeTimeout);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->Fail("net/http: TLS handshake timeout", true);
    });
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](const error_code& e) {
                            if (self->done_) return;
                            if (e) return self->Fail("remote error: tls: " + e.message(), true);
                            self->timer_.cancel();
                            self->Send(*self->tls_);
                          });
  }

  template <class Stream>
  void Send(Stream& stream) {
    req_.prepare_payload();
    http::async_write(
        stream, req_, [self = shared_from_this(), &stream](const error_code& ec, std::size_t) {
          if (self->done_) return;
          if (ec) return self->Fail(ec.message(), true);
          self->parser_.emplace();
          self->parser_->body_limit(boost::none);
          self->parser_->header_limit(1 << 20);
          http::async_read(stream, self->buffer_, *self->parser_,
                           [self](const error_code& e, std::size_t) { self->OnResponse(e); });
        });
  }

  void OnResponse(const error_code& ec) {
    if (done_) return;
    if (ec) return Fail(ec.message(), true);
    done_ = true;
    Close();
    auto& res = parser_->get();
    Response& out = responder_.Reply();
    out.Clear();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      if (HopByHop(name)) continue;
      std::string_view value(f.value().data(), f.value().size());
      bool listed = false;
      for (const auto& g : res) {
        if (EqualFold(std::string_view(g.name_string().data(), g.name_string().size()),
                      "Connection") &&
            HeaderHasToken(std::string_view(g.value().data(), g.value().size()), name)) {
          listed = true;
        }
      }
      if (listed) continue;
      out.AddHeader(std::string(name), std::string(value));
    }
    out.body = std::move(res.body());
    responder_.Send();
  }

  void Fail(const std::string& why, bool answer) {
    if (done_) return;
    done_ = true;
    Close();
    if (!answer) return;
    logger::GetLogger().Errorf("http: proxy error: %s", why);
    Answer502();
  }

  void Answer502() {
    Response& r = responder_.Reply();
    r.Clear();
    r.status = 502;
    responder_.Send();
  }

  void Close() {
    error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ProxyCore& proxy_;
  Resolver resolver_;
  Socket socket_;
  std::optional<asio::ssl::stream<Socket&>> tls_;
  Timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  std::optional<http::response_parser<http::string_body>> parser_;
  Responder responder_;
  std::optional<std::stop_callback<std::function<void()>>> onGone_;
  bool done_ = false;
};

}  // namespace

struct ReverseProxy::Impl : ProxyCore {};

ReverseProxy::ReverseProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ReverseProxy>> ReverseProxy::Create(ProxyOptions options) {
  auto target = ParseTarget(options.target);
  if (!target) return Fail(target.error());
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(*target);
  impl->dialTimeout = options.dialTimeout;
  impl->handshakeTimeout = options.tlsHandshakeTimeout;
  if (impl->target.https) {
    SSL_CTX* ctx = options.tls;
    if (ctx != nullptr) {
      SSL_CTX_up_ref(ctx);
    } else {
      ctx = SSL_CTX_new(TLS_client_method());
      if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return Fail("reverse proxy: no TLS client context");
      }
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    impl->tls = std::make_unique<internal::TlsContext>(ctx);
  }
  impl->work.emplace(asio::make_work_guard(impl->ioc));
  impl->gate->ioc = &impl->ioc;
  impl->thread = std::jthread([ioc = &impl->ioc] { ioc->run(); });
  return std::unique_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() {
  {
    std::lock_guard lock(impl_->gate->mu);
    impl_->gate->ioc = nullptr;
  }
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  // The exchanges still queued answer 502 as they are freed.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

void ReverseProxy::Serve(Request& request, Responder responder) {
  Impl& p = *impl_;
  auto exchange = std::make_shared<Exchange>(p, std::move(responder));
  auto& req = exchange->Outgoing();
  req.method_string(beast::string_view(request.method.data(), request.method.size()));
  std::string path = JoinSlash(p.target.path, request.path.empty() ? "/" : request.path);
  std::string query = p.target.query.empty() || request.query.empty()
                          ? p.target.query + std::string(request.query)
                          : p.target.query + "&" + std::string(request.query);
  if (!query.empty()) path += "?" + query;
  req.target(path);
  req.version(11);
  std::string forwarded;
  bool hasHost = false;
  for (const HeaderField& h : request.headers) {
    if (HopByHop(h.name) || ListedInConnection(request.headers, h.name)) continue;
    if (EqualFold(h.name, "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded.append(h.value);
      continue;
    }
    if (EqualFold(h.name, "Host")) hasHost = true;
    req.insert(beast::string_view(h.name.data(), h.name.size()),
               beast::string_view(h.value.data(), h.value.size()));
  }
  if (auto te = request.Header("Te"); te && HeaderHasToken(*te, "trailers")) {
    req.set(http::field::te, "trailers");
  }
  if (!hasHost) {
    std::string_view host =
        request.host.empty() ? std::string_view(p.target.hostHeader) : request.host;
    req.set(http::field::host, beast::string_view(host.data(), host.size()));
  }
  std::string_view ip = ClientIP(request.remoteAddress);
  if (!ip.empty()) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded.append(ip);
  }
  if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
  req.keep_alive(false);
  req.body().assign(request.body.data(), request.body.size());
  exchange->WatchClient(request.ClientGone(), p.gate);
  p.gate->Post([exchange] { exchange->Start(); });
}

AsyncHandler ReverseProxy::Handler() {
  return [this](Request& request, Responder responder) { Serve(request, std::move(responder)); };
}

}  // namespace taskweave::common::httpserver
