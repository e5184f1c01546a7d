/*
 * Answers HTTP requests from a script instead of storing anything. Start hands Serve to a
 * ScriptedServer as its connection handler; Serve loops over the requests of one connection,
 * records them and plays a FakeReply for each. The methods that queue replies or read requests
 * share mu_ with Serve, so a test can use them while connections are open.
 */
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::test::support::objstore {

Result<std::unique_ptr<ScriptedFake>> ScriptedFake::Start() {
  std::unique_ptr<ScriptedFake> f(new ScriptedFake());
  // The handler keeps a raw pointer: moving the unique_ptr does not move the object, and the
  // destructor stops the server before the members that Serve uses go away.
  ScriptedFake* self = f.get();
  auto server =
      strixfake::ScriptedServer::Start([self](strixfake::Connection& c) { self->Serve(c); });
  if (!server) return Fail(server.error());
  f->server_ = std::move(*server);
  return f;
}

ScriptedFake::~ScriptedFake() {
  if (server_) server_->Stop();
}

void ScriptedFake::Push(FakeReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void ScriptedFake::SetDefault(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<strixfake::RawMessage> ScriptedFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedFake::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void ScriptedFake::Serve(strixfake::Connection& c) {
  for (;;) {
    auto req = c.ReadRequest();
    if (!req) return;
    const bool head = req->startLine.rfind("HEAD ", 0) == 0;
    FakeReply reply;
    {
      // One lock covers recording and picking, so requests are recorded in the order in which they
      // take replies. It is released before the delay, so a slow reply does not hold up other
      // connections.
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      if (queue_.empty()) {
        reply = default_;
      } else {
        reply = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (reply.delay.count() > 0 && !c.Pause(reply.delay)) return;
    if (reply.cutBeforeReply) {
      c.Close();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      // A length given by the test replaces the computed one, so it may differ from the body's
      // size; the match is case-sensitive.
      if (name == "Content-Length") hasLength = true;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (!head) {
      if (reply.cutAfterBodyBytes) {
        // With body "abcdef" and a cut at 2, the headers declare 6 bytes, "ab" is sent and the
        // connection closes.
        out += reply.body.substr(0, *reply.cutAfterBodyBytes);
        (void)c.Write(out);
        c.Close();
        return;
      }
      out += reply.body;
    }
    if (!c.Write(out)) return;
  }
}

}  // namespace taskweave::test::support::objstore
