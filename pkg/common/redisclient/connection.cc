// Asio lives in this file only.
#include <utility>
// (utility first: Asio 1.74 with C++20 on g++ 12)
#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/common/netutil/neterror.h"
#include "pkg/common/redisclient/connection.h"
#include "pkg/common/redisclient/redisclient.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::redisclient::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace netutil = taskweave::common::netutil;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// A connection's I/O objects run on its client's own loop: naming that loop's executor type
// directly spares the type-erased executor and its instantiations for every asynchronous operation.
using Executor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;

// --- hiredis reply objects built directly as Replies -----------------------------------------

Reply* SlotFor(const redisReadTask* task) {
  // For an element, hiredis passes the enclosing array as the parent's obj and the position as
  // idx, so the value is written in place. Only a top-level reply is allocated; a null from there
  // is how the callbacks report lack of memory to the reader.
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    return &parent->elements[static_cast<std::size_t>(task->idx)];
  }
  return new (std::nothrow) Reply();
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = SlotFor(task);
  if (r == nullptr) return nullptr;
  r->type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
            : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                               : Reply::Type::kString;
  // The reader's buffer is reused, so the text is copied. The given length keeps zero bytes inside
  // a bulk string.
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* r = SlotFor(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kArray;
  // Sized once before the elements arrive, so the addresses handed out by SlotFor stay valid while
  // nested replies are filled in. A null array comes through CreateNil instead.
  r->elements.resize(static_cast<std::size_t>(elements));
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* r = SlotFor(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  Reply* r = SlotFor(task);
  if (r != nullptr) r->type = Reply::Type::kNil;
  return r;
}

// Only whole replies are freed; elements live inside their parent.
void FreeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kReplyFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                             FreeObject};

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
Secret::~Secret() { OPENSSL_cleanse(s_.data(), s_.size()); }

// The old value is wiped before the new one is read, so s must not point into this object's own
// buffer.
void Secret::Assign(std::string_view s) {
  OPENSSL_cleanse(s_.data(), s_.size());
  s_.clear();
  s_.reserve(s.size());  // one buffer: nothing copied and left behind on growth
  s_.append(s);
}

// Pairs the OpenSSL context with the configuration it came from, since OnConnect needs both for a
// TLS connection. The context is mutable because Asio's stream takes it by non-const reference
// while sessions share this object as const.
class TlsContext {
 public:
  TlsContext(tls::TLSConfig config, SSL_CTX* ctx) : config(std::move(config)), context(ctx) {}
  tls::TLSConfig config;
  mutable ssl::context context;  // owns the SSL_CTX
};

Result<std::shared_ptr<const TlsContext>> NewTlsContext(const tls::TLSConfig& config) {
  auto ctx = tls::NewClientContext(config);
  if (!ctx) return Fail(std::move(ctx).error());
  // release() gives up the SSL_CTX, and the ssl::context inside becomes its one owner.
  return std::shared_ptr<const TlsContext>(std::make_shared<TlsContext>(config, ctx->release()));
}

// --- the I/O thread ---------------------------------------------------------------------------

struct IoLoop::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread{[this] { io.run(); }};
};

IoLoop::IoLoop() : impl_(std::make_unique<Impl>()) {}
IoLoop::~IoLoop() { Stop(); }

