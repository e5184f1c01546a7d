/*
 * Relays requests to one upstream server and streams its replies back. Serve builds the outgoing
 * request in an Exchange and posts it through the Gate to the single thread that runs the proxy's
 * loop. There the Exchange resolves, connects, does the TLS handshake if the target is https, then
 * sends the body while it reads the reply. Events from elsewhere (client gone, next body piece,
 * room in the reply queue) return through the same Gate, so these steps need no lock of their own.
 * done_ marks an exchange as finished, and handlers that run later must check it first.
 */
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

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

// These headers concern a single connection, so they are dropped in both directions. Serve puts
// back the one Te value that may be passed on.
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
  // A message may carry several Connection headers, and a name listed in one of them is enough.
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

// Splits the URL by hand. After the scheme, `up:8443/api?k=v` gives host `up`, port `8443`,
// hostHeader `up:8443`, path `/api` and query `k=v`.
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
  // A query may follow the host directly, without a path.
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty()) return Fail("reverse proxy: target has no host");
  t.hostHeader = authority;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for only after the bracket. host
  // loses the brackets, which the resolver and the certificate check do not take; hostHeader keeps
  // them.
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
  // An empty port, as in `up:`, counts as none and gets the scheme's default.
  t.port = port.empty() ? (t.https ? "443" : "80") : std::string(port);
  std::size_t q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  return t;
}

// Leaves one slash at the seam: `/api/` with `/v1` and `/api` with `v1` both give `/api/v1`.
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
    // The lock is held across the post, so once ~ReverseProxy has set ioc to null under it, no
    // post can still be reaching the loop. After that f is dropped without being run.
    std::lock_guard lock(mu);
    if (ioc != nullptr) asio::post(*ioc, std::forward<F>(f));
  }
};

// What the exchanges of one proxy share. Each exchange keeps it alive, so that an exchange
// freed late (its body reader answered after the proxy went) still finds its I/O context.
struct ProxyCore {
  Target target;
  std::unique_ptr<internal::TlsContext> tls;
  std::chrono::milliseconds dialTimeout;
  std::chrono::milliseconds handshakeTimeout;
  // The hint of 1 tells Asio that one thread runs this loop.
  asio::io_context ioc{1};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// Body bytes relayed per read of the upstream's reply, and queued towards the caller at most.
constexpr std::size_t kReplyPiece = 64 * 1024;
constexpr std::size_t kReplyBound = 1u << 20;

// One request's trip to the upstream and back. The handlers of its pending operations hold it by
// shared_from_this, so it lives as long as something is outstanding. If it is freed with nothing
// sent, the destructor answers 502, so that each request gets a reply.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ProxyCore> proxy, Responder responder)
      : core_(std::move(proxy)),
        proxy_(*core_),
        resolver_(proxy_.ioc),
        socket_(proxy_.ioc),
        timer_(proxy_.ioc),
        responder_(std::move(responder)) {}
  ~Exchange() {
    if (!responder_.Sent()) Answer502();
  }

  http::request<http::empty_body>& Outgoing() { return req_; }
  // The body to relay: sent with its Content-Length when known, else chunked.
  void SetBody(BodyReader body, std::optional<std::uint64_t> length) {
    // A body of known length is framed by Content-Length; without one the upstream could tell its
    // end only from the chunks.
    body_ = std::move(body);
    bodyEnded_ = false;
    if (length) {
      req_.content_length(*length);
    } else {
      chunked_ = true;
      req_.set(http::field::transfer_encoding, "chunked");
    }
  }
  // A buffered body is copied: the request may be gone before all of it is written.
  void SetBufferedBody(std::string_view body) {
    ownBody_.assign(body.data(), body.size());
    SetBody(BodyReader(ownBody_), ownBody_.size());
  }
  // The reply to a HEAD may announce a Content-Length that no body follows; without this the
  // parser would wait for it.
  void NoBodyReply() { headOnly_ = true; }

  void WatchClient(std::stop_token gone, std::shared_ptr<Gate> gate) {
    if (!gone.stop_possible()) return;
    // The callback is a member of the exchange, so a strong reference in it would keep the
    // exchange alive for good. It may run on another thread, or at once if the client has already
    // gone, so it only posts the failure. In the latter case Fail runs before Start, which then
    // finds done_ set.
    onGone_.emplace(std::move(gone), std::function<void()>([weak = weak_from_this(), gate] {
                      gate->Post([weak] {
                        if (auto self = weak.lock()) self->Fail("client went away", false);
                      });
                    }));
  }

