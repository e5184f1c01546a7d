// One framed TCP connection between a worker and its runtime manager, and the ends that make
// it: CreateSocketClient dials, ListenSocketServer serves exactly one connection.
//
// Either end sends requests (SendMessage waits for the reply, SendMessageWithNoResp does not)
// and answers the requests it receives through its RequestHandler. A received message whose
// packet id belongs to a request this end still waits for is that request's reply; any other
// message is a request.
//
// Threads: one receive thread per connection reads frames and runs the handler on itself, so
// a handler that blocks stops all reading on the connection; hand long work elsewhere and
// answer through the callback later (it may be called from any thread, also after the
// connection ended, when it fails). Any number of threads may send at once: every frame is
// written whole under the connection's write lock.
//
// A SocketConn is a cheap handle; copies share the connection. The connection ends at the
// first read failure, bad frame or handler error, or on Close(); it is never reconnected. The
// last handle going away closes the connection and joins the receive thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tcpmsg/message.h"
#include "pkg/common/tcpmsg/response.h"

namespace taskweave::common::tcpmsg {

// Answers one received request; a Code of -1 sends nothing.
using RspCallback = std::function<Status(const ResponseMessage&)>;
// Handles one received request on the receive thread; an error ends the connection.
using RequestHandler = std::function<Status(Message, RspCallback)>;

// A handler that answers every request with fn's result.
RequestHandler DefaultHandler(std::function<ResponseMessage(const Message&)> fn);

struct SocketConnOptions {
  // How long SendMessage waits for its reply.
  std::chrono::milliseconds replyTimeout{5000};
};

class SocketConn {
 public:
  // Sends a request and waits for its reply. Every failure is reported inside the envelope:
  // Err, and Code 161906 when the connection had already ended.
  ResponseMessage SendMessage(const Message& message) const;
  // Sends without waiting for a reply.
  Status SendMessageWithNoResp(const Message& message) const;

  // False once reading from the connection failed.
  bool IsConnected() const;
  // Closed when the receive loop ends.
  concurrency::StopSignal ConnectionErr() const;
  // Ends the connection: the receive loop stops and pending senders time out.
  void Close() const;
  // "127.0.0.1:31530".
  const std::string& LocalAddr() const;
  const std::string& RemoteAddr() const;

  // Takes a connected socket and starts its receive loop.
  static SocketConn Create(int fd, RequestHandler handler, SocketConnOptions options = {});

 private:
  struct State;
  struct Impl;
  explicit SocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Dials host:port and starts the receive loop.
Result<SocketConn> CreateSocketClient(std::string_view address, RequestHandler handler,
                                      SocketConnOptions options = {});

// Decides whether an accepted socket may be served; an error refuses it.
using PeerCheck = std::function<Status(int fd)>;
// Called once with the accepted connection, or with none when accepting failed. The listener
// stays open (accepting nothing more) until the callback returns.
using ConnectionCallback = std::function<void(std::optional<SocketConn>)>;

struct SocketServerOptions {
  // Run on every accepted socket before it is served; a refused socket is closed and the
  // server keeps waiting for its one connection.
  PeerCheck peerCheck;
  int listenAttempts = 3;
  std::chrono::milliseconds listenPause{1000};
  SocketConnOptions conn;
};

// The accept thread of ListenSocketServer. Stop (and the destructor) closes the listener and
// the served connection and waits for the thread; the callback must return once the
// connection's ConnectionErr is closed.
class SocketServer {
 public:
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  void Stop();
  // The address listened on ("127.0.0.1:31530").
  const std::string& Addr() const;

 private:
  friend Result<std::unique_ptr<SocketServer>> ListenSocketServer(std::string_view, RequestHandler,
                                                                  ConnectionCallback,
                                                                  SocketServerOptions);
  struct Impl;
  explicit SocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens (up to listenAttempts tries, listenPause apart, each failure logged) and accepts one
// connection in the background; returns once listening, or the last listen error.
Result<std::unique_ptr<SocketServer>> ListenSocketServer(std::string_view address,
                                                         RequestHandler handler,
                                                         ConnectionCallback callback,
                                                         SocketServerOptions options = {});

// The user id owning the other end of a TCP connection between two loopback addresses, read
// from the kernel's socket table (sock_diag). Fails for a peer that is not on loopback.
Result<uid_t> LoopbackPeerUID(int fd);

}  // namespace taskweave::common::tcpmsg
