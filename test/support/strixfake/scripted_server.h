// Loopback test servers on plain sockets for the object storage client's transport: a scripted
// HTTP/1.1 server (each accepted connection runs the test's script on its own thread, so a
// script can stall between bytes, hold back its reply or close early) and a small HTTP proxy
// (absolute-form requests and CONNECT tunnels, to 127.0.0.1 only) that records what it was
// asked. Both listen on 127.0.0.1 with a free port; Stop() wakes every script and joins all
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::strixfake {

// One HTTP message as it came over the wire.
struct RawMessage {
  std::string startLine;  // "GET /a HTTP/1.1" or "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // names exactly as sent
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::string raw;  // every byte of the message

  // The first value of a header (ASCII case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

// Buffered reads from a socket with a deadline.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // Reads one message: head, then a body by Content-Length or chunked encoding (responses
  // without either: none). nullopt on end of stream, error or time-out.
  std::optional<RawMessage> ReadMessage(std::chrono::milliseconds timeout);
  // True when the peer closed the connection within the time-out.
  bool WaitEof(std::chrono::milliseconds timeout);
  std::string TakeBuffered();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buf_;
};

class ScriptedServer;

// The server side of one accepted connection, used by the script on its own thread.
class Connection {
 public:
  int Index() const { return index_; }
  const std::string& Peer() const { return peer_; }  // "127.0.0.1:port"
  std::optional<RawMessage> ReadRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Write(std::string_view bytes);
  // Waits, returning early (false) when the server stops.
  bool Pause(std::chrono::milliseconds d);
  // True when the client closed the connection within the time-out.
  bool WaitClientClose(std::chrono::milliseconds timeout);
  void Close();
  int Fd() const { return fd_; }

 private:
  friend class ScriptedServer;
  Connection(ScriptedServer* server, int fd, int index, std::string peer)
      : server_(server), fd_(fd), index_(index), peer_(std::move(peer)), reader_(fd) {}
  ScriptedServer* server_;
  int fd_;
  int index_;
  std::string peer_;
  FdReader reader_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Connection&)>;
  static Result<std::unique_ptr<ScriptedServer>> Start(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const;
  void Stop();

  // "HTTP/1.1 <status>\r\nContent-Length: n\r\n<extra>\r\n<body>"; extra lines end in \r\n.
  static std::string Reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extraHeaders = {});

 private:
  friend class Connection;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {}
  void AcceptLoop();
  bool Stopping() const;

  Script script_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A forward proxy for http (absolute-form requests) and https (CONNECT) to 127.0.0.1 targets.
// With a pinned port every target, whatever host it names, is served by 127.0.0.1:pinnedPort
// (so a test can use host names that resolve nowhere).
class LoopbackProxy {
 public:
  static Result<std::unique_ptr<LoopbackProxy>> Start(uint16_t pinnedPort = 0);
  ~LoopbackProxy() {
    if (server_) server_->Stop();
  }
  uint16_t Port() const { return server_->Port(); }
  std::string Url() const { return "http://" + server_->Address(); }
  // The start lines and Proxy-Authorization values it received, in order.
  std::vector<std::string> RequestLines() const;
  std::vector<std::string> ProxyAuthorizations() const;
  void Stop() { server_->Stop(); }

 private:
  void Serve(Connection& c);
  uint16_t PortOf(std::string_view hostport) const;
  std::unique_ptr<ScriptedServer> server_;
  uint16_t pinned_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> auths_;
};

}  // namespace taskweave::test::support::strixfake
