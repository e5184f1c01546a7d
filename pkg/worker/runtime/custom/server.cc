/*
 * Serves the local HTTP API through which the function's script takes invocations and hands back
 * results. PutRequest records a waiter under the invoke ID, then gives the request to a parked
 * poll or queues it; the script's GET receives it through StartPoll and Deliver. The script's POST
 * goes through processResult to PutResponse, which fills the waiter and wakes GetResponse. One
 * mutex guards queue, polls and waiters, and poll callbacks run after it is released, since
 * Deliver may call back into Requeue. Create only builds the server; Listen or Start must follow
 * before the script can connect.
 */
#include "pkg/worker/runtime/custom/server.h"

#include <charconv>
#include <cmath>
#include <stop_token>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker/errors.h"

namespace taskweave::worker::runtime::custom {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace hs = common::httpserver;

// Ends an asynchronous request. The caller need not be the route's thread: Deliver comes here from
// time-outs, from producers and from the destructor.
void Reply(hs::Responder& rsp, int status, std::string body) {
  hs::Response& r = rsp.Reply();
  r.status = status;
  r.body = std::move(body);
  rsp.Send();
}

}  // namespace

// Works once: only the step from kOpen counts, and true goes to the one caller that made it. Later
// calls, also after the signal was consumed, change nothing.
bool ReadyChannel::Signal() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return false;
    state_ = State::kSignalled;
  }
  cv_.notify_all();
  return true;
}

// Returns the state as it was before the call. After one signal the first Take sees kSignalled and
// the next sees kConsumed, so one signal serves one taker.
ReadyChannel::State ReadyChannel::Take() {
  std::lock_guard lock(mu_);
  const State s = state_;
  if (state_ == State::kSignalled) state_ = State::kConsumed;
  return s;
}

ReadyChannel::State ReadyChannel::Peek() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Changes no state; it makes waiters look again at conditions kept outside the channel.
void ReadyChannel::Notify() {
  { std::lock_guard lock(mu_); }  // a waiter between its check and its sleep sees the change
  cv_.notify_all();
}

// Blocks while the queue is full and no poll is parked, until there is room or the manager closes.
// The waiter entry stays until GetResponse or Release removes it, also when this call fails
// because of closing.
Status EventManager::PutRequest(const std::optional<InvokeRequest>& request) {
  if (!request) return Fail("request is nil");
  std::unique_lock lock(mu_);
  // Registered before the request can leave, so that even an immediate answer finds its waiter. A
  // repeated invoke ID replaces the earlier waiter.
  waitMap_[request->InvokeID] = std::make_shared<Waiter>();
  for (;;) {
    if (closed_) return Fail("request channel closed");
    // Looked at again after every wake-up, because a poll may have parked while this call waited
    // for room.
    if (!polls_.empty()) {
      PollCallback deliver = std::move(polls_.front().second);
      polls_.pop_front();
      // The callback may end in Requeue, which takes the same mutex; calling it under the lock
      // would deadlock.
      lock.unlock();
      deliver(PollEnd::kRequest, *request);
      return Ok();
    }
    if (queue_.size() < kQueueSize) {
      queue_.push_back(*request);
      lock.unlock();
      // Readers waiting for a request and writers waiting for room share this condition variable,
      // so waking just one could wake the wrong kind.
      queueCv_.notify_all();
      return Ok();
    }
    queueCv_.wait(lock);
  }
}

// Sends an empty marker, which a poll answers with 204. Unlike PutRequest it has no waiter and
// never blocks: the marker is appended whatever the length of the queue.
void EventManager::PutEmpty() {
  std::unique_lock lock(mu_);
  if (!polls_.empty()) {
    PollCallback deliver = std::move(polls_.front().second);
    polls_.pop_front();
    lock.unlock();
    deliver(PollEnd::kRequest, std::nullopt);
    return;
  }
  queue_.push_back(std::nullopt);
  lock.unlock();
  queueCv_.notify_all();
}

