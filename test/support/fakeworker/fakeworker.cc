/*
 * Runs an HTTP server whose load and delete replies a test can script. Each handler logs the
 * request, chooses a reply under mu_, releases the lock and passes the reply to a shared answer
 * step. That step sends it at once or parks it on a thread kept in delayed_. Stop cuts those waits
 * short and joins the threads before it stops the server, so parked replies still have a server to
 * go through.
 */
#include "test/support/fakeworker/fakeworker.h"

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::test::support::fakeworker {
namespace {

using common::httpserver::EqualFold;
using common::httpserver::Request;
using common::httpserver::Responder;
using common::httpserver::Response;

Response ToResponse(const Reply& r) {
  Response out;
  out.status = r.status;
  for (const auto& [k, v] : r.headers) out.AddHeader(k, v);
  out.body = r.body;
  return out;
}

}  // namespace

Reply RuntimeReply(std::string runtimeID, std::string port, std::string duration) {
  Reply r;
  if (!runtimeID.empty()) r.headers.emplace_back("X-Runtime-ID", std::move(runtimeID));
  if (!port.empty()) r.headers.emplace_back("X-Runtime-Port", std::move(port));
  if (!duration.empty()) r.headers.emplace_back("X-Load-Duration", std::move(duration));
  return r;
}

// An empty result can also mean a header present with an empty value; HasHeader tells the two
// apart.
std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool LoggedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<FakeWorker>> FakeWorker::Start(SSL_CTX* tls) {
  return StartAt("127.0.0.1", 0, tls);
}

Result<std::unique_ptr<FakeWorker>> FakeWorker::StartAt(const std::string& address,
                                                        std::uint16_t port, SSL_CTX* tls) {
  std::unique_ptr<FakeWorker> w(new FakeWorker());
  FakeWorker* self = w.get();
  // Locks mu_ for a delayed reply, so handlers must release their own lock before calling it.
  auto answer = [self](Reply reply, Responder responder) {
    if (reply.delay.count() <= 0) {
      responder.Send(ToResponse(reply));
      return;
    }
    std::lock_guard lock(self->mu_);
    self->delayed_.emplace_back(
        [reply = std::move(reply), responder = std::move(responder)](std::stop_token stop) mutable {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lk(m);
          // The predicate stays false and nothing notifies cv, so the wait lasts until the delay
          // is over or a stop is requested; either way the reply is then sent.
          cv.wait_for(lk, stop, reply.delay, [] { return false; });
          responder.Send(ToResponse(reply));
        });
  };
  auto router = std::make_shared<common::httpserver::Router>();
  router->HandleAsync("POST", "/load", [self, answer](Request& req, Responder responder) {
    self->Record(req);
    Reply reply;
    {
      std::lock_guard lock(self->mu_);
      // Scripted loads raise the count as well: after two queued replies the third load gets
      // "runtime-3" and port 31003.
      int n = ++self->loadCount_;
      if (!self->loads_.empty()) {
        reply = std::move(self->loads_.front());
        self->loads_.pop_front();
      } else {
        reply = RuntimeReply("runtime-" + std::to_string(n), std::to_string(31000 + n), "5ms");
      }
    }
    answer(std::move(reply), std::move(responder));
  });
  router->HandleAsync("DELETE", "/del", [self, answer](Request& req, Responder responder) {
    self->Record(req);
    Reply reply;
    {
      std::lock_guard lock(self->mu_);
      if (self->failDeletes_ > 0) {
        --self->failDeletes_;
        // Copied, not moved, since later deletes may need it again.
        reply = self->deleteFailure_;
      }
    }
    answer(std::move(reply), std::move(responder));
  });
  common::httpserver::ServerOptions options;
  options.address = address;
  options.port = port;
  options.ipv4Only = true;
  options.tls = tls;
  auto server = common::httpserver::Server::Create(options, router);
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  w->server_ = std::move(*server);
  return w;
}

FakeWorker::~FakeWorker() { Stop(); }

void FakeWorker::Stop() {
  std::vector<std::jthread> delayed;
  {
    std::lock_guard lock(mu_);
    // Takes the threads out under the lock but joins them without it, as running handlers may need
    // mu_.
    delayed.swap(delayed_);
  }
  // Signals the whole set before joining, so the waits end together instead of one after another.
  for (auto& t : delayed) t.request_stop();
  delayed.clear();  // joins
  if (server_ != nullptr) server_->Stop(std::chrono::milliseconds(0));
}

std::uint16_t FakeWorker::Port() const { return server_->Port(); }

void FakeWorker::QueueLoad(Reply reply) {
  std::lock_guard lock(mu_);
  loads_.push_back(std::move(reply));
}

// A new call overwrites what is left of the last one. FailDeletes(2, 0, 300ms) makes the next two
// deletes answer 200 after 300 ms, while FailDeletes(1, 500, 300ms) answers 500 at once, because
// delay is dropped for a nonzero status.
void FakeWorker::FailDeletes(int n, int status, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  failDeletes_ = n;
  deleteFailure_ = Reply{};
  deleteFailure_.status = status == 0 ? 200 : status;
  deleteFailure_.delay = status == 0 ? delay : std::chrono::milliseconds(0);
}

std::vector<LoggedRequest> FakeWorker::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

int FakeWorker::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : log_) n += r.path == path ? 1 : 0;
  return n;
}

void FakeWorker::Record(const Request& req) {
  LoggedRequest r{std::string(req.method),
                  std::string(req.path),
                  {},
                  std::string(req.body),
                  std::chrono::steady_clock::now()};
  for (const auto& h : req.headers) r.headers.emplace_back(h.name, h.value);
  std::lock_guard lock(mu_);
  log_.push_back(std::move(r));
}

}  // namespace taskweave::test::support::fakeworker
