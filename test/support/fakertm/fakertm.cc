/*
 * Plays the runtime manager's end of a tcpmsg connection inside the test process. The accept
 * callback keeps the connection in conn_ and stays parked until that connection reports an error,
 * while messages go to Handle, which logs each one and then picks its answer. mu_ guards the
 * scripts, the log and the connection, and cv_ wakes WaitFor and CloseConnection when a message or
 * connection arrives.
 */
#include "test/support/fakertm/fakertm.h"

namespace taskweave::test::support::fakertm {

namespace tcpmsg = common::tcpmsg;

FakeRuntimeManager::FakeRuntimeManager() = default;
FakeRuntimeManager::~FakeRuntimeManager() { Stop(); }

Status FakeRuntimeManager::Start() {
  auto server = tcpmsg::ListenSocketServer(
      "127.0.0.1:0", tcpmsg::DefaultHandler([this](const tcpmsg::Message& m) { return Handle(m); }),
      [this](std::optional<tcpmsg::SocketConn> c) {
        if (!c) return;
        {
          std::lock_guard lock(mu_);
          conn_ = c;
        }
        cv_.notify_all();
        // Waits with mu_ released, so Handle and CloseConnection can take it while the connection
        // lives.
        c->ConnectionErr().Wait();
      });
  if (!server) return Fail(server.error());
  server_ = std::move(*server);
  const std::string& addr = server_->Addr();
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  return Ok();
}

void FakeRuntimeManager::SetAnswer(tcpmsg::MessageType kind, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[kind] = std::move(answer);
}

void FakeRuntimeManager::SetNoReply(tcpmsg::MessageType kind) {
  SetAnswer(kind, Reply(tcpmsg::kCodeNoReply));
}

void FakeRuntimeManager::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

FakeRuntimeManager::Answer FakeRuntimeManager::Reply(int code, std::string response,
                                                     std::optional<std::string> err) {
  return [=](const tcpmsg::Message&) {
    tcpmsg::ResponseMessage r;
    r.Code = code;
    r.Response.text = response;
    if (err) r.Err = Error(*err);
    return r;
  };
}

tcpmsg::ResponseMessage FakeRuntimeManager::Handle(const tcpmsg::Message& m) {
  Answer answer;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    received_.push_back({m.GetMsgType(), m.Body});
    silent = silent_;
    // Copied out so the script runs without mu_ and may itself call methods that lock it.
    if (auto it = answers_.find(m.GetMsgType()); it != answers_.end()) answer = it->second;
  }
  cv_.notify_all();
  tcpmsg::ResponseMessage r;
  if (silent) {
    r.Code = tcpmsg::kCodeNoReply;
  } else if (answer) {
    r = answer(m);
  }
  return r;
}

std::vector<Received> FakeRuntimeManager::Messages() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<std::string> FakeRuntimeManager::WaitFor(tcpmsg::MessageType kind,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> body;
  // Searches the log from its start, so a message that came before the call counts, and repeated
  // calls for one kind return the same first body.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_) {
      if (r.kind == kind) {
        body = r.body;
        return true;
      }
    }
    return false;
  });
  return body;
}

void FakeRuntimeManager::CloseConnection() {
  std::optional<tcpmsg::SocketConn> c;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conn_.has_value(); });
    c = conn_;
  }
  if (c) c->Close();
}

void FakeRuntimeManager::Stop() {
  // Stopped before mu_ is taken, because the server's callbacks lock it too.
  if (server_) server_->Stop();
  server_.reset();
  std::lock_guard lock(mu_);
  conn_.reset();
}

}  // namespace taskweave::test::support::fakertm