// The first answer wins. A second one is refused as answered while the waiter exists, and as
// unknown once GetResponse has collected it.
Status EventManager::PutResponse(const std::optional<InvokeResponse>& response) {
  if (!response) return Fail("response is nil");
  {
    std::lock_guard lock(mu_);
    auto it = waitMap_.find(response->InvokeID);
    if (it == waitMap_.end()) {
      logger::GetLogger().Errorf("invokeID %s isn't exist", response->InvokeID);
      return Fail(gofmt::Sprintf("invokeID %s isn't exist", response->InvokeID));
    }
    if (it->second->answered) {
      return Fail(gofmt::Sprintf("invokeID %s has been answered", response->InvokeID));
    }
    it->second->response = *response;
    it->second->answered = true;
  }
  // All callers of GetResponse share this condition variable and each checks its own waiter, so
  // all must wake.
  answerCv_.notify_all();
  return Ok();
}

// Blocks until the answer arrives or the manager closes, and needs an earlier PutRequest with the
// same ID. It takes the waiter away, so an answer can be fetched once.
std::optional<InvokeResponse> EventManager::GetResponse(const std::string& invokeID) {
  std::unique_lock lock(mu_);
  auto it = waitMap_.find(invokeID);
  if (it == waitMap_.end()) {
    logger::GetLogger().Errorf("invokeID %s isn't exist", invokeID);
    return std::nullopt;
  }
  // Shared ownership keeps the waiter alive if Release or a repeated ID takes it out of the map
  // during the wait.
  std::shared_ptr<Waiter> w = it->second;
  answerCv_.wait(lock, [&] { return w->answered || closed_; });
  if (!w->answered) logger::GetLogger().Errorf("response channel closed unexpectedly");
  auto found = waitMap_.find(invokeID);
  // Erases only its own waiter: if the ID was put again meanwhile, the map holds the newer one,
  // which must stay.
  if (found != waitMap_.end() && found->second == w) waitMap_.erase(found);
  return w->response;
}

// The blocking counterpart of StartPoll. An empty result can mean the time ran out, the manager
// closed, or an empty marker was next. Requests still queued at closing are handed out first.
std::optional<InvokeRequest> EventManager::NextRequest() {
  std::unique_lock lock(mu_);
  if (!queueCv_.wait_for(lock, nextTimeout_, [&] { return !queue_.empty() || closed_; })) {
    return std::nullopt;
  }
  if (queue_.empty()) {
    logger::GetLogger().Errorf("Request channel closed unexpectedly");
    return std::nullopt;
  }
  auto r = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  queueCv_.notify_all();
  return r;
}

// Gives up an invocation: a request still queued is then dropped by PopAvailableLocked, and a late
// answer is refused as unknown.
void EventManager::Release(const std::string& invokeID) {
  std::lock_guard lock(mu_);
  waitMap_.erase(invokeID);
}

bool EventManager::isAvailable(const std::string& invokeID) const {
  std::lock_guard lock(mu_);
  return waitMap_.count(invokeID) != 0;
}

// The caller holds mu_. Drops requests whose waiter is gone and stops at the first usable entry:
// with A released, a queue of A, B loses A and yields B. Empty markers pass as well, so true may
// come with an empty out.
bool EventManager::PopAvailableLocked(std::optional<InvokeRequest>& out) {
  while (!queue_.empty()) {
    auto r = std::move(queue_.front());
    queue_.pop_front();
    if (!r || waitMap_.count(r->InvokeID) != 0) {
      out = std::move(r);
      return true;
    }
  }
  return false;
}

// Has three outcomes: closed, taken at once, or parked under pollID. deliver is kept only for a
// parked poll; with the other two the caller must answer by itself.
EventManager::PollStart EventManager::StartPoll(PollCallback deliver) {
  PollStart start;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      start.closed = true;
      return start;
    }
    // Dropped requests free room even when nothing is taken. Two released entries bring the size
    // from 2 to 0 with taken false, and a blocked PutRequest must still be woken.
    const std::size_t before = queue_.size();
    start.taken = PopAvailableLocked(start.request);
    if (!start.taken) {
      start.pollID = ++nextPoll_;
      polls_.emplace_back(start.pollID, std::move(deliver));
    }
    if (queue_.size() == before) return start;
  }
  queueCv_.notify_all();  // room for a waiting PutRequest
  return start;
}