// Dropping the guard lets run() return once outstanding operations have finished, so the join
// waits for connections that are still open. It must not be called from the I/O thread, which
// cannot join itself. The joinable test allows the destructor to follow an explicit Stop.
void IoLoop::Stop() {
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// --- one connection ---------------------------------------------------------------------------

class Session;

// The part of a node that outlives single connections: a queue filled by callers and the current
// Session, which the I/O thread creates on demand. Impl and Session hold shared pointers to each
// other, and SessionEnded breaks that cycle. A bad address is kept in addrError and reported to
// the requests when a session starts.
struct NodeConn::Impl : std::enable_shared_from_this<NodeConn::Impl> {
  Impl(asio::io_context& io, std::string addr, std::shared_ptr<const ConnSettings> settings)
      : io(io), addr(std::move(addr)), settings(std::move(settings)) {
    // this->addr is the field; the parameter of the same name has already been moved from.
    if (this->addr.empty()) {
      addrError = Error("dial tcp: missing address");
    } else if (auto st = utils::SplitHostPort(this->addr, host, port); !st) {
      addrError = Error(netutil::OpErrorText("dial", "tcp", "", "", st.error().Text()));
    }
  }

  void Submit(std::span<Request* const> requests);
  void Close();
  void Kick();
  void SessionEnded(const Session* s);

  asio::io_context& io;
  const std::string addr;
  std::string host;
  std::string port;
  std::optional<Error> addrError;
  const std::shared_ptr<const ConnSettings> settings;

  std::mutex qmu;  // guards the three fields below; never held across I/O
  std::vector<Request*> queue;
  // True while a Kick is posted and has not yet taken the queue, so a burst of submissions costs
  // one post.
  bool kickPosted = false;
  bool closed = false;

  // I/O thread only.
  std::shared_ptr<Session> session;
  // Swapped with queue and then cleared, so the two vectors keep reusing their capacity.
  std::vector<Request*> taken;
};

// One TCP or TLS connection, from dialling to its end, run on the I/O thread. Requests may be
// added before it is ready: their bytes wait in outPending_ and their pointers in inflight_. Redis
// answers in the order of the commands, so the front of inflight_ owns the next reply. Once
// closed_ is set the object is finished, and a later Kick creates a new one.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<NodeConn::Impl> node)
      : node_(std::move(node)),
        s_(*node_->settings),
        plain_(node_->io),
        resolver_(node_->io),
        timer_(node_->io),
        reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
    if (s_.tls) tls_.emplace(node_->io, s_.tls->context);
  }
  ~Session() {
    // This also frees a reply that was only partly read, through FreeObject.
    if (reader_ != nullptr) redisReaderFree(reader_);
  }

  void Start() {
    if (node_->addrError) return Fail(*node_->addrError, false);
    if (reader_ == nullptr) return Fail(Error("redis: out of memory"), false);
    auto self = shared_from_this();
    // One timer covers name lookup, connecting and the TLS handshake. OnReady cancels it, and the
    // ready_ test handles an expiry that was already queued by then.
    timer_.expires_after(s_.dialTimeout);
    timer_.async_wait([self](error_code ec) {
      if (ec || self->ready_ || self->closed_) return;
      self->Fail(
          Error(netutil::OpErrorText("dial", "tcp", "", self->node_->addr, netutil::kTimeoutText)),
          true);
    });
    error_code ec;
    // A literal IP address connects directly and skips the resolver.
    auto ip = asio::ip::make_address(node_->host, ec);
    if (!ec) {
      int portNumber = std::atoi(node_->port.c_str());
      Socket().async_connect(tcp::endpoint(ip, static_cast<unsigned short>(portNumber)),
                             [self](error_code e) { self->OnConnect(e); });
      return;
    }
    resolver_.async_resolve(
        node_->host, node_->port, [self](error_code e, Resolver::results_type results) {
          // Fail cancels the lookup, but its handler still runs. Without this test it could start
          // connecting for a session that has ended.
          if (self->closed_) return;
          if (e) {
            std::string why = e == asio::error::host_not_found ? "no such host" : e.message();
            return self->Fail(
                Error(netutil::OpErrorText("dial", "tcp", "", "",
                                           "lookup " + self->node_->host + ": " + why)),
                true);
          }
          asio::async_connect(self->Socket(), results,
                              [self](error_code e2, const tcp::endpoint&) { self->OnConnect(e2); });
        });
  }

  // Takes requests from the node's queue.
  void Add(const std::vector<Request*>& requests) {
    if (closed_) {
      for (Request* r : requests) Complete(r, Fail(Error(std::string(kClosedText))), false);
      return;
    }
    // After an idle spell lastProgress_ is old. With a read time-out of 3 s and 60 s of quiet, the
    // next Check would otherwise fail a request that has just arrived.
    if (inflight_.empty() && !writing_) lastProgress_ = SteadyClock::now();
    for (Request* r : requests) {
      // Bytes and pointers are appended in the same order, which is what later pairs replies with
      // requests.
      outPending_.append(r->command);
      inflight_.push_back(r);
    }
    // Otherwise the bytes wait: OnReady sends them after the login, or OnWrite when the current
    // write finishes.
    if (ready_ && !writing_) StartWrite();
  }

  // Ends the connection: what is pending fails with err.
  void Fail(const Error& err, bool retryable) {
    if (closed_) return;
    // SessionEnded drops the node's reference, which may be the last one, so this one keeps the
    // object alive until the function returns.
    auto keep = shared_from_this();
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    Socket().close(ignored);
    for (Request* r : inflight_) {
      // auth_ belongs to the session and has no caller waiting, so it is left out.
      if (r != &auth_) Complete(r, Fail(err), retryable);
    }
    inflight_.clear();
    node_->SessionEnded(this);
  }

 private:
  static tl::unexpected<Error> Fail(const Error& e) { return tl::unexpected<Error>(e); }

  // With TLS this is the TCP socket under the stream, so connecting, options and closing work the
  // same way in both cases.
  TcpSocket& Socket() { return tls_ ? tls_->next_layer() : plain_; }

  template <class F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(plain_);
    }
  }

  static void Complete(Request* r, Result<Reply> result, bool retryable) {
    // The outcome must be stored before Done, because the waiting thread may read it as soon as it
    // wakes.
    r->result = std::move(result);
    r->retryable = retryable;
    r->call->Done();  // the request may be gone from here on
  }

  void OnConnect(error_code ec) {
    if (closed_) return;
    if (ec) {
      // System errors are worded by the failed call; other categories, such as Asio's own, bring
      // their own message.
      std::string why = ec.category() == boost::system::system_category()
                            ? netutil::SyscallErrorText("connect", ec.value())
                            : ec.message();
      return Fail(Error(netutil::OpErrorText("dial", "tcp", "", node_->addr, why)), true);
    }
    error_code ignored;
    // Turns off Nagle's delay so that small commands leave at once. A failure here costs latency,
    // not correctness, and is ignored.
    Socket().set_option(tcp::no_delay(true), ignored);
    // The addresses are saved as text now, since a socket that was reset or closed may no longer
    // report them for error messages.
    auto local = Socket().local_endpoint(ignored);
    auto remote = Socket().remote_endpoint(ignored);
    local_ = EndpointText(local);
    remote_ = EndpointText(remote);
    if (!tls_) return OnReady();
    if (auto st = tls::PrepareClientConnection(tls_->native_handle(), s_.tls->config, node_->host);
        !st) {
      return Fail(st.error(), false);
    }
    auto self = shared_from_this();
    tls_->async_handshake(ssl::stream_base::client, [self](error_code e) {
      if (self->closed_) return;
      if (e) {
        // OpenSSL keeps the certificate result apart from the handshake error. When it is not
        // X509_V_OK it names the real cause; otherwise the general message is used.
        long verify = SSL_get_verify_result(self->tls_->native_handle());
        std::string text = verify != X509_V_OK
                               ? std::string("tls: failed to verify certificate: ") +
                                     X509_verify_cert_error_string(verify)
                               : "tls: handshake failed: " + e.message();
        return self->Fail(Error(text), true);
      }
      self->OnReady();
    });
  }

  void OnReady() {
    ready_ = true;
    lastProgress_ = SteadyClock::now();
    // The same timer serves the dial limit and the periodic check, so the first use ends before
    // ArmCheck begins the second.
    timer_.cancel();
    if (!s_.password.empty()) PrependAuth();
    ArmCheck();
    StartRead();
    if (!outPending_.empty()) StartWrite();
  }

  // The login goes out before anything else on the connection.
  void PrependAuth() {
    const char* argv[] = {"AUTH", s_.password.str().data()};
    const size_t lens[] = {4, s_.password.str().size()};
    char* cmd = nullptr;
    int len = redisFormatCommandArgv(&cmd, 2, argv, lens);
    if (len < 0) return Fail(Error("redis: out of memory"), false);
    std::string out;
    // Reserving the full size first means the buffer does not grow after the password is in it,
    // which would leave a copy in freed memory.
    out.reserve(static_cast<std::size_t>(len) + outPending_.size());
    out.append(cmd, static_cast<std::size_t>(len));
    out.append(outPending_);
    OPENSSL_cleanse(cmd, static_cast<std::size_t>(len));
    redisFreeCommand(cmd);
    outPending_.swap(out);
    pendingHasSecret_ = true;
    // The login's bytes lead the output, so its entry must lead inflight_ as well, or its reply
    // would go to the first caller.
    inflight_.push_front(&auth_);
  }

  // Needs writing_ to be false, as one write runs at a time. The swap gives the write a buffer
  // that stays untouched until OnWrite, while Add goes on filling outPending_. The secret flag
  // moves along with its bytes.
  void StartWrite() {
    writing_ = true;
    outWriting_.swap(outPending_);
    writingSecret_ = std::exchange(pendingHasSecret_, false);
    auto self = shared_from_this();
    WithStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(outWriting_),
                        [self](error_code ec, std::size_t) { self->OnWrite(ec); });
    });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    // Wiped before the closed_ test, so the password is cleared even when the session ended during
    // the write.
    if (writingSecret_) OPENSSL_cleanse(outWriting_.data(), outWriting_.size());
    writingSecret_ = false;
    outWriting_.clear();
    if (closed_) return;
    if (ec) return Fail(IoError("write", ec), true);
    lastProgress_ = SteadyClock::now();
    if (!outPending_.empty()) StartWrite();
  }

  // One read is outstanding at a time: OnRead starts the next after handling the data. The
  // captured self keeps rbuf_ alive until then.
  void StartRead() {
    auto self = shared_from_this();
    WithStream([&](auto& stream) {
      stream.async_read_some(asio::buffer(rbuf_),
                             [self](error_code ec, std::size_t n) { self->OnRead(ec, n); });
    });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return Fail(IoError("read", ec), true);
    lastProgress_ = SteadyClock::now();
    if (redisReaderFeed(reader_, rbuf_.data(), n) != REDIS_OK) {
      return Fail(Error(std::string("redis: ") + reader_->errstr), true);
    }
    // One read may bring several replies or part of one. The loop hands out the complete ones; a
    // null obj means the rest is still to come, and the reader keeps what it has.
    for (;;) {
      void* obj = nullptr;
      if (redisReaderGetReply(reader_, &obj) != REDIS_OK) {
        return Fail(Error(std::string("redis: ") + reader_->errstr), true);
      }
      if (obj == nullptr) break;
      std::unique_ptr<Reply> reply(static_cast<Reply*>(obj));
      // With nothing in flight the pairing of replies and requests is lost, so the connection
      // cannot go on.
      if (inflight_.empty()) return Fail(Error("redis: reply without a command"), true);
      Request* r = inflight_.front();
      inflight_.pop_front();
      if (r == &auth_) {
        // A refused login ends the connection; retrying cannot change the password.
        if (reply->type == Reply::Type::kError) return Fail(Error(reply->str), false);
        continue;
      }
      // An error reply from the server is still a result here: the caller receives it as a Reply
      // of type kError.
      Complete(r, std::move(*reply), false);
    }
    StartRead();
  }

  Error IoError(std::string_view op, error_code ec) const {
    // A peer that drops a TLS connection without its closing message gives stream_truncated, which
    // is reported like a plain end of file.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error(std::string(netutil::kEOFText));
    }
    std::string why = ec.category() == boost::system::system_category()
                          ? netutil::SyscallErrorText(op, ec.value())
                          : ec.message();
    return Error(netutil::OpErrorText(op, "tcp", local_, remote_, why));
  }

  // One periodic check per connection: a read or write making no progress for its time-out
  // ends the connection, and so does an idle connection after the idle time.
  void ArmCheck() {
    // Checking at a quarter of the shorter time-out limits how late an expiry is noticed. With
    // both at 3000 ms the period is 750 ms, so a stall is caught after 3000 to about 3750 ms. The
    // clamp turns 2 ms into 5 and 2500 ms into 1000.
    auto shortest = std::min(s_.readTimeout, s_.writeTimeout) / 4;
    auto period =
        std::clamp(shortest, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    auto self = shared_from_this();
    timer_.expires_after(period);
    timer_.async_wait([self](error_code ec) {
      if (ec || self->closed_) return;
      self->Check();
    });
  }

  void Check() {
    const auto quiet = SteadyClock::now() - lastProgress_;
    // A running write is judged by the write time-out even when replies are also due. The idle
    // limit applies when neither is pending.
    if (writing_ || !inflight_.empty()) {
      const auto limit = writing_ ? s_.writeTimeout : s_.readTimeout;
      if (quiet >= limit) {
        return Fail(Error(netutil::OpErrorText(writing_ ? "write" : "read", "tcp", local_, remote_,
                                               netutil::kTimeoutText)),
                    true);
      }
    } else if (quiet >= s_.idleTimeout) {
      return Fail(Error("redis: idle connection closed"), true);
    }
    ArmCheck();
  }

  const std::shared_ptr<NodeConn::Impl> node_;
  // Refers into the settings that node_ holds, so node_ must be declared, and thus initialised,
  // before it.
  const ConnSettings& s_;
  TcpSocket plain_;
  // Set when the settings ask for TLS; plain_ then stays unopened.
  std::optional<ssl::stream<TcpSocket>> tls_;
  Resolver resolver_;
  Timer timer_;
  redisReader* reader_;
  std::string local_;
  std::string remote_;

  std::string outPending_;
  std::string outWriting_;
  bool pendingHasSecret_ = false;
  bool writingSecret_ = false;
  std::deque<Request*> inflight_;  // written or about to be, in order
  Request auth_;
  std::array<char, 16384> rbuf_{};

  bool ready_ = false;
  bool writing_ = false;
  bool closed_ = false;
  SteadyClock::time_point lastProgress_ = SteadyClock::now();
};

