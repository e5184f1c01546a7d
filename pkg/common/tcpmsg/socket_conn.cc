/*
 * Carries framed messages over one TCP socket, and supplies the dialing and listening ends that
 * produce such a connection. A receive thread decodes frames; a message whose packet id has a slot
 * in the packet map completes that waiting sender, and others go to the handler, whose callback
 * writes the answer. A sender registers its slot, writes its frame, then waits without holding a
 * lock. Ending takes two steps: a shutdown wakes threads blocked on the socket, then the receive
 * thread closes the descriptor. Where the write lock and the descriptor lock are both held, the
 * write lock is taken first.
 */
#include "pkg/common/tcpmsg/socket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/concurrency/join_later.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/common/tcpmsg/socket_util.h"

namespace taskweave::common::tcpmsg {
namespace {

namespace concurrency = taskweave::common::concurrency;
namespace netutil = taskweave::common::netutil;

constexpr std::size_t kReadBufferSize = 4096;

// A packet id as a map key without an allocation.
struct PacketKey {
  std::array<char, kPacketIDLen> id{};
  explicit PacketKey(std::string_view s) {
    // Copies at most kPacketIDLen bytes and leaves the rest zero, so a shorter id is padded and a
    // longer one is compared by its prefix.
    std::memcpy(id.data(), s.data(), std::min(s.size(), kPacketIDLen));
  }
  friend bool operator==(const PacketKey& a, const PacketKey& b) { return a.id == b.id; }
};
struct PacketKeyHash {
  std::size_t operator()(const PacketKey& k) const noexcept {
    // Hashes the full width, padding included, which matches operator==: equal keys get equal
    // hashes.
    return std::hash<std::string_view>()(std::string_view(k.id.data(), k.id.size()));
  }
};

// Reads a socket through a 4096-byte buffer; reads of a buffer's size or more go straight
// into the caller's memory.
class SocketReader : public ByteReader {
 public:
  SocketReader(int fd, const std::string& local, const std::string& remote)
      : fd_(fd), local_(local), remote_(remote) {}

  // May return fewer than n bytes; callers have to loop. For a nonzero n, a result of 0 is the end
  // of the stream.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == len_) {
      // Going around the buffer is allowed just when it is empty, otherwise bytes would arrive out
      // of order. With 100 bytes buffered, a 5000-byte read returns those 100, and the next call
      // reads the socket directly.
      if (n >= kReadBufferSize) return ReadSocket(buf, n);
      auto got = ReadSocket(buf_.data(), buf_.size());
      // On an error or end of stream pos_ still equals len_, so the buffer keeps counting as
      // empty.
      if (!got || *got == 0) return got;
      pos_ = 0;
      len_ = *got;
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  Result<std::size_t> ReadSocket(char* buf, std::size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return Fail(netutil::OpErrorText("read", "tcp", local_, remote_,
                                       netutil::SyscallErrorText("read", errno)));
    }
  }

  int fd_;
  // References into the State that owns the receive loop; the reader lives on that loop's stack
  // and must not outlive it.
  const std::string& local_;
  const std::string& remote_;
  std::array<char, kReadBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

// Shared by the handles, the receive thread and every reply callback. A callback kept after the
// last handle is gone therefore still finds valid locks and gets a write error.
struct SocketConn::State : std::enable_shared_from_this<State> {
  State(int fd, RequestHandler h, SocketConnOptions o)
      : fd(fd),
        local(netutil::LocalAddrText(fd)),
        remote(netutil::RemoteAddrText(fd)),
        options(o),
        handler(std::move(h)) {}

  // The number stays here after the close, when the kernel may give it to another socket, so
  // fdOpen has to be checked under fdMu before use.
  const int fd;
  const std::string local;
  const std::string remote;
  const SocketConnOptions options;
  const RequestHandler handler;
  // Cleared when a frame cannot be read or decoded. A handler error leaves it true, and later
  // sends then fail in WriteFrame instead.
  std::atomic<bool> connected{true};
  concurrency::StopSignal connectionErr;

  std::mutex writeMu;  // one frame at a time; held across a write
  std::mutex fdMu;     // never held across I/O; the socket is closed under it
  bool fdOpen = true;