// Taking the callback out of the list decides who ends the poll. An empty result means a delivery,
// a closing or another cancel got there first.
EventManager::PollCallback EventManager::CancelPoll(std::uint64_t pollID) {
  std::lock_guard lock(mu_);
  for (auto it = polls_.begin(); it != polls_.end(); ++it) {
    if (it->first == pollID) {
      PollCallback cb = std::move(it->second);
      polls_.erase(it);
      return cb;
    }
  }
  return {};
}

// Puts back a request whose poller went away. Another parked poll gets it at once; otherwise it
// joins the end of the queue, behind later requests. It never waits: a full or closed queue gives
// false.
bool EventManager::Requeue(InvokeRequest request) {
  std::unique_lock lock(mu_);
  if (!polls_.empty()) {
    PollCallback deliver = std::move(polls_.front().second);
    polls_.pop_front();
    lock.unlock();
    deliver(PollEnd::kRequest, std::move(request));
    return true;
  }
  if (closed_ || queue_.size() >= kQueueSize) return false;
  queue_.push_back(std::move(request));
  lock.unlock();
  queueCv_.notify_all();
  return true;
}

// Wakes every blocked call and hands the parked callbacks to the caller, who must run them; they
// are not run here because mu_ is held. StartPoll parks nothing after this.
std::vector<EventManager::PollCallback> EventManager::Close() {
  std::vector<PollCallback> polls;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& p : polls_) polls.push_back(std::move(p.second));
    polls_.clear();
  }
  queueCv_.notify_all();
  answerCv_.notify_all();
  return polls;
}

std::size_t EventManager::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t EventManager::WaitingPolls() const {
  std::lock_guard lock(mu_);
  return polls_.size();
}

// A waiting poll: its answer, its time-out and its watch of the poller's going away. Owned by
// its delivery callback in the EventManager; the time-out and the watch capture only its id.
struct Server::Poll {
  hs::Responder rsp;
  std::stop_token gone;
  // Guards delivered and timer, which the arming in NextRequest and a Deliver on another thread
  // may touch at the same moment.
  std::mutex mu;
  bool delivered = false;
  common::concurrency::Timer timer;
  // Filled in late because the callback needs the poll's ID; a stop_callback can be neither copied
  // nor moved, so it is built in place.
  std::optional<std::stop_callback<std::function<void()>>> onGone;
};

Server::Server(ServerOptions options, config::ServerConfiguration serverConfig)
    : options_(options), serverConfig_(std::move(serverConfig)) {}