void NodeConn::Impl::Submit(std::span<Request* const> requests) {
  bool post = false;
  bool refused = false;
  {
    std::lock_guard lock(qmu);
    if (closed) {
      refused = true;
    } else {
      queue.insert(queue.end(), requests.begin(), requests.end());
      // exchange returns the old value, so of two calls made before the Kick runs, the first posts
      // and the second does not. That one Kick takes both batches.
      post = !std::exchange(kickPosted, true);
    }
  }
  if (refused) {
    // Closed for good: fail at once, without the I/O thread.
    for (Request* r : requests) {
      r->result = Fail(std::string(kClosedText));
      r->retryable = false;
      r->call->Done();
    }
    return;
  }
  if (post) asio::post(io, [self = shared_from_this()] { self->Kick(); });
}

void NodeConn::Impl::Kick() {
  {
    std::lock_guard lock(qmu);
    // Cleared under the same lock as the swap. A request queued after it finds false and posts a
    // new Kick, so none is left behind in the queue.
    kickPosted = false;
    taken.swap(queue);
  }
  // Close may have emptied the queue in the meantime; then no connection is opened.
  if (taken.empty()) return;
  const bool fresh = session == nullptr;
  if (fresh) session = std::make_shared<Session>(shared_from_this());
  // A failure inside Start resets the session field, so a local reference keeps the object alive
  // through the calls below.
  auto s = session;
  // Recorded before dialling, so that a dial failing at once fails them too.
  s->Add(taken);
  taken.clear();
  if (fresh) s->Start();
}

