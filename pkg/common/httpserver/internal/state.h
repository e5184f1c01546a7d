// Server internals shared by the connection kinds (HTTP/1.1 plain and TLS, HTTP/2): the
// server's state, the registry of live connections and the base of every connection.
// Included only by the server's own .cc files (it pulls in Asio).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>  // before Asio (coroutine support detection on g++ 12)
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/server.h"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace taskweave::common::httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets, acceptors and timers name the event loop's executor type instead of the type-erased
// executor, which every asynchronous operation on them would otherwise instantiate.
using LoopExecutor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<tcp, LoopExecutor>;
using TcpAcceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;
using LoopTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;
using TlsStream = asio::ssl::stream<TcpSocket>;

// An intrusive reference to a connection object.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  // Adopts a reference already taken.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct ServerState;

// One accepted connection. Reference counted: its pending operations, the Responders of its
// requests and the registry (weakly) refer to it.
class Connection : public detail::ReplySink {
 public:
  Connection(std::shared_ptr<ServerState> state, asio::io_context& context);
  virtual ~Connection();

  void AddRef() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // A reference, unless the object is already being destroyed.
  bool TryAddRef() noexcept;

  // Both post to the connection's own loop. Shutdown: close now when idle, else after the
  // reply in flight. Abort: close now.
  virtual void Shutdown() = 0;
  virtual void Abort() = 0;
  // At the end of the drain: answers the requests still being handled with the options'
  // drainCutStatus (when set), then closes; else as Abort. Posts to the connection's loop.
  virtual void Cut() { Abort(); }
  // After the I/O threads have ended: later cross-thread answers are discarded instead of
  // being posted to a loop that no longer runs.
  void ClosePosts();

  uint64_t Id() const { return id_; }
  void SetId(uint64_t id) { id_ = id; }

 protected:
  bool OnOwnThread() const { return context_.get_executor().running_in_this_thread(); }
  // Posts f to the connection's loop unless posts are closed (then false).
  template <class F>
  bool PostIfOpen(F&& f) {
    std::lock_guard lock(postMu_);
    if (postsClosed_) return false;
    asio::post(context_, std::forward<F>(f));
    return true;
  }
  // Marks the connection closed in the server's count of open connections (once).
  void CountClosed();

  std::shared_ptr<ServerState> state_;  // first: the loops outlive the members below
  asio::io_context& context_;

 private:
  friend struct ServerState;
  std::atomic<int> refs_{0};
  uint64_t id_ = 0;
  bool counted_ = false;  // counted in ServerState::open
  std::mutex postMu_;
  bool postsClosed_ = false;
};

// What a TLS server needs (session_tls.cc).
struct TlsContext;
Result<std::shared_ptr<TlsContext>> MakeTlsContext(SSL_CTX* ctx);

struct ServerState {
  ServerOptions options;
  AsyncHandler root;
  std::shared_ptr<TlsContext> tls;

  // One loop per I/O thread; a connection lives on one loop.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> work;
  std::vector<std::jthread> threads;
  std::atomic<std::size_t> nextContext{0};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Connection*> connections;
  uint64_t nextId = 1;
  std::size_t open = 0;  // connections whose socket is open
  bool stopping = false;

  asio::io_context& PickContext() {
    return *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }
  // Adds a new connection; false (and nothing registered) once the server is stopping.
  bool Register(Connection* c);
  void Unregister(uint64_t id);
  void ConnectionClosed();
  // References to every live connection.
  std::vector<Ref<Connection>> Live();
};

// The remote end as "ip:port" ("[ip]:port" for IPv6).
std::string RemoteText(const TcpSocket& socket);

// Starts serving an accepted connection on `context` (it was accepted onto it).
void LaunchPlain(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s);
void LaunchTls(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s);
// Makes the context choose "h2" by ALPN when a client offers it (else "http/1.1").
void OfferH2(SSL_CTX* ctx);

// Decodes HTTP2-Settings (base64url without padding); false when malformed.
bool DecodeSettings(std::string_view text, std::string& out);

// A request that asked to switch to HTTP/2 ("Upgrade: h2c"): it becomes stream 1.
struct UpgradeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string settings;  // the decoded HTTP2-Settings payload
  std::string remote;
};

// Continues a plain connection as HTTP/2. `initial`: bytes already read (the connection
// preface onwards); `upgrade`: the request of an "Upgrade: h2c" exchange (the 101 reply is
// written first). False when the server is stopping (the socket is then closed).
bool LaunchH2(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s,
              std::string remote, std::string_view initial,
              std::unique_ptr<UpgradeRequest> upgrade);
// Continues a TLS connection whose handshake chose "h2" as HTTP/2.
bool LaunchH2Tls(std::shared_ptr<ServerState> state, asio::io_context& context, TlsStream&& s,
                 std::string remote);

}  // namespace taskweave::common::httpserver::internal