// Reads the configuration and registers the routes without opening a port. Fails when the server
// configuration cannot be read or the HTTP server cannot be made.
Result<std::shared_ptr<Server>> Server::Create(ServerOptions options) {
  config::Store& files = options.files ? *options.files : config::ProcessStore();
  auto sc = files.GetServerConfig();
  if (!sc) return Fail(sc.error());
  std::shared_ptr<Server> s(new Server(options, *sc));
  auto router = std::make_shared<hs::Router>(hs::RouterProfile::kPlain);
  // The routes hold a plain pointer because the server owns the router; a shared pointer would
  // form a cycle and the server would never be destroyed.
  Server* self = s.get();
  const auto& url = s->serverConfig_.ServerURL;
  if (!url.ReadyPath.empty()) {
    router->Handle("POST", url.ReadyPath, [self](hs::Request&, hs::Response& rsp) {
      self->ReadyRoute();
      rsp.status = 200;
    });
  }
  // Asynchronous, since the answer may have to wait until an invocation arrives or the poll time
  // runs out.
  router->HandleAsync("GET", url.NextPath, [self](hs::Request& req, hs::Responder rsp) {
    self->NextRequest(req, std::move(rsp));
  });
  router->HandleAsync("POST", url.ResponsePath, [self](hs::Request& req, hs::Responder rsp) {
    self->ReplyResult(req, std::move(rsp));
  });
  router->HandleAsync("POST", url.ErrorPath, [self](hs::Request& req, hs::Responder rsp) {
    self->ReplyError(req, std::move(rsp));
  });
  hs::ServerOptions o;
  o.address = "127.0.0.1";
  o.ipv4Only = true;
  o.port = options.port;
  o.readTimeout = options.readTimeout;
  o.writeTimeout = options.writeTimeout;
  // Bodies over the result limit reach the handler, which answers the waiter with 4004.
  if (auto rc = files.GetRuntimeConfig(); rc) {
    double mib = 0;
    const auto& t = rc->MaxRequestBodySize;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mib);
    // Only raises the body limit. "6" gives 6 × 1048576 + 1 = 6291457 bytes, one more than
    // checkResponseLength accepts, if that is above the default. Text that is no number, or a
    // value outside 0 to 4096, leaves the default.
    if (ec == std::errc() && mib > 0 && mib * 1048576.0 + 1 > double(o.maxBodyBytes) &&
        mib < 4096) {
      o.maxBodyBytes = static_cast<std::size_t>(mib * 1048576.0) + 1;
    }
  }
  s->router_ = router;
  auto http = hs::Server::Create(std::move(o), std::shared_ptr<const hs::Router>(router));
  if (!http) return Fail(http.error());
  s->http_ = std::move(*http);
  return s;
}

// Parked callbacks use this server, so they must be answered here, while its members still exist.
Server::~Server() {
  if (http_) http_->Stop(std::chrono::milliseconds(0));
  for (auto& cb : events_.Close()) cb(EventManager::PollEnd::kClosed, std::nullopt);
}

// Repeated calls are harmless: once started it just returns. A failure leaves started_ false, so a
// later call tries again.
Status Server::Listen() {
  std::lock_guard lock(startMu_);
  if (started_) return Ok();
  if (auto s = http_->Start(); !s) {
    healthy_.store(false);
    return s;
  }
  started_ = true;
  return Ok();
}

void Server::Start() {
  if (Status s = Listen(); !s) {
    logger::GetLogger().Errorf("http server listenAndServe error: %s", s.error().Text());
    healthy_.store(false);
    return;
  }
  serving_.store(true);
}

// The exchange reports the closing once, and only after Start; a server that was merely listening
// stops without a log line and keeps its health. Parked polls are left for the destructor.
void Server::Stop() {
  if (http_) http_->Stop(std::chrono::milliseconds(0));
  if (serving_.exchange(false)) {
    logger::GetLogger().Errorf("http server listenAndServe error: %s", "http: Server closed");
    healthy_.store(false);
  }
}

std::uint16_t Server::Port() const { return http_->Port(); }

// With an empty ready path every poll comes through here; Signal lets only the first one log.
void Server::ReadyRoute() {
  if (ready_.Signal()) logger::GetLogger().Infof("custom runtime ready");
}

// Answers at once when closed or when a request is queued; otherwise the poll parks until a
// request, its time-out or the poller's leaving ends it.
void Server::NextRequest(hs::Request& req, hs::Responder rsp) {
  if (serverConfig_.ServerURL.ReadyPath.empty()) ReadyRoute();
  auto poll = std::make_shared<Poll>();
  poll->rsp = std::move(rsp);
  poll->gone = req.ClientGone();
  auto start =
      events_.StartPoll([this, poll](EventManager::PollEnd end, std::optional<InvokeRequest> r) {
        Deliver(poll, end, std::move(r));
      });
  if (start.closed) {
    logger::GetLogger().Errorf("Request channel closed unexpectedly");
    return Reply(poll->rsp, 500, "get request failed");
  }
  if (start.taken) return Deliver(poll, EventManager::PollEnd::kRequest, std::move(start.request));
  const std::uint64_t id = start.pollID;
  auto& timers = options_.timers ? *options_.timers : common::concurrency::TimerService::Default();
  {
    // The poll is already parked, so another thread may deliver it now. Under this lock Deliver
    // either came first, and no timer is armed, or it comes later and finds the timer to stop.
    std::lock_guard lock(poll->mu);
    if (poll->delivered) return;
    poll->timer = timers.After(options_.pollTimeout, [this, id] { PollEnded(id, true); });
  }
  // Outside the poll's lock: a poller already gone runs the callback here and now.
  poll->onGone.emplace(poll->gone, std::function<void()>([this, id] { PollEnded(id, false); }));
}

