// An in-process stand-in for the runtime manager: listens on a free loopback port, accepts the
// worker's one connection, records every message it receives and answers each kind as told
// (by default with code 0 and no response; a kind set to NoReply gets no answer at all).
// All calls are safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/tcpmsg/socket_conn.h"

namespace taskweave::test::support::fakertm {

struct Received {
  common::tcpmsg::MessageType kind = 0;
  std::string body;
};

class FakeRuntimeManager {
 public:
  using Answer = std::function<common::tcpmsg::ResponseMessage(const common::tcpmsg::Message&)>;

  FakeRuntimeManager();
  ~FakeRuntimeManager();

  // Listens on 127.0.0.1 at a free port.
  Status Start();
  int Port() const { return port_; }

  void SetAnswer(common::tcpmsg::MessageType kind, Answer answer);
  // The kind gets no answer (the sender's wait times out).
  void SetNoReply(common::tcpmsg::MessageType kind);
  // Every kind gets no answer.
  void SetSilent(bool silent);
  // Answers code, err and raw JSON response.
  static Answer Reply(int code, std::string response = {}, std::optional<std::string> err = {});

  std::vector<Received> Messages() const;
  // Waits up to timeout for a message of that kind; its body when it came.
  std::optional<std::string> WaitFor(common::tcpmsg::MessageType kind,
                                     std::chrono::milliseconds timeout);
  // Ends the accepted connection (the worker sees a lost connection).
  void CloseConnection();
  void Stop();

 private:
  common::tcpmsg::ResponseMessage Handle(const common::tcpmsg::Message& m);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<common::tcpmsg::MessageType, Answer> answers_;
  bool silent_ = false;
  std::vector<Received> received_;
  std::optional<common::tcpmsg::SocketConn> conn_;
  std::unique_ptr<common::tcpmsg::SocketServer> server_;
  int port_ = 0;
};

}  // namespace taskweave::test::support::fakertm
