// The client's transport over Beast (reply parsing) and Asio SSL (TLS). All I/O runs in the
// calling task on non-blocking sockets waited for with poll(2), so every single read and write
// carries its own deadline (the socket time-out) and the header time-out bounds the wait for a
// reply; no I/O thread is involved. Idle connections wait in a pool under one mutex and are
// closed by the timer service when their idle time (or the final deadline armed by their last
// read or write) has passed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>  // before Asio (coroutine support detection on g++ 12)

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/utils/ascii.h"
#include "strix/http.h"
#include "strix/text.h"
#include "strix/util.h"

namespace taskweave::strix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace concurrency = common::concurrency;
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

namespace {

using ::taskweave::common::utils::EqualFoldAscii;
using ::taskweave::common::utils::IsTokenChar;

// Stands for no deadline. As the largest time point it loses every std::min against a real
// deadline, so an unset limit never shortens a wait, and WaitFd turns it into an endless poll.
constexpr Deadline kNever = Deadline::max();
// One reply header may take 1 MiB; Exchange reports a longer one as its own error rather than as a
// read failure.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// The most that one body read asks for, and the fill level at which Exchange sends what it has
// gathered.
constexpr std::size_t kWriteChunk = 32 << 10;

// Backs the executors that Asio's TLS stream wants; never run (all I/O here is synchronous).
asio::io_context& IdleContext() {
  // Allocated once and not deleted, so the executors taken from it stay valid even for connections
  // destroyed during program exit.
  static auto* ioc = new asio::io_context(1);
  return *ioc;
}

// A zero or negative duration means no time-out, so an option left at 0 switches that limit off.
Deadline After(std::chrono::milliseconds d) {
  return d.count() > 0 ? SteadyClock::now() + d : kNever;
}

// Gives the system's error text with a lower-case first letter, so it can follow a prefix:
// "Connection refused" becomes "connection refused".
std::string ErrnoText(int e) {
  char buf[128];
  // This is the GNU strerror_r, which returns a pointer that need not point into buf; the text has
  // to be taken from s.
  const char* s = strerror_r(e, buf, sizeof buf);
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

// Waits until fd is ready for events or the deadline passes (false).
bool WaitFd(int fd, short events, Deadline deadline) {
  // A signal or an expired poll leads back to the top, where the time left is computed afresh, so
  // interruptions don't stretch the deadline.
  for (;;) {
    int timeout = -1;
    if (deadline != kNever) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      // Rounded up: with 0.4 ms left, rounding down would give poll a time-out of 0 and the loop
      // would spin until the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the operation itself reports the error
  }
}

// The connection wrapper: a TCP socket whose every read and write must complete within the
// socket time-out; reads also stop at the limit (the reply-header deadline) when one is set. The
// final deadline that follows each read or write only matters while a connection is idle, so it
// bounds the time a connection may wait in the pool (PutIdle).
class connDelegate {
 public:
  using lowest_layer_type = connDelegate;
  using executor_type = asio::io_context::executor_type;

  explicit connDelegate(std::chrono::milliseconds socketTimeout) : socketTimeout_(socketTimeout) {}
  ~connDelegate() { Close(); }
  // The object owns the descriptor and closes it in its destructor; a copy would close the same
  // number a second time.
  connDelegate(const connDelegate&) = delete;
  connDelegate& operator=(const connDelegate&) = delete;

  // Asio's TLS stream asks its lower layer for an executor and a lowest layer. These three members
  // meet that interface; the reads and writes below don't use the executor.
  executor_type get_executor() { return IdleContext().get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Fills just the first non-empty buffer, which read_some may do since a short read is allowed.
  // Empty buffers are skipped because recv with length 0 returns 0, which Read would take for the
  // end of the stream.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(beast::system_error{ec});
    return n;
  }
  // Sends from the first non-empty buffer and may send less than asked; asio::write calls again
  // until the whole sequence is out, and each of those calls gets a new deadline.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return Write(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(beast::system_error{ec});
    return n;
  }

  // Connects to host:port, trying each address until the deadline.
  Status Connect(const std::string& host, const std::string& port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    // The port must be a number; a service name such as "http" fails here instead of being looked
    // up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      // EAI_SYSTEM means that the real cause is in errno, so errno has to be read before another
      // call can change it.
      std::string why = rc == EAI_NONAME   ? "no such host"
                        : rc == EAI_SYSTEM ? ErrnoText(errno)
                                           : std::string(gai_strerror(rc));
      return Fail("dial tcp: lookup " + host + ": " + why);
    }
    // Holds the failure of the latest address tried, which is the one reported when no address
    // works.
    Error last("dial tcp " + host + ":" + port + ": no address");
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const std::string addr = AddrText(ai->ai_addr);
      // Non-blocking from the start, so that connect returns at once and the wait can carry the
      // deadline. SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
      const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = Error("dial tcp " + addr + ": socket: " + ErrnoText(errno));
        continue;
      }
      int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      int err = r == 0 ? 0 : errno;
      // EINPROGRESS is the usual answer of a non-blocking connect. The socket turns writable when
      // the attempt ends, whether it succeeded or not, so the outcome must be fetched with
      // SO_ERROR, which replaces err.
      if (r != 0 && err == EINPROGRESS) {
        if (!WaitFd(fd, POLLOUT, deadline)) {
          ::close(fd);
          last = Error("dial tcp " + addr + ": i/o timeout");
          // The addresses share one deadline, so once it has passed there is no time left for the
          // next one. Other failures go on with the list.
          break;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      if (err != 0) {
        ::close(fd);
        last = Error("dial tcp " + addr + ": connect: " + ErrnoText(err));
        continue;
      }
      // TCP_NODELAY sends small pieces without waiting for earlier data to be acknowledged, and
      // keep-alive probes let the kernel notice a vanished peer. Failure of either is ignored, as
      // the connection works without them.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      // Set only after success; the failure paths above close fd themselves and leave the object
      // unconnected.
      fd_ = fd;
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
        local_ = AddrText(reinterpret_cast<sockaddr*>(&local));
      }
      remote_ = addr;
      ::freeaddrinfo(res);
      return Ok();
    }
    ::freeaddrinfo(res);
    return Fail(std::move(last));
  }

  // True when the peer has closed or sent something unasked: the connection can't be reused.
  bool Stale() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // A time-out of 0 makes this a check without waiting. Quiet is the one good answer: 0 means no
    // data, no close and no error, while a failed poll (-1) counts as stale too.
    const int r = ::poll(&p, 1, 0);
    return r != 0;
  }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Marks the socket as closed, so a second Close, such as the destructor's, does nothing to a
      // number that may by then belong to another descriptor.
      fd_ = -1;
    }
  }

  // Reads also end at limit; LimitHit() tells whether a time-out came from it.
  void SetLimit(Deadline limit) {
    limit_ = limit;
    limitHit_ = false;
  }
  bool LimitHit() const { return limitHit_; }
  std::uint64_t BytesRead() const { return bytesRead_; }
  std::uint64_t BytesWritten() const { return bytesWritten_; }
  const std::string& Local() const { return local_; }
  const std::string& Remote() const { return remote_; }

 private:
  // Tries recv first and waits only when there is no data, so bytes that have already arrived are
  // returned even if the deadline has passed.
  std::size_t Read(void* p, std::size_t n, beast::error_code& ec) {
    const Deadline own = After(socketTimeout_);
    // Example: with a socket time-out of 30 s and a limit 5 s away, the wait ends after 5 s; with
    // the limit 40 s away, it ends after 30 s.
    const Deadline deadline = std::min(own, limit_);
    for (;;) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) {
        ec = {};
        bytesRead_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!WaitFd(fd_, POLLIN, deadline)) {
        // Records which of the two deadlines ended the wait, so Exchange can tell a late reply
        // header from a stalled socket.
        limitHit_ = limit_ < own;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  std::size_t Write(const void* p, std::size_t n, beast::error_code& ec) {
    const Deadline deadline = After(socketTimeout_);
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; without it the process would
      // get SIGPIPE, which ends it by default.
      const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r >= 0) {
        ec = {};
        bytesWritten_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!WaitFd(fd_, POLLOUT, deadline)) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  int fd_ = -1;
  std::chrono::milliseconds socketTimeout_;
  Deadline limit_ = kNever;
  bool limitHit_ = false;
  // These two count bytes on the socket over the whole life of the connection, TLS records and
  // handshake included. Exchange compares them with values taken at its start.
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bytesWritten_ = 0;
  std::string local_;
  std::string remote_;
};

