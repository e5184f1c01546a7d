/*
 * Serves TCP on a loopback port and runs a test's script on a thread of its own for each accepted
 * connection; a small forwarding proxy is built on top as one such script. The accept loop
 * registers each descriptor and thread under mu_, and the script reads and writes through a
 * Connection, whose reader buffers bytes between messages. Stop sets stopping_, shuts the
 * registered sockets down to wake blocked threads, then joins them, so scripts should return once
 * a read, write or pause fails. Messages keep their raw bytes next to the parsed parts, which lets
 * the proxy pass them on unchanged.
 */
#include "test/support/strixfake/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "pkg/common/utils/ascii.h"

namespace taskweave::test::support::strixfake {
namespace {

constexpr auto& EqualFold = ::taskweave::common::utils::EqualFoldAscii;

using SteadyClock = std::chrono::steady_clock;

// send may accept only part of the data, so the rest is retried until nothing is left.
// MSG_NOSIGNAL turns a vanished peer into a false result; otherwise SIGPIPE could end the test
// process.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The caller owns the returned descriptor; -1 stands for any failure.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "host:port" of a loopback target; 0 when the target is another host.
uint16_t LoopbackPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = hostport.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  const int port = std::atoi(std::string(hostport.substr(colon + 1)).c_str());
  // atoi gives 0 for text that is no number, so "localhost:x" and "localhost:70000" both end up as
  // 0, the value for a refused target.
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

std::optional<std::string> RawMessage::Header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Appends whatever one recv delivers. False covers the deadline, a closed peer and an error alike,
// so callers cannot tell these apart.
bool FdReader::Fill(SteadyClock::time_point deadline) {
  for (;;) {
    // Recomputed on every pass, so interruptions do not extend the wait. Less than a millisecond
    // left rounds down to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawMessage> FdReader::ReadMessage(std::chrono::milliseconds timeout) {
  // A single deadline covers the head and the body together, however many reads they take.
  const auto deadline = SteadyClock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  RawMessage m;
  const std::string head = buf_.substr(0, end + 4);
  // From here on the head is gone from the buffer, so a read that fails in the body cannot be
  // repeated for the same message. Bytes beyond this message stay buffered for the next call.
  buf_.erase(0, end + 4);
  m.raw = head;
  std::size_t pos = head.find("\r\n");
  m.startLine = head.substr(0, pos);
  pos += 2;
  // end is where the last header's line break begins. For "GET / HTTP/1.1" and "Host: a", pos
  // starts at 16 and end is 23; after one header pos is 25 and the loop stops.
  while (pos < end) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    const auto colon = line.find(':');
    // A line without a colon is kept with the whole line as its name and an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    m.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  // Chunked coding takes precedence over Content-Length. With neither header the message counts as
  // having no body, and the call does not wait for the peer to close.
  const auto te = m.Header("Transfer-Encoding");
  if (te && EqualFold(*te, "chunked")) {
    m.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, and strtoul stops at the first other character, so "1a;x" reads
      // as 26.
      const std::size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line breaks. "5\r\nhello\r\n" has eol at 1 and
      // needs 1+2+5+2 = 10 bytes. The framing goes into raw, only the data into body.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      m.raw += buf_.substr(0, eol + 2 + size + 2);
      m.body += buf_.substr(eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = m.Header("Content-Length")) {
    const std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    m.body = buf_.substr(0, size);
    m.raw += m.body;
    buf_.erase(0, size);
  }
  return m;
}

bool FdReader::WaitEof(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset connection counts as closed, just like an orderly end. Data that arrives during the
    // wait is kept for TakeBuffered.
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string FdReader::TakeBuffered() {
  std::string out;
  out.swap(buf_);
  return out;
}

std::optional<RawMessage> Connection::ReadRequest(std::chrono::milliseconds timeout) {
  return reader_.ReadMessage(timeout);
}

bool Connection::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

bool Connection::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  // Returns true when the full time has passed and false as soon as the server stops. Waiting on
  // the server's condition variable, not sleeping, means Stop is not held up by a long pause.
  return !server_->cv_.wait_for(lock, d, [&] { return server_->stopping_; });
}

bool Connection::WaitClientClose(std::chrono::milliseconds timeout) {
  return reader_.WaitEof(timeout);
}

void Connection::Close() {
  std::lock_guard lock(server_->mu_);
  // The accept loop's thread calls Close after every script, so a script that has closed already
  // must find this a no-op.
  if (fd_ < 0) return;
  // The descriptor leaves the list before it is closed, all under mu_. Otherwise Stop could shut
  // down a number the kernel has since given to another socket.
  server_->fds_.erase(std::remove(server_->fds_.begin(), server_->fds_.end(), fd_),
                      server_->fds_.end());
  ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(Script script) {
  std::unique_ptr<ScriptedServer> s(new ScriptedServer(std::move(script)));
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // No port is set, so the kernel picks a free one and getsockname reads it back. On failure, the
  // destructor closes the socket through Stop.
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listenFd_, 64) != 0 ||
      ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  s->port_ = ntohs(addr.sin_port);
  // The thread starts last, once the listener and port are set. It holds a plain pointer, which
  // stays valid when the unique_ptr moves; the destructor joins the thread before the object is
  // gone.
  s->acceptThread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

ScriptedServer::~ScriptedServer() { Stop(); }

bool ScriptedServer::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

int ScriptedServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Stop relies on this: shutting down the listening socket makes accept4 fail, which ends the
      // loop.
      return;
    }
    // Sends small writes at once, so pieces a script writes separately are not held back to be
    // merged.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::string peerText = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    std::lock_guard lock(mu_);
    // A connection accepted just as Stop ran has missed its shutdown pass. A script on it could
    // block for good, so it is closed before a thread exists.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int index = accepted_++;
    fds_.push_back(fd);
    // Registered under the same lock as the descriptor, so Stop sees both or neither. The
    // Connection lives on this thread's stack, and a script must not keep a reference to it after
    // returning.
    threads_.emplace_back([this, fd, index, peerText] {
      Connection c(this, fd, index, peerText);
      script_(c);
      c.Close();
    });
  }
}

// Must not be called from a script, because it joins the script threads and a thread cannot join
// itself.
void ScriptedServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && listenFd_ < 0) return;
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    // The sockets are shut down, not closed: blocked reads wake up, while each descriptor stays
    // valid until its own thread closes it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Once the accept thread has ended, threads_ can no longer grow, so the swap below catches every
  // script thread.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, since each thread takes mu_ in Connection::Close on its way out.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

std::string ScriptedServer::Reply(int status, std::string_view reason, std::string_view body,
                                  std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must bring its own line break, because the blank line that ends the head
  // follows directly. Content-Length is already written and need not be among them.
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

Result<std::unique_ptr<LoopbackProxy>> LoopbackProxy::Start(uint16_t pinnedPort) {
  std::unique_ptr<LoopbackProxy> p(new LoopbackProxy);
  p->pinned_ = pinnedPort;
  // pinned_ is set before the server starts, so Serve can read it without a lock. Serve does not
  // touch server_, which is assigned only after connections may already arrive.
  auto s = ScriptedServer::Start([raw = p.get()](Connection& c) { raw->Serve(c); });
  if (!s) return Fail(std::move(s).error());
  p->server_ = std::move(*s);
  return p;
}

uint16_t LoopbackProxy::PortOf(std::string_view hostport) const {
  // A pinned port takes every target, whatever host it names. Without one, only loopback targets
  // get a port, and 0 makes Serve refuse.
  return pinned_ != 0 ? pinned_ : LoopbackPort(hostport);
}

std::vector<std::string> LoopbackProxy::RequestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Holds entries only for requests that carried the header, so its positions need not line up with
// those of RequestLines.
std::vector<std::string> LoopbackProxy::ProxyAuthorizations() const {
  std::lock_guard lock(mu_);
  return auths_;
}

void LoopbackProxy::Serve(Connection& c) {
  int upstream = -1;
  uint16_t upstreamPort = 0;
  std::optional<FdReader> upReader;
  for (;;) {
    auto req = c.ReadRequest(std::chrono::seconds(30));
    if (!req) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before any check, so refused and malformed requests are listed too.
      lines_.push_back(req->startLine);
      if (auto a = req->Header("Proxy-Authorization")) auths_.push_back(*a);
    }
    const auto sp1 = req->startLine.find(' ');
    const auto sp2 = req->startLine.rfind(' ');
    const std::string method = req->startLine.substr(0, sp1);
    const std::string target = req->startLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      const uint16_t port = PortOf(target);
      const int up = port != 0 ? ConnectLoopback(port) : -1;
      if (up < 0) {
        // 403 tells the client the target is not allowed, 502 that it is allowed but nothing
        // accepted the connection.
        c.Write(ScriptedServer::Reply(port == 0 ? 403 : 502,
                                      port == 0 ? "Forbidden" : "Bad Gateway", ""));
        break;
      }
      c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      // Pump both ways until either side closes (or the server stops and shuts the client down).
      pollfd fds[2] = {{c.Fd(), POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open) {
        // The one-second timeout only starts another round. The tunnel ends when a side closes,
        // and Stop causes that by shutting the client socket down.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && open; ++i) {
          // Hang-ups and errors set revents as well; recv then returns 0 or less and the tunnel
          // closes.
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0 ||
              !WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
            open = false;
          }
        }
      }
      ::close(up);
      break;
    }
    // Absolute form: "GET http://127.0.0.1:port/path HTTP/1.1".
    constexpr std::string_view kHttp = "http://";
    if (target.compare(0, kHttp.size(), kHttp) != 0) {
      c.Write(ScriptedServer::Reply(400, "Bad Request", ""));
      break;
    }
    const auto slash = target.find('/', kHttp.size());
    const std::string hostport = target.substr(kHttp.size(), slash - kHttp.size());
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    const uint16_t port = PortOf(hostport);
    if (port == 0) {
      c.Write(ScriptedServer::Reply(403, "Forbidden", ""));
      break;
    }
    // The upstream connection is reused while requests name the same port. A new one gets a new
    // reader, so bytes left from the old server cannot pass for its reply.
    if (upstream < 0 || upstreamPort != port) {
      if (upstream >= 0) ::close(upstream);
      upstream = ConnectLoopback(port);
      upstreamPort = port;
      if (upstream < 0) {
        c.Write(ScriptedServer::Reply(502, "Bad Gateway", ""));
        break;
      }
      upReader.emplace(upstream);
    }
    std::string forward = req->raw;
    forward.replace(0, req->startLine.size(), method + " " + path + " HTTP/1.1");
    if (!WriteAll(upstream, forward)) break;
    // The reply is read whole before it is passed on, so the client sees nothing of it until the
    // upstream has finished.
    auto resp = upReader->ReadMessage(std::chrono::seconds(30));
    if (!resp || !c.Write(resp->raw)) break;
  }
  // Only the upstream socket is closed here; the client's is closed by the server thread after
  // Serve returns.
  if (upstream >= 0) ::close(upstream);
}

}  // namespace taskweave::test::support::strixfake