// Time-out and disconnect race with delivery for the callback; whoever removes it from the manager
// ends the poll. Passing only the ID makes a late firing harmless.
void Server::PollEnded(std::uint64_t pollID, bool timedOut) {
  EventManager::PollCallback cb = events_.CancelPoll(pollID);
  if (!cb) return;  // delivered, or ended the other way
  cb(timedOut ? EventManager::PollEnd::kTimeout : EventManager::PollEnd::kGone, std::nullopt);
}

// Ends a poll exactly once, on whichever thread got hold of it. An empty request with kRequest is
// the marker from PutEmpty.
void Server::Deliver(const std::shared_ptr<Poll>& poll, EventManager::PollEnd end,
                     std::optional<InvokeRequest> request) {
  using End = EventManager::PollEnd;
  auto& log = logger::GetLogger();
  {
    std::lock_guard lock(poll->mu);
    if (poll->delivered) return;
    poll->delivered = true;
    // The time-out's own firing cannot wait for itself; a closing server waits for it.
    if (end == End::kClosed) {
      (void)poll->timer.StopSync();
    } else {
      (void)poll->timer.Stop();
    }
  }
  switch (end) {
    case End::kTimeout:
      return Reply(poll->rsp, 408, "no available function request");
    case End::kGone:
      log.Warnf("clientClosed chan closed");
      log.Warnf("client connection closed before sending response");
      return Reply(poll->rsp, 200, "client closed");
    case End::kClosed:
      log.Errorf("Request channel closed unexpectedly");
      return Reply(poll->rsp, 500, "get request failed");
    case End::kRequest:
      break;
  }
  if (!request) {
    log.Debugf("get request nil");
    return Reply(poll->rsp, 204, "");
  }
  hs::Response& r = poll->rsp.Reply();
  for (auto& [k, v] : setResponseHeader(*request)) r.AddHeader(k, v);
  // The poller may leave after the request was taken for it. The request then goes back for
  // another poll, so the invocation is not lost with the connection.
  if (poll->gone.stop_requested()) {
    log.Warnf("client connection closed before sending response");
    // Passes a copy, because the log line below still needs the invoke ID if this fails.
    if (!events_.Requeue(*request)) {
      log.Errorf("failed to repush request '%s' to queue after client connection closed.",
                 request->InvokeID);
    }
    r.status = 200;
    r.body = "client closed";
    return poll->rsp.Send();
  }
  r.status = 200;
  r.body = std::move(request->Event);
  poll->rsp.Send();
}

// Header names come from the configuration. Apart from the invoke ID, which is added in any case,
// an empty name leaves its header out.
std::vector<std::pair<std::string, std::string>> Server::setResponseHeader(
    const InvokeRequest& request) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& h = serverConfig_.ServerHeaders;
  out.emplace_back(hs::CanonicalHeaderKey(h.HeaderInvokeIDKey), request.InvokeID);
  if (!h.HeaderTraceIDKey.empty()) {
    out.emplace_back(hs::CanonicalHeaderKey(h.HeaderTraceIDKey), request.TraceID);
  }
  const std::pair<const std::string*, const char*> extra[] = {
      {&h.HeaderAccessKey, "x-access-key"},
      {&h.HeaderSecretKey, "x-secret-key"},
      {&h.HeaderAuthToken, "x-auth-token"},
      {&h.HeaderSecurityToken, "x-security-token"}};
  for (const auto& [name, key] : extra) {
    if (name->empty()) continue;
    // A configured name alone is not enough: the invocation must also carry the value under this
    // fixed key.
    auto it = request.Extra.find(key);
    if (it != request.Extra.end()) out.emplace_back(hs::CanonicalHeaderKey(*name), it->second);
  }
  return out;
}