// The byte stream of one connection: the socket, or TLS over it.
class Stream {
 public:
  explicit Stream(std::chrono::milliseconds socketTimeout) : sock(socketTimeout) {}

  template <class B>
  std::size_t read_some(const B& b, beast::error_code& ec) {
    return tls ? tls->read_some(b, ec) : sock.read_some(b, ec);
  }
  template <class B>
  std::size_t read_some(const B& b) {
    return tls ? tls->read_some(b) : sock.read_some(b);
  }
  template <class B>
  std::size_t write_some(const B& b, beast::error_code& ec) {
    return tls ? tls->write_some(b, ec) : sock.write_some(b, ec);
  }
  template <class B>
  std::size_t write_some(const B& b) {
    return tls ? tls->write_some(b) : sock.write_some(b);
  }

  // Must stay declared before tls: the TLS stream holds a reference to it, and members are
  // destroyed in reverse order, so the TLS stream goes first.
  connDelegate sock;
  // Empty for plain HTTP and during a proxy's CONNECT exchange; Dial fills it just before the
  // handshake, and from then on the four functions above go through TLS.
  std::optional<asio::ssl::stream<connDelegate&>> tls;
};

using Parser = http::response_parser<http::buffer_body>;

// One connection with its read state. The buffer can hold bytes beyond what the parser has used,
// so both must stay together from the reply header to the end of the body. Shared pointers own it:
// the pool while it is idle, the exchange or the reply body while it is in use.
struct Conn {
  // Reads take as much as the buffer's free room (at most 64 KiB): without a reserve they
  // would go 512 bytes at a time.
  explicit Conn(std::chrono::milliseconds socketTimeout) : stream(socketTimeout) {
    buffer.reserve(64 * 1024);
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::unique_ptr<Parser> parser;  // of the reply in progress
  // The pool key given at Dial. PutIdle and UnlinkLocked look up the per-key queue with it, so it
  // must not change while the connection is pooled.
  std::string key;
  // Set when the connection first goes to PutIdle. RoundTrip repeats a failed request only if this
  // was true beforehand.
  bool reused = false;
  bool absoluteForm = false;  // plain HTTP through a proxy
  // Pool bookkeeping, guarded by the pool mutex.
  bool inPool = false;
  // The connection's place in the pool-wide list, valid only while inPool is true. List iterators
  // survive changes to other elements, so removal needs no search there.
  std::list<std::shared_ptr<Conn>>::iterator lru;
  concurrency::Timer idleTimer;
};

// The ways a closed peer can show: a plain end of stream, an end where Beast expected a message or
// its rest, and a TLS stream cut off without a closing alert.
bool IsEof(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated;
}

// The text of an I/O failure on a connection; op is "read" or "write".
std::string IoErrorText(const char* op, const connDelegate& s, const beast::error_code& ec,
                        bool anyBytes) {
  // Comes before the system category check because asio's timed_out is itself a system error
  // (ETIMEDOUT) and would otherwise get the longer text below.
  if (ec == asio::error::timed_out) {
    return std::string(op) + " tcp " + s.Local() + "->" + s.Remote() + ": i/o timeout";
  }
  // With anyBytes the peer stopped in the middle of something, hence "unexpected EOF"; a plain
  // "EOF" says that nothing had come.
  if (IsEof(ec)) return anyBytes ? "unexpected EOF" : "EOF";
  if (ec.category() == beast::system_category()) {
    return std::string(op) + " tcp " + s.Local() + "->" + s.Remote() + ": " + op + ": " +
           ErrnoText(ec.value());
  }
  return ec.message();
}

bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative, compare below
    // 0x20 and be refused. As written, bytes from 0x80 up pass, while CR and LF fail, so a value
    // can't begin a new header line.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Looks for one member of a comma-separated header over all its values, ignoring case: with
// "keep-alive, Close" the token "close" is found as the second piece, after trimming its leading
// space.
bool HasToken(const HeaderMap& header, std::string_view name, std::string_view token) {
  for (const auto& [k, values] : header) {
    if (!EqualFoldAscii(k, name)) continue;
    for (const auto& v : values) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a further comma, comma is npos and substr takes the whole rest, so the last
        // piece is compared too.
        if (EqualFoldAscii(TrimOws(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

// The size line of a chunk is in hexadecimal: a full read of 32768 bytes gives "8000".
std::string HexLength(std::size_t n) {
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

// A failure of one exchange, with what the server saw of it: a request that got no reply byte
// on a pooled connection may go again on another one.
struct ExchangeError {
  Error error;
  bool nothingRead = false;
  bool nothingWritten = false;
};

}  // namespace

// The shared state behind a Transport. Create fills the options, proxy and TLS settings before
// anyone else sees the object, and they are only read afterwards. The mutex guards both pool
// containers, and a pooled connection is in both: in idle under its key and in lru by age. Reply
// bodies hold a shared pointer to this object, so it can outlive its Transport.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions opts;
  std::optional<Url> proxy;
  std::string proxyAuth;  // "Basic ..." when the proxy URL carries a user
  common::tls::TLSConfig tlsConfig;
  std::unique_ptr<asio::ssl::context> ssl;
  concurrency::TimerService* timers = nullptr;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
  std::list<std::shared_ptr<Conn>> lru;  // oldest first

  ~Impl() {
    // Connections may still be pooled here, since a reply body can return one after the Transport
    // has gone. Their timers are stopped before the lists are destroyed.
    std::lock_guard lock(mu);
    for (auto& c : lru) (void)c->idleTimer.Stop();
  }

  Result<HttpResponse> RoundTrip(HttpRequest& req);
  Result<std::shared_ptr<Conn>> Dial(const std::string& scheme, const std::string& hostname,
                                     const std::string& port, const std::string& key);
  tl::expected<HttpResponse, ExchangeError> Exchange(const std::shared_ptr<Conn>& c,
                                                     HttpRequest& req, const std::string& host);
  std::shared_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(std::shared_ptr<Conn> c);
  void Expire(const std::weak_ptr<Conn>& weak);
  // Removes c from the pool lists; the caller holds mu.
  void UnlinkLocked(Conn& c);
  void CloseIdle();
  std::size_t IdleCount() const {
    std::lock_guard lock(mu);
    return lru.size();
  }
};

namespace {

// The reply body: reads the rest of the reply from its connection and hands the connection back
// to the pool when the body ends.
class Body final : public ReadCloser {
 public:
  Body(std::shared_ptr<Transport::Impl> pool, std::shared_ptr<Conn> conn, bool keepAlive)
      : pool_(std::move(pool)), conn_(std::move(conn)), keepAlive_(keepAlive) {}
  ~Body() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail("http: read on closed response body");
    // No connection left: the body either failed, and each further read repeats that error, or it
    // ended, and each further read returns 0.
    if (!conn_) {
      if (failed_) return Fail(*failed_);
      return std::size_t{0};
    }
    // Needed before the loop: with no room the parser could hand over nothing, so the count would
    // stay 0 and the loop would not end.
    if (buf.empty()) return std::size_t{0};
    Parser& p = *conn_->parser;
    for (;;) {
      if (p.is_done()) {
        Finish();
        return std::size_t{0};
      }
      // The parser writes body bytes straight into the caller's buffer. It advances data and
      // lowers size as it goes, so both are set again on each pass.
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      beast::error_code ec;
      http::read_some(conn_->stream, conn_->buffer, p, ec);
      // need_buffer only says that the caller's buffer is full; the parser goes on from there with
      // the next one.
      if (ec == http::error::need_buffer) ec = {};
      // Size now holds the unused room: with a buffer of 4096 and 1096 left, 3000 bytes arrived.
      // It is computed before Finish, because PutIdle destroys the parser that p refers to.
      const std::size_t n = buf.size() - p.get().body().size;
      if (ec) {
        failed_ = Error(IoErrorText("read", conn_->stream.sock, ec, true));
        conn_.reset();  // broken: closed with the last reference
        // Bytes that came before the failure are handed over first; the next Read finds no
        // connection and returns the stored error.
        if (n > 0) return n;
        return Fail(*failed_);
      }
      if (p.is_done()) Finish();
      // A pass can consume only framing, such as a chunk's size line. Returning 0 then would look
      // like the end of the body, so the loop reads on.
      if (n > 0) return n;
    }
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    conn_.reset();  // an unread rest makes the connection unusable: it is closed
    return Ok();
  }

 private:
  void Finish() {
    if (!conn_) return;
    // Moving the pointer out first leaves conn_ null, so this body can't touch the connection once
    // another request may have taken it.
    std::shared_ptr<Conn> c = std::move(conn_);
    // Bytes left in the buffer after the end of the reply belong to no request, so such a
    // connection is not pooled; it closes when c goes out of scope.
    if (keepAlive_ && c->buffer.size() == 0) pool_->PutIdle(std::move(c));
  }

  std::shared_ptr<Transport::Impl> pool_;
  std::shared_ptr<Conn> conn_;
  bool keepAlive_;
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace

// The caller must also hold its own shared pointer to c: the two erasures drop the pool's
// references, and without another one c would be destroyed before its last fields are written.
void Transport::Impl::UnlinkLocked(Conn& c) {
  auto it = idle.find(c.key);
  if (it != idle.end()) {
    auto& dq = it->second;
    for (auto d = dq.begin(); d != dq.end(); ++d) {
      if (d->get() == &c) {
        dq.erase(d);
        break;
      }
    }
    // Removes the empty queue, so the map doesn't keep an entry for each host ever contacted.
    if (dq.empty()) idle.erase(it);
  }
  lru.erase(c.lru);
  c.inPool = false;
  (void)c.idleTimer.Stop();
}

std::shared_ptr<Conn> Transport::Impl::TakeIdle(const std::string& key) {
  // Stale connections are thrown away one after another until a usable one turns up or the queue
  // is empty. The staleness check and the closing happen after the lock is released.
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) return nullptr;
      // The newest is the least likely to have been closed by the server, and older ones are left
      // to reach their idle time.
      c = it->second.back();  // the most recently used
      UnlinkLocked(*c);
    }
    if (!c->stream.sock.Stale()) return c;
  }
}

// Takes over a connection whose reply has been read to its end. The caller must not use it
// afterwards, as another thread may take it as soon as the lock is released.
void Transport::Impl::PutIdle(std::shared_ptr<Conn> c) {
  c->parser.reset();
  c->buffer.clear();
  c->reused = true;
  const int perHost = opts.maxIdleConnsPerHost > 0 ? opts.maxIdleConnsPerHost : 2;
  // The shorter of the two time-outs that are set wins: 90 s idle and 60 s final give 60 s. With
  // neither set, no timer is started.
  auto expiry = std::chrono::milliseconds::max();
  if (opts.idleConnTimeout.count() > 0) expiry = std::min(expiry, opts.idleConnTimeout);
  if (opts.finalTimeout.count() > 0) expiry = std::min(expiry, opts.finalTimeout);
  std::shared_ptr<Conn> evicted;
  {
    std::lock_guard lock(mu);
    auto& dq = idle[c->key];
    if (static_cast<int>(dq.size()) >= perHost) {
      // With the queue for this key full, the arriving connection is the one given up; those
      // already waiting stay.
      evicted = std::move(c);
    } else {
      dq.push_back(c);
      c->lru = lru.insert(lru.end(), c);
      c->inPool = true;
      // A total limit of 0 means none. Over the limit, the oldest connection of any host goes.
      // That can't be c itself: c was just appended, and the list then has at least two entries.
      if (opts.maxIdleConns > 0 && static_cast<int>(lru.size()) > opts.maxIdleConns) {
        evicted = lru.front();
        UnlinkLocked(*evicted);
      }
      if (expiry != std::chrono::milliseconds::max()) {
        // Weak pointers keep a pending timer from holding the pool or the connection alive; if
        // either has gone, the callback does nothing.
        std::weak_ptr<Impl> self = weak_from_this();
        std::weak_ptr<Conn> weak = c;
        c->idleTimer = timers->After(expiry, [self, weak] {
          if (auto pool = self.lock()) pool->Expire(weak);
        });
      }
    }
  }
  // evicted is closed here, outside the lock.
}

void Transport::Impl::Expire(const std::weak_ptr<Conn>& weak) {
  std::shared_ptr<Conn> c = weak.lock();
  if (!c) return;
  {
    std::lock_guard lock(mu);
    // The timer may have fired just as TakeIdle removed the connection; it is then in use and must
    // be left alone. Otherwise c holds the last pool reference, released after the lock.
    if (!c->inPool) return;
    UnlinkLocked(*c);
  }
}

void Transport::Impl::CloseIdle() {
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    for (auto& c : lru) {
      // Tells an Expire that is already waiting for the lock that the connection is gone from the
      // pool; its list position no longer belongs to lru after the swap.
      c->inPool = false;
      (void)c->idleTimer.Stop();
    }
    idle.clear();
    // The connections move to the local list, so their sockets are closed after the lock is
    // released.
    all.swap(lru);
  }
}

// Opens a connection in up to three steps: TCP to the server or proxy, a CONNECT tunnel for https
// through a proxy, then the TLS handshake. On failure c goes out of scope, which closes the
// socket.
Result<std::shared_ptr<Conn>> Transport::Impl::Dial(const std::string& scheme,
                                                    const std::string& hostname,
                                                    const std::string& port,
                                                    const std::string& key) {
  auto c = std::make_shared<Conn>(opts.socketTimeout);
  c->key = key;
  // Bounds the wait for the TCP connection. The CONNECT exchange and the handshake are bounded by
  // the socket time-out of each read and write instead.
  const Deadline deadline = After(opts.connectTimeout);
  connDelegate& sock = c->stream.sock;
  const bool tls = scheme == "https";
  if (proxy) {
    std::string pport = proxy->Port();
    if (pport.empty()) pport = proxy->scheme == "https" ? "443" : "80";
    if (Status st = sock.Connect(proxy->Hostname(), pport, deadline); !st) {
      return Fail(st.error().Wrap("proxyconnect tcp"));
    }
    if (tls) {
      // An IPv6 host needs brackets in host:port form: ::1 with port 443 becomes [::1]:443.
      const std::string target =
          (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + port;
      std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
      if (!proxyAuth.empty()) head += "Proxy-Authorization: " + proxyAuth + "\r\n";
      head += "\r\n";
      beast::error_code ec;
      // Goes to the bare socket, since TLS is spoken with the target through the tunnel and not
      // with the proxy.
      asio::write(sock, asio::buffer(head), ec);
      if (ec) return Fail(IoErrorText("write", sock, ec, false));
      http::response_parser<http::empty_body> p;
      // Tells the parser to expect no body: after a successful reply to CONNECT, what follows the
      // header is tunnel data.
      p.skip(true);
      http::read_header(sock, c->buffer, p, ec);
      if (ec) return Fail(IoErrorText("read", sock, ec, sock.BytesRead() > 0));
      if (p.get().result_int() != 200) {
        const auto r = p.get().reason();
        const std::string reason(r.data(), r.size());
        return Fail(reason.empty() ? std::string("unknown status code") : reason);
      }
      // The same buffer later receives decrypted reply bytes, so nothing of the proxy's answer may
      // remain in it.
      c->buffer.clear();
    } else {
      c->absoluteForm = true;
    }
  } else if (Status st = sock.Connect(hostname, port, deadline); !st) {
    return Fail(std::move(st).error());
  }
  if (tls) {
    c->stream.tls.emplace(sock, *ssl);
    SSL* handle = c->stream.tls->native_handle();
    // Must come before the handshake, which runs with whatever this call sets on the SSL handle
    // for the host name.
    if (Status st = common::tls::PrepareClientConnection(handle, tlsConfig, hostname); !st) {
      return Fail(std::move(st).error());
    }
    beast::error_code ec;
    c->stream.tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      // A rejected certificate also shows up as a general handshake error, so the verify result is
      // asked first to give the precise cause.
      const long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK) {
        return Fail(std::string("tls: failed to verify certificate: x509: ") +
                    X509_verify_cert_error_string(verify));
      }
      if (ec == asio::error::timed_out || ec.category() == beast::system_category()) {
        return Fail(IoErrorText("read", sock, ec, false));
      }
      return Fail("tls: handshake failure: " + ec.message());
    }
  }
  return c;
}

// Sends one request on c and reads the reply up to the end of its header. The body stays on the
// connection for Body to read, unless there is none, in which case the connection can go back to
// the pool here. On error the caller drops c.
tl::expected<HttpResponse, ExchangeError> Transport::Impl::Exchange(const std::shared_ptr<Conn>& c,
                                                                    HttpRequest& req,
                                                                    const std::string& host) {
  using Unexpected = tl::unexpected<ExchangeError>;
  connDelegate& sock = c->stream.sock;
  sock.SetLimit(kNever);
  // The counters keep running over the life of a connection, so only a difference tells about this
  // request: if 5000 bytes had been read before and the count is still 5000, the server has sent
  // nothing for it.
  const std::uint64_t read0 = sock.BytesRead();
  const std::uint64_t written0 = sock.BytesWritten();

  // Request line and header block, names exactly as given.
  std::string out;
  out.reserve(512);
  out += req.method;
  out.push_back(' ');
  if (c->absoluteForm && req.url.opaque.empty()) {
    out += req.url.scheme;
    out += "://";
    out += host;
  }
  out += req.url.RequestURI();
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& [name, values] : req.header) {
    // Host and the framing headers are written here from the request's own fields; copies from the
    // header map could contradict them or appear twice.
    if (EqualFoldAscii(name, "Host") || EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Trailer")) {
      continue;
    }
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += TrimOws(v);
      out += "\r\n";
    }
  }
  // A body of unknown length, marked by a negative contentLength, is sent in chunks. A length of 0
  // with a body sends "Content-Length: 0" and doesn't read the body.
  const bool chunked = req.body != nullptr && req.contentLength < 0;
  if (req.body != nullptr && req.contentLength >= 0) {
    out += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // Says outright that the body is empty, for methods where a server would expect one.
    out += "Content-Length: 0\r\n";
  }
  // For plain HTTP the proxy sees each request and needs its credentials each time. For https they
  // went out with CONNECT and must not travel on to the server.
  if (c->absoluteForm && !proxyAuth.empty()) out += "Proxy-Authorization: " + proxyAuth + "\r\n";
  out += "\r\n";

  auto writeFailed = [&](const beast::error_code& ec) {
    return Unexpected(ExchangeError{Error(IoErrorText("write", sock, ec, false)),
                                    sock.BytesRead() == read0, sock.BytesWritten() == written0});
  };
  beast::error_code ec;
  if (req.body != nullptr) {
    std::string chunk;
    chunk.resize(kWriteChunk);
    std::int64_t left = req.contentLength;
    for (;;) {
      std::size_t want = kWriteChunk;
      if (!chunked) {
        if (left <= 0) break;
        // Never asks for more than the announced length, so surplus bytes of the body source are
        // not sent.
        want = static_cast<std::size_t>(std::min<std::int64_t>(left, kWriteChunk));
      }
      auto n = req.body->Read(std::span<char>(chunk.data(), want));
      if (!n) return Unexpected(ExchangeError{std::move(n).error()});
      // A read of 0 bytes ends the body. That is normal for chunks but too early for a fixed
      // length: with 10 announced and 4 delivered, left is 6 and the error names 10 and 4.
      if (*n == 0) {
        if (!chunked) {
          return Unexpected(ExchangeError{
              Error("http: ContentLength=" + std::to_string(req.contentLength) +
                    " with Body length " + std::to_string(req.contentLength - left))});
        }
        // The chunk of size 0 ends the body, and the empty line after it closes the trailer
        // section, which has no entries.
        out += "0\r\n\r\n";
        break;
      }
      if (chunked) {
        out += HexLength(*n);
        out += "\r\n";
        out.append(chunk.data(), *n);
        out += "\r\n";
      } else {
        out.append(chunk.data(), *n);
        left -= static_cast<std::int64_t>(*n);
      }
      // The header block is still in out at the first pass, so a small request leaves in one
      // write: 300 bytes of header and 10 of body go out together as 310.
      if (out.size() >= kWriteChunk) {
        asio::write(c->stream, asio::buffer(out), ec);
        if (ec) return writeFailed(ec);
        out.clear();
      }
    }
  }
  if (!out.empty()) {
    asio::write(c->stream, asio::buffer(out), ec);
    if (ec) return writeFailed(ec);
  }

  // Reply header, skipping interim 1xx replies.
  sock.SetLimit(After(opts.headerTimeout));
  const bool head = req.method == "HEAD";
  for (;;) {
    // A parser serves a single message, so each interim reply needs a new one. The buffer stays,
    // as it may already hold the start of the next reply.
    c->parser = std::make_unique<Parser>();
    c->parser->header_limit(kMaxHeaderBytes);
    // No limit; an empty optional would trip the length check of Beast 1.74.
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may announce a Content-Length but carries no body; without this the parser
    // would wait for bytes that don't come.
    if (head) c->parser->skip(true);
    http::read_header(c->stream, c->buffer, *c->parser, ec);
    if (ec) {
      const bool nothing = sock.BytesRead() == read0;
      std::string text = sock.LimitHit() ? "net/http: timeout awaiting response headers"
                                         : IoErrorText("read", sock, ec, !nothing);
      if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
        text = "net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
               " bytes; aborted";
      }
      // Only a close or reset before any reply byte hints at a connection the server dropped.
      const bool dropped =
          nothing && !sock.LimitHit() && (IsEof(ec) || ec == asio::error::connection_reset);
      // The last flag is false because the request has been written in full by now, so RoundTrip
      // repeats it only for the methods it lists as idempotent.
      return Unexpected(ExchangeError{Error(std::move(text)), dropped, false});
    }
    const int status = c->parser->get().result_int();
    // 101 is final although it is in the 1xx range: the connection changes protocol after it, and
    // no further HTTP reply follows.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  // The body may take longer than the header time-out; its reads are bounded by the socket
  // time-out alone.
  sock.SetLimit(kNever);

  auto& msg = c->parser->get();
  HttpResponse resp;
  resp.statusCode = msg.result_int();
  resp.status = std::to_string(resp.statusCode);
  if (const auto reason = msg.reason(); !reason.empty()) {
    resp.status.push_back(' ');
    resp.status.append(reason.data(), reason.size());
  }
  // Beast stores the version as one number: 11 gives 1 and 1, 10 gives 1 and 0.
  resp.protoMajor = static_cast<int>(msg.version() / 10);
  resp.protoMinor = static_cast<int>(msg.version() % 10);
  for (const auto& field : msg) {
    const auto name = field.name_string();
    const auto value = field.value();
    // Names that differ only in case meet under one canonical key, and repeated fields append to
    // its list in the order they came.
    resp.header[CanonicalHeaderKey(std::string_view(name.data(), name.size()))].emplace_back(
        value.data(), value.size());
  }
  if (auto len = c->parser->content_length()) {
    resp.contentLength = static_cast<std::int64_t>(*len);
  }
  // Reuse needs the reply's consent, no protocol change and no "Connection: close" in the request,
  // since the server closes after that.
  const bool keepAlive = c->parser->keep_alive() && resp.statusCode != 101 &&
                         !HasToken(req.header, "Connection", "close");
  if (c->parser->is_done()) {
    resp.body = std::make_unique<EmptyBody>();
    // Has to come after the last use of msg and the parser: PutIdle destroys the parser, and
    // another thread may take the connection at once.
    if (keepAlive && c->buffer.size() == 0) PutIdle(c);
  } else {
    resp.body = std::make_unique<Body>(shared_from_this(), c, keepAlive);
  }
  return resp;
}