  std::mutex mapMu;
  // Requests waiting for a reply. The receive loop removes an entry when it delivers the reply;
  // the sender removes it after a failed write or a timeout.
  std::unordered_map<PacketKey, concurrency::OneShot<Message>, PacketKeyHash> packetMap;

  Status WriteFrame(std::string_view frame) {
    std::lock_guard w(writeMu);
    {
      // Released again before the send, so that Shutdown can take it and wake a writer blocked on
      // a full socket.
      std::lock_guard f(fdMu);
      if (!fdOpen) {
        return Fail(netutil::OpErrorText("write", "tcp", local, remote,
                                         "use of closed network connection"));
      }
    }
    // The socket cannot be closed while writeMu is held.
    std::size_t done = 0;
    while (done < frame.size()) {
      // One call may take just part of the frame, so the loop resumes at done. MSG_NOSIGNAL turns
      // a write to a closed peer into an EPIPE error instead of a SIGPIPE that could kill the
      // process.
      ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(netutil::OpErrorText("write", "tcp", local, remote,
                                         netutil::SyscallErrorText("write", errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

  Status Write(const Message& m) {
    auto frame = EncodeFrame(m);
    Status st = frame ? WriteFrame(*frame) : Status(Fail(frame.error()));
    if (!st) logger::GetLogger().Errorf("write message error: %s", st.error());
    return st;
  }

  // Wakes the receive loop and any blocked writer; the socket itself stays open.
  void Shutdown() {
    std::lock_guard f(fdMu);
    if (fdOpen) (void)::shutdown(fd, SHUT_RDWR);
  }

  void CloseSocket() {
    // Must come before writeMu is locked: a writer stuck in send holds that lock, and without the
    // wake-up this would wait for the peer to read.
    Shutdown();
    std::lock_guard w(writeMu);
    std::lock_guard f(fdMu);
    if (!fdOpen) return;
    fdOpen = false;
    if (::close(fd) != 0) {
      logger::GetLogger().Errorf(
          "close socket connection error: %s",
          netutil::OpErrorText("close", "tcp", local, remote, netutil::ErrnoText(errno)));
    }
  }

  RspCallback MakeCallback(MessageType kind, std::string packetID) {
    // Owns the state and copies of the type and id, since the request itself may be gone when the
    // answer is given.
    return [self = shared_from_this(), kind,
            packetID = std::move(packetID)](const ResponseMessage& r) -> Status {
      if (r.Code == kCodeNoReply) return Ok();
      auto body = EncodeResponse(r);
      if (!body) {
        logger::GetLogger().Errorf("build response error: %s", body.error());
        return Fail(std::move(body).error());
      }
      Message reply;
      reply.header.MsgType = kind;
      // Repeating the request's id is what lets the other end match the reply to its waiting
      // sender.
      reply.header.PacketID = packetID;
      reply.Body = std::move(*body);
      return self->Write(reply);
    };
  }

  void ReceiveLoop() {
    // One reader serves the whole loop because its buffer may already hold the start of the next
    // frame; a new reader per frame would lose those bytes.
    SocketReader reader(fd, local, remote);
    for (;;) {
      auto m = Decode(reader);
      if (!m) {
        logger::GetLogger().Errorf("read message error: %s", m.error());
        // Set before connectionErr is stopped, so whoever wakes on that signal after a read
        // failure already sees IsConnected as false.
        connected.store(false, std::memory_order_release);
        break;
      }
      std::optional<concurrency::OneShot<Message>> waiter;
      {
        std::lock_guard lock(mapMu);
        auto it = packetMap.find(PacketKey(m->header.PacketID));
        if (it != packetMap.end()) {
          // Taken out and erased under one lock, so a request gets at most one reply; a second
          // message with the same id goes to the handler.
          waiter = std::move(it->second);
          packetMap.erase(it);
        }
      }
      if (waiter) {
        waiter->Set(std::move(*m));
        continue;
      }
      // Without a handler, messages that nobody waits for are dropped and reading goes on.
      if (!handler) continue;
      // Kind and id are copied first because the message is moved into the same call, and argument
      // evaluation order is not fixed.
      const MessageType kind = m->header.MsgType;
      std::string id = m->header.PacketID;
      Status st = handler(std::move(*m), MakeCallback(kind, std::move(id)));
      if (!st) break;
    }
    connectionErr.Stop();
    CloseSocket();
  }

  ResponseMessage Send(const Message& m) {
    ResponseMessage out;
    // A shortcut, not a guarantee: the connection can end right after this check, and then the
    // write fails or the wait times out.
    if (!connected.load(std::memory_order_acquire)) {
      logger::GetLogger().Warnf("connection between worker and runtime-manager is closed");
      out.Code = kRuntimeManagerExitedCode;
      out.Err = Error(kRuntimeManagerExitedCode, ErrCodeMessages().at(kRuntimeManagerExitedCode));
      return out;
    }
    auto frame = EncodeFrame(m);
    if (!frame) {
      logger::GetLogger().Errorf("write message error: %s", frame.error());
      out.Err = std::move(frame).error();
      return out;
    }
    const PacketKey key(m.header.PacketID);
    // The map receives a copy of this handle; both copies share one result.
    concurrency::OneShot<Message> slot;
    {
      std::lock_guard lock(mapMu);
      // Registered before the write, since the reply can be decoded before WriteFrame returns and
      // would otherwise be taken for a request.
      packetMap.insert_or_assign(key, slot);
    }
    auto forget = [&] {
      std::lock_guard lock(mapMu);
      packetMap.erase(key);
    };
    if (auto st = WriteFrame(*frame); !st) {
      logger::GetLogger().Errorf("write message error: %s", st.error());
      forget();
      out.Err = std::move(st).error();
      return out;
    }
    // Frees a possibly very large frame before the wait; clear alone would keep its memory for up
    // to replyTimeout.
    frame->clear();
    frame->shrink_to_fit();
    auto reply = slot.WaitFor(options.replyTimeout);
    // After a timeout this turns a late reply into an ordinary request for the handler. After a
    // reply the entry is usually gone already.
    forget();
    if (!reply) {
      out.Err = Error("read response timeout");
      return out;
    }
    return DecodeResponse(reply->Body);
  }
};

// Members are destroyed in reverse order, so the thread is joined before this struct lets go of
// the state.
struct SocketConn::Impl {
  std::shared_ptr<State> state;
  std::jthread thread;

  ~Impl() {
    // Wakes the blocked read; without it the join in the jthread destructor could wait forever on
    // a silent peer.
    state->Shutdown();
    // Only a handler that dropped the last handle runs this on the receive thread itself;
    // that thread holds the state it uses and ends right after the handler returns: it is
    // joined elsewhere.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
      concurrency::JoinLater(std::move(thread));
    }
  }
};

SocketConn SocketConn::Create(int fd, RequestHandler handler, SocketConnOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->state = std::make_shared<State>(fd, std::move(handler), options);
  // Captures the State and not the Impl: a thread owning the Impl would keep it alive, and
  // dropping the last handle would never end the connection.
  impl->thread = std::jthread([state = impl->state] { state->ReceiveLoop(); });
  return SocketConn(std::move(impl));
}

ResponseMessage SocketConn::SendMessage(const Message& message) const {
  return impl_->state->Send(message);
}

Status SocketConn::SendMessageWithNoResp(const Message& message) const {
  return impl_->state->Write(message);
}

bool SocketConn::IsConnected() const {
  return impl_->state->connected.load(std::memory_order_acquire);
}

concurrency::StopSignal SocketConn::ConnectionErr() const { return impl_->state->connectionErr; }

void SocketConn::Close() const { impl_->state->Shutdown(); }

const std::string& SocketConn::LocalAddr() const { return impl_->state->local; }
const std::string& SocketConn::RemoteAddr() const { return impl_->state->remote; }

RequestHandler DefaultHandler(std::function<ResponseMessage(const Message&)> fn) {
  // Returns the status of the reply, so a failed write ends the connection like any other handler
  // error.
  return [fn = std::move(fn)](Message m, RspCallback reply) -> Status { return reply(fn(m)); };
}

Result<SocketConn> CreateSocketClient(std::string_view address, RequestHandler handler,
                                      SocketConnOptions options) {
  auto fd = internal::DialTCP(address);
  if (!fd) {
    logger::GetLogger().Errorf("create tcp conn to address %s failed, err: %s", address,
                               fd.error());
    return Fail(std::move(fd).error());
  }
  auto conn = SocketConn::Create(*fd, std::move(handler), options);
  logger::GetLogger().Infof("create tcp conn: %s -> %s", conn.LocalAddr(), conn.RemoteAddr());
  return conn;
}

// ---------------------------------------------------------------------------------------------

struct SocketServer::Impl {
  int listenFd = -1;
  std::string requested;  // as given
  std::string addr;       // as bound
  RequestHandler handler;
  ConnectionCallback callback;
  SocketServerOptions options;

  // Guards stopping, listenOpen and conn, which Serve and Stop both touch.
  std::mutex mu;
  bool stopping = false;
  bool listenOpen = true;
  std::optional<SocketConn> conn;
  std::jthread thread;

  void Serve() {
    auto& log = logger::GetLogger();
    log.Infof("listening on %s successfully", requested);
    std::optional<SocketConn> accepted;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // Saved at once, because the locking and logging below may change errno.
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        bool stopped;
        {
          std::lock_guard lock(mu);
          stopped = stopping;
        }
        if (!stopped) {
          log.Errorf("failed to accept message with error: %s",
                     netutil::OpErrorText("accept", "tcp", "", addr,
                                          netutil::SyscallErrorText("accept4", err)));
          // Reached on a real accept failure; after a Stop the callback is not called.
          if (callback) callback(std::nullopt);
        }
        break;
      }
      if (options.peerCheck) {
        if (auto st = options.peerCheck(fd); !st) {
          log.Warnf("refused connection from %s: %s", netutil::RemoteAddrText(fd), st.error());
          ::close(fd);
          continue;
        }
      }
      internal::SetNoDelay(fd);
      log.Infof("received message %s -> %s", netutil::RemoteAddrText(fd),
                netutil::LocalAddrText(fd));
      // The receive loop is running from here on, so the handler may see requests before the
      // callback has the connection.
      accepted = SocketConn::Create(fd, handler, options.conn);
      {
        std::lock_guard lock(mu);
        conn = accepted;
        // Covers a Stop that ran between accept and this lock: it found conn empty, so the
        // connection is shut down here.
        if (stopping) accepted->Close();
      }
      // Called without mu, because Stop needs that lock to close the connection the callback may
      // be waiting on.
      if (callback) callback(accepted);
      break;
    }
    std::lock_guard lock(mu);
    // Changed under the same lock as the close, so Stop cannot shut down a descriptor number that
    // has been reused.
    listenOpen = false;
    ::close(listenFd);
  }
};

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketServer::~SocketServer() { Stop(); }

void SocketServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // On Linux this makes the blocked accept4 return with an error, which Serve reads as a stop.
    if (impl_->listenOpen) (void)::shutdown(impl_->listenFd, SHUT_RDWR);
    if (impl_->conn) impl_->conn->Close();
  }
  // Joined without mu, which Serve needs to finish. A second Stop finds nothing to join.
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->conn.reset();
}

const std::string& SocketServer::Addr() const { return impl_->addr; }

Result<std::unique_ptr<SocketServer>> ListenSocketServer(std::string_view address,
                                                         RequestHandler handler,
                                                         ConnectionCallback callback,
                                                         SocketServerOptions options) {
  auto& log = logger::GetLogger();
  // The result when listenAttempts is below 1 and the loop never runs.
  Result<int> fd = Fail("no listen attempt made");
  for (int attempt = 1; attempt <= options.listenAttempts; ++attempt) {
    fd = internal::ListenTCP(address);
    if (fd) break;
    log.Errorf("failed to listen on address %s, error: %s, retry: %d/%d", address, fd.error(),
               attempt, options.listenAttempts);
    // The pause also follows the last failed attempt: with the defaults, three failures take at
    // least 3 seconds.
    std::this_thread::sleep_for(options.listenPause);
  }
  if (!fd) return Fail(std::move(fd).error());
  auto impl = std::make_unique<SocketServer::Impl>();
  impl->listenFd = *fd;
  impl->requested = std::string(address);
  impl->addr = netutil::LocalAddrText(*fd);
  impl->handler = std::move(handler);
  impl->callback = std::move(callback);
  impl->options = std::move(options);
  // Stays valid when the unique_ptr moves, and the server's destructor joins the thread before the
  // Impl is freed.
  auto* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->Serve(); });
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(impl)));
}

}  // namespace taskweave::common::tcpmsg