void NodeConn::Impl::SessionEnded(const Session* s) {
  // Clears the field only when it still holds the session that ended.
  if (session.get() == s) session.reset();
}

void NodeConn::Impl::Close() {
  std::vector<Request*> pending;
  {
    std::lock_guard lock(qmu);
    // Set together with taking the queue, so a request is either failed here, refused by Submit,
    // or already taken by a Kick.
    closed = true;
    pending.swap(queue);
  }
  for (Request* r : pending) {
    r->result = Fail(std::string(kClosedText));
    r->retryable = false;
    r->call->Done();
  }
  // The session belongs to the I/O thread, so it is ended there. A Kick that is already running
  // finishes first, and the session it made is then found.
  asio::post(io, [self = shared_from_this()] {
    if (self->session) self->session->Fail(Error(std::string(kClosedText)), false);
  });
}

std::shared_ptr<NodeConn> NodeConn::Create(IoLoop& loop, std::string addr,
                                           std::shared_ptr<const ConnSettings> settings) {
  return std::shared_ptr<NodeConn>(
      new NodeConn(std::make_shared<Impl>(loop.impl().io, std::move(addr), std::move(settings))));
}

NodeConn::~NodeConn() = default;

void NodeConn::Submit(std::span<Request* const> requests) { impl_->Submit(requests); }
void NodeConn::Close() { impl_->Close(); }
const std::string& NodeConn::Addr() const { return impl_->addr; }

// Blocks until the I/O thread completes the request, so calling it on that thread would wait
// forever. The request and the call can live on this stack because Wait holds the function until
// Done.
Request Execute(NodeConn& node, std::string_view command) {
  Call call(1);
  Request r;
  r.command = command;
  r.call = &call;
  Request* one[] = {&r};
  node.Submit(one);
  call.Wait();
  // The call ends with this function, so the returned copy must not point to it.
  r.call = nullptr;
  return r;
}

}  // namespace taskweave::common::redisclient::internal