// Checks the request before any network use, then runs it on a pooled or a new connection. The
// checks on names, values and host matter because Exchange copies them into the header block as
// they are.
Result<HttpResponse> Transport::Impl::RoundTrip(HttpRequest& req) {
  const Url& u = req.url;
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail("unsupported protocol scheme " + common::gofmt::Quote(u.scheme));
  }
  if (u.host.empty()) return Fail("http: no Host in request URL");
  for (const auto& [name, values] : req.header) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fail("net/http: invalid header field name " + common::gofmt::Quote(name));
    }
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return Fail("net/http: invalid header field value for key " + common::gofmt::Quote(name));
      }
    }
  }
  // Affects the Host header and the absolute request target; the connection itself still goes to
  // the host of the URL.
  const std::string host = req.host.empty() ? u.host : req.host;
  for (char ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= ' ' || b == 0x7F || ch == '/' || ch == '\\') return Fail("http: invalid Host header");
  }
  if (req.body == nullptr && req.contentLength > 0) {
    return Fail("http: Request.ContentLength=" + std::to_string(req.contentLength) +
                " with nil Body");
  }
  const std::string hostname = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  // The key names what a connection can be reused for. Direct https to a.test gives
  // "https|a.test:443|". Plain HTTP through a proxy leaves the middle empty, as in
  // "http||p.test:3128", because one proxy connection serves every target.
  std::string key = u.scheme;
  key += '|';
  if (!proxy || u.scheme == "https") key += hostname + ":" + port;
  key += '|';
  if (proxy) key += proxy->host;

  const bool idempotent = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
                          req.method == "TRACE";
  // Each repeat uses up a pooled connection. When none is left a new one is dialled, its reused
  // flag is false, and a failure on it is returned.
  for (;;) {
    std::shared_ptr<Conn> c = TakeIdle(key);
    if (!c) {
      auto dialed = Dial(u.scheme, hostname, port, key);
      if (!dialed) return Fail(std::move(dialed).error());
      c = std::move(*dialed);
    }
    // Read before Exchange, which may hand the connection to the pool, where the flag is set to
    // true and another thread may take over.
    const bool reused = c->reused;
    auto r = Exchange(c, req, host);
    if (r) return std::move(*r);
    // A pooled connection that the server closed meanwhile: once more on another one, when
    // the request has no body and either changes nothing or never reached the server.
    const ExchangeError& e = r.error();
    if (reused && req.body == nullptr && e.nothingRead && (idempotent || e.nothingWritten)) {
      continue;
    }
    return Fail(std::move(r.error().error));
  }
}

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes what is idle now. Connections still held by reply bodies stay open, as those bodies keep
// the shared state alive.
Transport::~Transport() { impl_->CloseIdle(); }

