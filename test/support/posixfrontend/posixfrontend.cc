/*
 * Serves one POST route on loopback that records each body, decodes it as a create request and
 * answers with the next scripted reply. The HTTP server's handler and the test's calls meet in one
 * Impl, whose mutex guards the script, the bodies and the decoded requests. Each arrival wakes the
 * waiters, so a test can script replies, let its client run, wait for a count and then read copies
 * of what came.
 */
#include "test/support/posixfrontend/posixfrontend.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core_service.pb.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::test::support::posixfrontend {

namespace hs = common::httpserver;

struct FakeFrontend::Impl {
  std::unique_ptr<hs::Server> server;
  bool tls = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> script;
  std::vector<std::string> bodies;
  std::vector<core_service::CreateRequest> requests;

  void Serve(hs::Request& req, hs::Response& rsp) {
    core_service::CreateRequest decoded;
    const bool ok = decoded.ParseFromArray(req.body.data(), static_cast<int>(req.body.size()));
    Reply reply;
    // Taken under the lock right after the body is added, so each request gets its own number.
    // Undecodable bodies count too: a bad body followed by a good one yields "instance-2".
    std::size_t seen = 0;
    {
      std::lock_guard lock(mu);
      bodies.emplace_back(req.body);
      seen = bodies.size();
      if (ok) requests.push_back(decoded);
      // A scripted reply is used up even by a body that fails to decode. With an empty script the
      // defaults of Reply stand: status 200, code 0.
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      }
    }
    cv.notify_all();
    if (!ok) {
      rsp.status = 400;
      return;
    }
    core_service::CreateResponse answer;
    answer.set_code(static_cast<::common::ErrorCode>(reply.code));
    answer.set_message(reply.message);
    if (reply.code == 0) answer.set_instanceid("instance-" + std::to_string(seen));
    rsp.status = reply.status;
    rsp.body = answer.SerializeAsString();
  }
};

Result<std::unique_ptr<FakeFrontend>> FakeFrontend::Start(SSL_CTX* tls) {
  auto impl = std::make_unique<Impl>();
  impl->tls = tls != nullptr;
  auto router = std::make_shared<hs::Router>();
  // The handler keeps a plain pointer. It stays valid when `impl` is moved into the FakeFrontend,
  // since only the owning pointer moves, not the Impl.
  Impl* self = impl.get();
  router->Handle("POST", "/serverless/v1/posix/instance/create",
                 [self](hs::Request& req, hs::Response& rsp) { self->Serve(req, rsp); });
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  so.ioThreads = 1;
  so.tls = tls;
  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  impl->server = std::move(*server);
  return std::unique_ptr<FakeFrontend>(new FakeFrontend(std::move(impl)));
}

FakeFrontend::FakeFrontend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server is stopped while Impl still exists, because the route handler uses its mutex and
// containers.
FakeFrontend::~FakeFrontend() { impl_->server->Stop(std::chrono::milliseconds(500)); }

std::string FakeFrontend::URL() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->server->Port());
}

void FakeFrontend::Script(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces whatever is left of an earlier script rather than adding to it.
  impl_->script.assign(replies.begin(), replies.end());
}

std::vector<std::string> FakeFrontend::Bodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

std::vector<core_service::CreateRequest> FakeFrontend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeFrontend::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies.size();
}

bool FakeFrontend::WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts bodies, not decoded requests, and returns at once when n have already come; false means
  // the limit passed first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->bodies.size() >= n; });
}

}  // namespace taskweave::test::support::posixfrontend
