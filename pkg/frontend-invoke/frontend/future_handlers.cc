// The routes of asynchronous invocations: the query of a future's result and the cancel of an
// invocation by its future or trace id.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <stop_token>

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/logger/log.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/frontend/uuid.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::frontend {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;

namespace {

constexpr std::string_view kFutureRequired = "futureID required";
constexpr std::string_view kFutureUnknown = "futureID not exists or canceled";

constexpr std::string_view kNotLoopback = "this route serves loopback callers only";

void PlainReply(httpserver::Response& rsp, int status, std::string_view body) {
  rsp.status = status;
  rsp.body.assign(body);
}

// A query waiting for its future: answered from the call's completion, or, when its client
// goes away first, the future goes back to the store.
struct QueryWait {
  httpserver::Responder responder;
  std::string id;
  std::shared_ptr<future::Future> future;
  std::stop_token gone;
  // OnDone returns it and Unwait needs it to withdraw the waiter, so it has to be set before
  // onGone is built.
  std::uint64_t ticket = 0;
  // Optional because a stop_callback registers on construction and cannot be moved: it is built in
  // place, last.
  std::optional<std::stop_callback<std::function<void()>>> onGone;
};

// Runs when the future ends. A client that has gone gets no reply; its result is stored again
// under the same id for a later query.
void AnswerQuery(QueryWait& w, future::Future& f) {
  if (w.gone.stop_requested()) {
    Deps().futures->AddFuture(w.id, std::move(w.future));
    return;
  }
  httpserver::Response& rsp = w.responder.Reply();
  // This replaces the whole response, so the error and the Connection header have to be set after
  // it or they would be lost.
  rsp = f.Response();
  if (!f.Err()) {
    SetLogAndSendResponse(statuscode::kFrontendStatusInternalError,
                          statuscode::kFrontendStatusInternalError, f.Err().error().Text(), rsp);
  } else if (GraceExitFlag()) {
    rsp.SetHeader("Connection", "close");
  }
  w.responder.Send();
}

}  // namespace

// Without mutual TLS nothing vouches for a caller: a route that acts on an invocation by its id
// serves loopback peers only.
bool PeerRefused(const httpserver::Request& req, httpserver::Response& rsp) {
  if (Deps().config->TLSEnable()) return false;
  std::string_view host = req.remoteAddress;
  // Cuts the port off a bracketed IPv6 peer: in "[::1]:8080" the bracket closes at index 4, so
  // three characters from index 1 give "::1".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(
        1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (host.find(':') != std::string_view::npos && host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  }
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  if (host.starts_with("127.") || host == "::1") return false;
  // An empty address ends here too. The 403 is only filled in: a route that gets true still has to
  // send it.
  util::SetErrorResponse(rsp, 403, statuscode::kFrontendStatusForbidden, kNotLoopback);
  return true;
}

// Applies PeerRefused to a bare address through a throwaway request; the 403 it may write is
// dropped.
bool CallerTrusted(std::string_view remoteAddress) {
  httpserver::Request req;
  req.remoteAddress = remoteAddress;
  httpserver::Response rsp;
  return !PeerRefused(req, rsp);
}

bool IsBoolStr(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kBool = {
      "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view b : kBool)
    if (s == b) return true;
  return false;
}

// An accepted text is returned as the client wrote it, so "T" stays "T". A refused one gives the
// fallback without an error.
std::string GetQueryArgs(const httpserver::Request& req, std::string_view name,
                         std::string_view fallback, bool (*check)(std::string_view)) {
  std::optional<std::string> v = req.QueryValue(name);
  if (v && !v->empty() && check(*v)) return std::move(*v);
  return std::string(fallback);
}

void QueryInvokeRoute(httpserver::Request& req, httpserver::Responder responder) {
  httpserver::Response& rsp = responder.Reply();
  if (TenantZeroRefused(rsp)) return responder.Send();
  const std::string_view id = req.Param("futureID");
  if (id.empty()) {
    PlainReply(rsp, 400, kFutureRequired);
    return responder.Send();
  }
  future::Manager& m = *Deps().futures;
  // The future leaves the store here, so a second query for the same id meanwhile gets the unknown
  // reply.
  auto f = m.GetFuture(id);
  (void)m.GetRequestStatus(id);
  if (!f) {
    PlainReply(rsp, 500, kFutureUnknown);
    return responder.Send();
  }
  auto w = std::make_shared<QueryWait>();
  w->responder = std::move(responder);
  w->id = std::string(id);
  w->future = f;
  w->gone = req.ClientGone();
  // The waiter holds the query until the call ends; the local `w` keeps it alive while the
  // callback for a client that has already gone is registered.
  w->ticket = f->OnDone([w](future::Future& done) { AnswerQuery(*w, done); });
  // If the call had already ended, AnswerQuery may have run inside OnDone: the reply is sent or
  // the future given back, and no client is left to watch.
  if (w->responder.Sent() || !w->future) return;
  // Weak, because the record owns onGone: a strong reference in its callback would keep the record
  // alive for good.
  std::weak_ptr<QueryWait> weak = w;
  // If the client has already gone, the constructor runs the callback at once on this thread, so
  // the ticket must be known by now.
  w->onGone.emplace(w->gone, [weak] {
    auto q = weak.lock();
    if (!q) return;
    std::shared_ptr<future::Future> f = q->future;
    std::string id = q->id;
    const std::uint64_t ticket = q->ticket;
    // From here on only the local copies are used, as Unwait may release the last reference to the
    // record.
    q.reset();
    // The future goes back here only if Unwait withdrew the waiter; otherwise AnswerQuery deals
    // with it.
    if (f && f->Unwait(ticket)) Deps().futures->AddFuture(id, std::move(f));
  });
}

void CancelRoute(httpserver::Request& req, httpserver::Responder responder) {
  httpserver::Response& rsp = responder.Reply();
  if (PeerRefused(req, rsp) || TenantZeroRefused(rsp)) return responder.Send();
  const std::string_view id = req.Param("futureID");
  if (id.empty()) {
    PlainReply(rsp, 400, kFutureRequired);
    return responder.Send();
  }
  auto status = Deps().futures->GetRequestStatus(id);
  if (!status) {
    PlainReply(rsp, 500, kFutureUnknown);
    return responder.Send();
  }
  // The local cancel comes before the forward and stands even if the worker cannot be reached.
  status->Cancel();
  std::string dest = status->Dest();
  if (dest.empty()) {
    PlainReply(rsp, 200, "success");
    return responder.Send();
  }
  // The arguments go into the URL unescaped, so IsBoolStr limits them to twelve plain words. With
  // force=yes and no recursive, the query reads force=false&recursive=true.
  std::string url = fmt::format("http://{}/cancel?force={}&recursive={}", dest,
                                GetQueryArgs(req, "force", "false", IsBoolStr),
                                GetQueryArgs(req, "recursive", "true", IsBoolStr));
  std::map<std::string, std::string> headers = {{"X-Trace-ID", NewUUID()},
                                                {"X-Event-Source-Id", "frontendinvoke"},
                                                {"X-Future-ID", std::string(id)}};
  // The forward waits for the worker: off the I/O thread.
  Deps().run([responder = std::make_shared<httpserver::Responder>(std::move(responder)),
              url = std::move(url), headers = std::move(headers)]() mutable {
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deps().futures->Lifetime());
    auto r = Deps().instanceClient->Do("DELETE", url,
                                       {common::httpclient::WithHeaders(std::move(headers)),
                                        common::httpclient::WithTimeout(limit)});
    httpserver::Response& out = responder->Reply();
    // Only a call that got no response becomes the internal error; a worker's own error status is
    // passed on unchanged.
    if (!r) {
      GetLogger().Errorf("failed to forward the cancel to %s: %s", url, r.error().Text());
      out.SetHeader("X-Inner-Code", std::to_string(statuscode::kFrontendStatusInternalError));
      out.status = statuscode::HTTPStatus(statuscode::kFrontendStatusInternalError).value_or(500);
    } else {
      out.status = r->GetStatusCode();
      for (const auto& [k, v] : r->Headers())
        if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection")
          out.AddHeader(k, v);
      out.body = r->GetBody();
    }
    responder->Send();
  });
}

}  // namespace taskweave::frontend_invoke::frontend