Result<std::shared_ptr<Transport>> Transport::Create(TransportOptions options) {
  auto impl = std::make_shared<Impl>();
  // Kept as a plain pointer, so a timer service passed in by the caller must outlive the shared
  // state.
  impl->timers = options.timers != nullptr ? options.timers : &concurrency::TimerService::Default();
  if (!options.proxyUrl.empty()) {
    auto p = ParseUrl(options.proxyUrl);
    if (!p) return Fail(std::move(p).error());
    // Dial speaks plain HTTP to the proxy, so any other scheme is refused here, at creation,
    // instead of at the first request.
    if (p->scheme != "http" || p->host.empty()) {
      return Fail("proxy: unsupported proxy URL " + common::gofmt::Quote(options.proxyUrl) +
                  " (only http://host:port is served)");
    }
    if (p->hasUser) {
      impl->proxyAuth = "Basic " + Base64Encode(p->user + ":" + p->password);
    }
    impl->proxy = std::move(*p);
  }
  impl->tlsConfig = options.tls ? *options.tls : common::tls::NewTLSConfig();
  auto ctx = common::tls::NewClientContext(impl->tlsConfig);
  if (!ctx) return Fail(std::move(ctx).error());
  // The Asio context takes ownership of the native handle and frees it later, hence release() on
  // the previous owner.
  impl->ssl = std::make_unique<asio::ssl::context>(ctx->release());
  // Comes last because it empties options, which the lines above still read.
  impl->opts = std::move(options);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Result<HttpResponse> Transport::RoundTrip(HttpRequest& request) {
  return impl_->RoundTrip(request);
}

void Transport::CloseIdleConnections() { impl_->CloseIdle(); }

std::size_t Transport::IdleCount() const { return impl_->IdleCount(); }

}  // namespace taskweave::strix