// Reads the limit anew for each body. If it cannot be read or is not a plain number the answer is
// false, so the body counts as too long.
bool Server::checkResponseLength(std::string_view body) const {
  config::Store& files = options_.files ? *options_.files : config::ProcessStore();
  auto rc = files.GetRuntimeConfig();
  if (!rc) return false;
  const std::string& t = rc->MaxRequestBodySize;
  double mib = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mib);
  // The whole text must be a finite number; "6MB" is refused because characters remain after the
  // 6.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(mib)) {
    logger::GetLogger().Errorf("failed to strconv maxRequestBodySize %s", t);
    return false;
  }
  // Cut down to whole bytes. "0.5" gives 524288, so a body of 524288 bytes passes and one of
  // 524289 does not.
  const double limit = std::trunc(mib * 1048576.0);
  return limit >= static_cast<double>(body.size());
}

void Server::ReplyResult(hs::Request& req, hs::Responder rsp) {
  processResult(req, std::move(rsp), false);
}

void Server::ReplyError(hs::Request& req, hs::Responder rsp) {
  processResult(req, std::move(rsp), true);
}

// Common to both routes; isError only decides whether the body becomes the result or the error
// text. The waiter is answered in each case, so the invocation does not hang on a bad result.
void Server::processResult(hs::Request& req, hs::Responder rsp, bool isError) {
  auto& log = logger::GetLogger();
  std::string invokeID(req.Header("x-request-id").value_or(""));
  // Without the header the last path segment is the ID: /response/abc gives "abc".
  if (invokeID.empty()) {
    const std::string_view path = req.path;
    const auto slash = path.rfind('/');
    invokeID = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  log.Infof("custom runtime put response '%s'.", invokeID);
  InvokeResponse r;
  r.InvokeID = invokeID;
  // Checked before isError, so an error text over the limit is replaced too. The script still gets
  // 200, as its answer was received.
  if (!checkResponseLength(req.body)) {
    r.Error = Error{kFunctionResultExceedsLimit, ErrorMessage(kFunctionResultExceedsLimit)};
  } else if (isError) {
    r.Error = Error{kFunctionInvocationException, std::string(req.body)};
  } else {
    r.Result = std::string(req.body);
  }
  // Fails for an ID nobody waits for and for a second answer; the script then gets 400 with the
  // reason.
  if (auto s = events_.PutResponse(r); !s) {
    log.Errorf("failed to response request '%s', err: %s", invokeID, s.error().Text());
    return Reply(rsp, 400,
                 gofmt::Sprintf("receive event response failed. err:%s", s.error().Text()));
  }
  Reply(rsp, 200, "");
}

// Makes the process-wide server on the first successful call and returns that one ever after,
// whatever address later calls give. It is not listening yet.
Result<std::shared_ptr<Server>> GetServer(const std::string& address) {
  static std::mutex mu;
  // The holder is never deleted, so the server is not destroyed at process exit while other
  // threads may still use it.
  static std::shared_ptr<Server>* server = new std::shared_ptr<Server>();
  auto sc = config::GetServerConfig();
  if (!sc) {
    logger::GetLogger().Errorf("failed to get serverConfig, err: %s", sc.error().Text());
    return Fail(sc.error());
  }
  std::lock_guard lock(mu);
  if (*server) return *server;
  std::uint16_t port = 0;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    const char* b = address.data() + colon + 1;
    (void)std::from_chars(b, address.data() + address.size(), port);
  }
  ServerOptions o;
  o.port = port;
  auto s = Server::Create(o);
  // A failed server is not stored, so the next call tries again.
  if (!s) return Fail(s.error());
  *server = *s;
  return *server;
}

}  // namespace taskweave::worker::runtime::custom