  void Start() {
    if (done_) return;  // the caller left before the exchange began
    // One limit for the lookup and the connection attempts together.
    timer_.expires_after(proxy_.dialTimeout);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      // A cancelled timer also runs its handler, with an error; only a real expiry comes without
      // one.
      if (!ec) self->Fail("dial tcp " + self->proxy_.target.hostHeader + ": i/o timeout", true);
    });
    resolver_.async_resolve(
        proxy_.target.host, proxy_.target.port,
        [self = shared_from_this()](const error_code& ec, Resolver::results_type results) {
          // After a timeout the cancelled lookup still calls back, and must not go on to connect.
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
    // The TLS stream refers to socket_ and does not own it, so Close works on the socket in both
    // cases.
    tls_.emplace(socket_, proxy_.tls->Get());
    SSL* ssl = tls_->native_handle();
    // Set on the connection, so the upstream's certificate is verified whatever mode the caller's
    // SSL_CTX has.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const std::string& host = proxy_.target.host;
    unsigned char buf[16];
    // inet_pton only tells an address from a name here; buf is not used further. An address is
    // checked against the certificate's IP entries and sent without SNI, which carries host names
    // only. A name is checked as such, with wildcards accepted only for a whole label, and is sent
    // as SNI.
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, host.c_str());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    // The handshake gets a limit of its own, since the dial timer was cancelled on connecting.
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

  // Writes the header block, then relays the body piece by piece as the caller sends it while
  // the upstream's reply is read at the same time (an upstream may answer before the body's
  // end).
  template <class Stream>
  void Send(Stream& stream) {
    // async_write refers to these bytes until it completes, so they are kept in a member and not
    // in a local string.
    head_.clear();
    head_.append(req_.method_string().data(), req_.method_string().size());
    head_ += ' ';
    head_.append(req_.target().data(), req_.target().size());
    head_ += " HTTP/1.1\r\n";
    for (const auto& f : req_) {
      head_.append(f.name_string().data(), f.name_string().size());
      head_ += ": ";
      head_.append(f.value().data(), f.value().size());
      head_ += "\r\n";
    }
    head_ += "\r\n";
    asio::async_write(stream, asio::buffer(head_),
                      [self = shared_from_this(), &stream](const error_code& ec, std::size_t) {
                        if (self->done_) return;
                        if (ec) return self->Fail(ec.message(), true);
                        self->PullBody(stream);
                      });
    parser_.emplace();
    // Beast's default limit would cut off large replies. The body passes through in pieces, so its
    // total size costs no memory.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(1 << 20);
    if (headOnly_) parser_->skip(true);
    http::async_read_header(stream, buffer_, *parser_,
                            [self = shared_from_this(), &stream](const error_code& e, std::size_t) {
                              self->OnResponseHead(stream, e);
                            });
  }

  template <class Stream>
  void PullBody(Stream& stream) {
    // True when there is no body, and after its last piece, which ends the cycle of PullBody,
    // OnBodyPiece and WriteBody.
    if (bodyEnded_) return;
    // The piece arrives on the caller's connection loop and is written from the proxy's; the
    // connection reads no further until the next pull, so the piece is not copied.
    body_.Next([self = shared_from_this(), &stream](Result<std::string_view> piece) {
      // Taken before self is moved into the posted closure, after which it could no longer be
      // reached through self.
      auto gate = self->proxy_.gate;
      gate->Post([self = std::move(self), &stream, piece = std::move(piece)]() mutable {
        self->OnBodyPiece(stream, std::move(piece));
      });
    });
  }

  template <class Stream>
  void OnBodyPiece(Stream& stream, Result<std::string_view> piece) {
    if (done_) return;
    // The upstream would be left with half a body, so the whole exchange fails.
    if (!piece) return Fail("request body: " + piece.error().Text(), true);
    std::string_view data = *piece;
    // An empty piece means the end of the body.
    if (data.empty()) bodyEnded_ = true;
    if (!chunked_) {
      // With a Content-Length the upstream knows the end by count, so nothing more is written.
      if (bodyEnded_) return;
      return WriteBody(stream, {asio::buffer(data.data(), data.size())});
    }
    if (bodyEnded_) {
      // The zero-size chunk that ends a chunked body.
      chunkHead_ = "0\r\n\r\n";
      return WriteBody(stream, {asio::buffer(chunkHead_)});
    }
    char size[24];
    // Chunk sizes are in hex: 300 bytes are sent as `12c\r\n`, the data, then `\r\n`. 24
    // characters hold the 16 digits of the largest 64-bit size with the line end and the
    // terminator.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    chunkHead_.assign(size, static_cast<std::size_t>(n));
    static constexpr std::string_view kCrlf = "\r\n";
    WriteBody(stream, {asio::buffer(chunkHead_), asio::buffer(data.data(), data.size()),
                       asio::buffer(kCrlf.data(), kCrlf.size())});
  }

  template <class Stream>
  void WriteBody(Stream& stream, std::initializer_list<asio::const_buffer> pieces) {
    // The initializer list's array ends with the call, so the buffer list is kept in a member. One
    // vector and one chunkHead_ suffice, as the next piece is pulled only after this write
    // completes.
    bodyOut_.assign(pieces.begin(), pieces.end());
    asio::async_write(stream, bodyOut_,
                      [self = shared_from_this(), &stream](const error_code& ec, std::size_t) {
                        if (self->done_) return;
                        // A write refused once the upstream has answered is not a failure:
                        // the reply is what the caller gets.
                        if (ec) return self->replying_ ? void() : self->Fail(ec.message(), true);
                        self->PullBody(stream);
                      });
  }

  template <class Stream>
  void OnResponseHead(Stream& stream, const error_code& ec) {
    if (done_) return;
    if (ec) return Fail(ec.message(), true);
    // From here on a client that leaves is noticed through reply_ instead.
    onGone_.reset();
    auto& res = parser_->get();
    Response out;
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
    if (parser_->is_done()) {
      // No body (HEAD, 204, 304, or an empty one): answered as it is.
      done_ = true;
      Close();
      return responder_.Send(std::move(out));
    }
    // The status line is on its way to the caller, so a later failure can no longer become a 502,
    // only an aborted reply.
    replying_ = true;
    reply_ = responder_.Stream(std::move(out), kReplyBound);
    ReadReply(stream);
  }

  template <class Stream>
  void ReadReply(Stream& stream) {
    // The parser writes the body straight into piece_, lowering body().size as it fills.
    piece_.resize(kReplyPiece);
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    http::async_read(stream, buffer_, *parser_,
                     [self = shared_from_this(), &stream](error_code ec, std::size_t) {
                       if (self->done_) return;
                       // Not a failure: piece_ is full and more of the body is to come.
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->EndReply(false);
                       // body().size is now the room left over: with 60000 of the 65536 bytes
                       // unused, piece_ shrinks to 5536.
                       self->piece_.resize(kReplyPiece - self->parser_->get().body().size);
                       self->ForwardReply(stream);
                     });
  }

  template <class Stream>
  void ForwardReply(Stream& stream) {
    if (!piece_.empty()) {
      // The queue is full: the callback keeps the exchange until there is room again or the
      // caller has gone (it runs either way).
      bool ok = reply_.TryWrite(piece_, [self = shared_from_this(), &stream] {
        auto gate = self->proxy_.gate;
        gate->Post([self = std::move(self), &stream] {
          if (!self->done_) self->ForwardReply(stream);
        });
      });
      if (!ok) {
        if (reply_.Ended()) EndReply(false);  // the caller went away
        return;                               // else resumed once there is room
      }
    }
    // Checked only after the last piece has been accepted, so the end cannot overtake data.
    if (parser_->is_done()) return EndReply(true);
    ReadReply(stream);
  }

  void EndReply(bool complete) {
    done_ = true;
    Close();
    if (complete) {
      reply_.End();
    } else {
      // Aborting lets the caller tell a cut-off reply from a complete one.
      reply_.Abort();
    }
  }

  void Fail(const std::string& why, bool answer) {
    // The first failure wins; the handlers it cancels report errors too, and those are ignored.
    if (done_) return;
    done_ = true;
    Close();
    if (replying_) return reply_.Abort();
    // A client that has gone is not logged as a proxy error.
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

  // Cancels whatever is pending. The cancelled handlers still run, so callers set done_ first.
  // Errors are ignored, as the socket may never have been connected.
  void Close() {
    error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<ProxyCore> core_;  // first: freed last
  ProxyCore& proxy_;
  Resolver resolver_;
  Socket socket_;
  // Declared after socket_, to which it refers, so it is destroyed before it.
  std::optional<asio::ssl::stream<Socket&>> tls_;
  Timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
  std::string head_;
  BodyReader body_;
  bool chunked_ = false;
  bool bodyEnded_ = true;  // until there is a body to send
  std::string ownBody_;
  std::string chunkHead_;
  std::vector<asio::const_buffer> bodyOut_;
  bool headOnly_ = false;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::string piece_;
  Responder responder_;
  ReplyStream reply_;
  bool replying_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onGone_;
  bool done_ = false;
};

}  // namespace

struct ReverseProxy::Impl {
  std::shared_ptr<ProxyCore> core = std::make_shared<ProxyCore>();
  // Keeps run() from returning while no exchange is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::jthread thread;
};

ReverseProxy::ReverseProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ReverseProxy>> ReverseProxy::Create(ProxyOptions options) {
  auto target = ParseTarget(options.target);
  if (!target) return Fail(target.error());
  auto impl = std::make_unique<Impl>();
  ProxyCore& core = *impl->core;
  core.target = std::move(*target);
  core.dialTimeout = options.dialTimeout;
  core.handshakeTimeout = options.tlsHandshakeTimeout;
  if (core.target.https) {
    SSL_CTX* ctx = options.tls;
    if (ctx != nullptr) {
      // TlsContext adopts a reference and frees it, so the caller's own has to be kept by adding
      // one.
      SSL_CTX_up_ref(ctx);
    } else {
      ctx = SSL_CTX_new(TLS_client_method());
      if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        // Freeing a null context does nothing, so both failures can share this path.
        SSL_CTX_free(ctx);
        return Fail("reverse proxy: no TLS client context");
      }
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    core.tls = std::make_unique<internal::TlsContext>(ctx);
  }
  // The work guard and the Gate are in place before the thread starts; without the guard run()
  // could return at once on an empty loop.
  impl->work.emplace(asio::make_work_guard(core.ioc));
  core.gate->ioc = &core.ioc;
  impl->thread = std::jthread([ioc = &core.ioc] { ioc->run(); });
  return std::unique_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() {
  ProxyCore& core = *impl_->core;
  {
    // Closing the Gate comes first, so that nothing new is queued while the loop is being stopped.
    std::lock_guard lock(core.gate->mu);
    core.gate->ioc = nullptr;
  }
  impl_->work.reset();
  core.ioc.stop();
  impl_->thread.join();
  // The exchanges still queued answer 502 as they are freed; one waiting for a piece of its
  // request body is freed when the piece comes (it keeps the core alive until then).
  core.ioc.restart();
  // A stopped loop runs nothing until restarted. poll then runs only what is ready, without
  // waiting, on the thread destroying the proxy.
  core.ioc.poll();
}

void ReverseProxy::Serve(Request& request, Responder responder) {
  ProxyCore& p = *impl_->core;
  auto exchange = std::make_shared<Exchange>(impl_->core, std::move(responder));
  auto& req = exchange->Outgoing();
  req.method_string(beast::string_view(request.method.data(), request.method.size()));
  // A target of `/api?k=1` and a request for `/v1?x=2` give `/api/v1?k=1&x=2`. If either query is
  // empty, the other is used without an `&`.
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
    // Several of these headers are merged into one list in their order, and the client's own
    // address is added at its end below.
    if (EqualFold(h.name, "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded.append(h.value);
      continue;
    }
    if (EqualFold(h.name, "Host")) hasHost = true;
    // insert, unlike set, keeps repeated headers.
    req.insert(beast::string_view(h.name.data(), h.name.size()),
               beast::string_view(h.value.data(), h.value.size()));
  }
  // The loop above dropped Te; `trailers` is the only value passed on.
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
  // Each exchange opens its own connection, so the upstream is asked to close it after the reply.
  req.keep_alive(false);
  if (request.Streamed()) {
    BodyReader body = request.TakeBody();
    std::optional<std::uint64_t> length = body.Length();
    exchange->SetBody(std::move(body), length);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    // An empty body of a method that carries none gets no Content-Length.
    exchange->SetBufferedBody(request.body);
  }
  if (request.method == "HEAD") exchange->NoBodyReply();
  // The exchange must be fully set up before Start is posted, since the loop's thread may begin on
  // it at once. If the Gate is closed, the closure is dropped and the exchange answers 502 as it
  // is freed.
  exchange->WatchClient(request.ClientGone(), p.gate);
  p.gate->Post([exchange] { exchange->Start(); });
}

AsyncHandler ReverseProxy::Handler() {
  // The handler holds a bare pointer, so the proxy must outlive it.
  return [this](Request& request, Responder responder) { Serve(request, std::move(responder)); };
}

}  // namespace taskweave::common::httpserver
