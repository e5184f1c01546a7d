/*
 * Wraps route handlers in layers: each takes the next handler and returns one that passes the
 * request on or answers it itself. Offload copies the request off the connection and runs the rest
 * of the chain on an executor; TakeRequestBody and Later reach the copy through values it stores
 * on the request. SetRequestHead checks the signature and writes the tenant and privilege headers,
 * which CheckPrivilege, RateLimit and InvokeLimit then read, so it has to come before them. It
 * signs over the body, so Offload has to come before it for streamed requests.
 */
#include "pkg/admin/router/layers.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/timeutil/timeutil.h"

namespace taskweave::admin::router {
namespace {

namespace logger = common::logger;
namespace sign = common::adminhttputil;

constexpr std::string_view kTenantHeader = "X-Tenant-ID";
constexpr std::string_view kBusinessHeader = "X-Business-ID";
constexpr std::string_view kProductHeader = "X-Product-Id";
constexpr std::string_view kPrivilegeHeader = "X-Privilege";
constexpr std::string_view kTraceHeader = "X-Trace-ID";

// A missing header and an empty one look the same to the callers.
std::string_view HeaderOr(const hs::Request& req, std::string_view name) {
  auto v = req.Header(name);
  return v ? *v : std::string_view();
}

// Keeps an exception from reaching the loop or executor thread that runs the chain. The responder
// has already been handed to next, so no answer is written here; that rests on what a dropped
// Responder does.
void RunRecovered(const hs::AsyncHandler& next, hs::Request& req, hs::Responder responder) {
  try {
    next(req, std::move(responder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic recovered: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "panic recovered: unknown failure\n");
  }
}

// One offloaded request: the request's texts copied into one buffer, the body into its own;
// the source forwards the connection's "client gone" token.
struct Offloaded final : hs::detail::RequestSource, std::enable_shared_from_this<Offloaded> {
  // The views in req point into this buffer, so it must not grow once the constructor has filled
  // it.
  std::string arena;
  std::string body;
  std::vector<hs::HeaderField> headers;
  hs::Request req;
  hs::Responder responder;
  std::stop_token gone;
  // The caller's body while it is still to be read.
  std::shared_ptr<hs::BodyReader> streamed;
  // Set when the body is left unread for the form layer. It decides whether the run reads the body
  // first and which executor it runs on.
  bool keepStreamed = false;
  // The executor the chain runs on.
  common::concurrency::ElasticExecutor* on = nullptr;

  std::stop_token ClientGoneToken() override { return gone; }

  explicit Offloaded(const hs::Request& src, hs::Responder r)
      : responder(std::move(r)), gone(src.ClientGone()) {
    // Adds up every text that keep() will copy. Any text added to the copying below must be
    // counted here too, or an append could move the buffer and leave the earlier views dangling.
    std::size_t n = src.method.size() + src.target.size() + src.path.size() + src.query.size() +
                    src.host.size() + src.proto.size() + src.remoteAddress.size();
    for (const auto& h : src.headers) n += h.name.size() + h.value.size();
    for (const auto& p : src.Params()) n += p.name.size() + p.value.size();
    arena.reserve(n);
    // Returns a view of the copy, not of the source. With method "GET" and target "/a?b=1", the
    // method sits at offset 0, the target at 3 and the path "/a" at 9.
    auto keep = [this](std::string_view s) {
      const std::size_t off = arena.size();
      arena.append(s);
      return std::string_view(arena.data() + off, s.size());
    };
    req.method = keep(src.method);
    req.target = keep(src.target);
    req.path = keep(src.path);
    req.query = keep(src.query);
    req.host = keep(src.host);
    req.proto = keep(src.proto);
    req.remoteAddress = keep(src.remoteAddress);
    req.tls = src.tls;
    req.headerBytes = src.headerBytes;
    headers.reserve(src.headers.size());
    for (const auto& h : src.headers) headers.push_back({keep(h.name), keep(h.value)});
    req.headers = headers;
    for (const auto& p : src.Params()) req.MutableParams().push_back({keep(p.name), keep(p.value)});
    body.assign(src.body);
    req.body = body;
    // The request points back at this object, so the object must stay at its address and outlive
    // every use of req; the shared pointers held by the run and by Later see to that.
    req.SetSource(this);
  }
};

constexpr std::string_view kStreamedBodyKey = "adminStreamedBody";
constexpr std::string_view kOffloadedKey = "adminOffloaded";

// True for a multipart form, whatever the case of its type and whatever follows it:
// "Multipart/Form-Data; boundary=x" matches. Storage type "local" is excluded, since FormFile
// leaves such a request alone and its body is read whole instead.
bool KeepsStream(const hs::Request& req) {
  std::string_view ct = HeaderOr(req, "Content-Type");
  constexpr std::string_view kForm = "multipart/form-data";
  return ct.size() >= kForm.size() && hs::EqualFold(ct.substr(0, kForm.size()), kForm) &&
         HeaderOr(req, "x-storage-type") != "local";
}

// An empty piece marks the end of the body. Pieces are appended to what out already holds, and
// after a failure out keeps the part that arrived.
Status ReadWhole(hs::BodyReader& reader, std::string& out) {
  for (;;) {
    auto piece = reader.Read();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return Ok();
    out.append(*piece);
  }
}

}  // namespace

// The reader is moved out, so only the first call gets the body. A request that Offload did not
// keep as a stream falls back to its own TakeBody.
hs::BodyReader TakeRequestBody(hs::Request& req) {
  if (const auto* kept = req.ValueAs<std::shared_ptr<hs::BodyReader>>(kStreamedBodyKey)) {
    if (*kept) return std::move(**kept);
  }
  return req.TakeBody();
}

// Null when the request was not offloaded, so callers must test the result. Otherwise the returned
// function holds the whole job: the request and its texts live as long as any copy of it or any
// step still queued.
Resume Later(hs::Request& req) {
  const auto* job = req.ValueAs<Offloaded*>(kOffloadedKey);
  if (job == nullptr) return nullptr;
  return [held = (*job)->shared_from_this()](std::function<void()> step) {
    // Steps run after the chain's own call has returned, outside RunRecovered, so they need their
    // own catch.
    auto run = [held, step = std::move(step)] {
      try {
        step();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "panic recovered: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "panic recovered: unknown failure\n");
      }
    };
    // Submit gets a copy, so run is still usable when the executor refuses it; the step then runs
    // on the calling thread.
    if (!held->on->Submit(run)) run();
  };
}

// Covers only what next throws before it returns; work continued through Later is caught there.
hs::Middleware Recovery() {
  return [](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [next = std::move(next)](hs::Request& req, hs::Responder responder) {
      RunRecovered(next, req, std::move(responder));
    };
  };
}

hs::Middleware Offload(common::concurrency::ElasticExecutor* executor,
                       common::concurrency::ElasticExecutor* uploads) {
  return [executor, uploads](hs::AsyncHandler next) -> hs::AsyncHandler {
    // Without an executor the layer vanishes: the chain runs on the caller's thread, and Later
    // returns null for its requests.
    if (executor == nullptr) return next;
    auto shared = std::make_shared<const hs::AsyncHandler>(std::move(next));
    return [executor, uploads, shared](hs::Request& req, hs::Responder responder) {
      // The copy and the taking of the body both happen before this handler returns, because the
      // queued run uses only the job, never the original req.
      auto job = std::make_shared<Offloaded>(req, std::move(responder));
      if (req.Streamed()) {
        job->streamed = std::make_shared<hs::BodyReader>(req.TakeBody());
        job->keepStreamed = KeepsStream(req);
        if (job->keepStreamed) job->req.SetValue(kStreamedBodyKey, job->streamed);
      }
      // Kept forms go to the uploads executor if there is one, otherwise they share the general
      // one. It must be set before Submit, as both the run and Later use it.
      job->on = job->keepStreamed && uploads != nullptr ? uploads : executor;
      // A plain pointer on purpose: a shared one stored in the job's own request would keep the
      // job alive forever. Later turns it back into an owner with shared_from_this.
      job->req.SetValue(kOffloadedKey, job.get());
      // The chain's layers may keep the request (Later) past this run.
      auto run = [shared, job] {
        const std::shared_ptr<Offloaded>& owned = job;
        // Any other streamed body is read to its end before the chain starts, so the layers see it
        // complete in req.body. If the reading fails, the caller gets a 400 and the chain never
        // runs.
        if (owned->streamed && !owned->keepStreamed) {
          if (auto st = ReadWhole(*owned->streamed, owned->body); !st) {
            owned->responder.Reply().status = 400;
            return owned->responder.Send();
          }
          owned->streamed.reset();
          // Reading may have moved body's buffer, so the request is pointed at it again.
          owned->req.body = owned->body;
        }
        RunRecovered(*shared, owned->req, std::move(owned->responder));
      };
      // A stopped executor runs the chain here rather than lose the request.
      if (!job->on->Submit(run)) run();
    };
  };
}

// Only the config pointer and the clock are kept from frame, so the config must outlive the layer.
// The clock can be replaced through frame.nowMillis.
hs::Middleware SetRequestHead(const Frame& frame) {
  const config::Config* cfg = frame.config;
  auto now = frame.nowMillis ? frame.nowMillis : common::timeutil::NowUnixMillisecond;
  return [cfg, now](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [cfg, now, next = std::move(next)](hs::Request& req, hs::Responder responder) {
      const config::Credential* app = nullptr;
      std::string reason;
      // The checks stop at the first failure, which leaves app null and its cause in reason: no
      // header, an unreadable one, an unknown app, or a signature that does not verify.
      if (auto header = req.Header(sign::kAuthorizationHeader); !header) {
        reason = "no authorization header";
      } else if (auto auth = sign::ParseAuthorization(*header); !auth) {
        reason = auth.error().Text();
      } else if (const auto* found = cfg->Apps->Find(auth->AppID); found == nullptr) {
        reason = "unknown app " + std::string(auth->AppID);
      } else {
        // A form kept as a stream is still unread here, so the declared file digest is passed
        // along with the body to choose the signed text.
        const std::string_view body = sign::SignedBody(HeaderOr(req, "Content-Type"), req.body,
                                                       HeaderOr(req, sign::kFileDigestHeader));
        auto st = sign::Verify(*auth, {req.method, req.path, req.query, body}, found->Secret.view(),
                               now(), cfg->AuthWindowMillis());
        if (st) {
          app = found;
        } else {
          reason = st.error().Text() + " for app " + std::string(auth->AppID);
        }
      }
      if (app != nullptr) {
        // These replace any headers of the same names that the caller sent, so later layers see
        // only the values of the verified app.
        req.SetHeader(kTenantHeader, app->TenantID);
        req.SetHeader(kBusinessHeader, app->BusinessID);
        req.SetHeader(kProductHeader, app->ProductID);
        req.SetHeader(kPrivilegeHeader, app->Privilege);
        req.SetValue(kAppIDKey, app->BusinessID);
      } else {
        logger::GetLogger().Warnf("request not authenticated: %s, traceID: %s", reason,
                                  HeaderOr(req, kTraceHeader));
        // A request that fails the check is not refused here. It goes on with an empty tenant and
        // no privilege, and without kAppIDKey, so a route that must refuse it needs CheckPrivilege
        // behind this layer.
        req.SetHeader(kTenantHeader, "");
        req.SetHeader(kBusinessHeader, "");
        req.SetHeader(kProductHeader, "");
        req.SetHeader(kPrivilegeHeader, std::string(config::kNoPrivilege));
      }
      next(req, std::move(responder));
    };
  };
}

hs::Middleware CheckPrivilege(UserPrivilege index) {
  return [index](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [index, next = std::move(next)](hs::Request& req, hs::Responder responder) {
      const std::string_view mask = HeaderOr(req, kPrivilegeHeader);
      // The mask has one character per privilege: "0100" lets index 1 through and refuses 0, 2 and
      // 3. A mask of any other length, an empty one included, refuses everything.
      if (mask.size() == 4 && index < 4 && mask[index] == '1') {
        next(req, std::move(responder));
        return;
      }
      logger::GetLogger().Errorf("user privilege not allowed: %d, traceID: %s", index,
                                 HeaderOr(req, kTraceHeader));
      innererr::WriteError(responder.Reply(), innererr::kPermissionDeny, "user permission deny");
      responder.Send();
    };
  };
}

hs::Middleware RateLimit(const Frame& frame, std::uint64_t weight) {
  ratelimit::Limiter* limiter = frame.limiter;
  return [limiter, weight](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [limiter, weight, next = std::move(next)](hs::Request& req, hs::Responder responder) {
      const std::string_view tenant = HeaderOr(req, kTenantHeader);
      // Requests without a tenant are not counted here; InvokeLimit, by contrast, puts them under
      // a shared key.
      if (tenant.empty() || limiter == nullptr) {
        next(req, std::move(responder));
        return;
      }
      auto taken = limiter->Take(tenant, weight);
      // A refused Take is answered before the Intercept below is set, so nothing is given back for
      // it.
      if (taken.code != 0) {
        innererr::WriteError(responder.Reply(), taken.code, taken.message);
        responder.Send();
        return;
      }
      // Weight 0 still has to pass Take, but it holds nothing that would need a Release.
      if (weight == 0) {
        next(req, std::move(responder));
        return;
      }
      // Given back once the answer goes out, whoever sends it (a dropped Responder too).
      next(req,
           std::move(responder).Intercept([limiter, weight, t = std::string(tenant)](
                                              hs::Response&) { limiter->Release(t, weight); }));
    };
  };
}

hs::Middleware InvokeLimit(const Frame& frame) {
  common::ratelimit::InvokeManager* invoke = frame.invokeLimiter;
  return [invoke](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [invoke, next = std::move(next)](hs::Request& req, hs::Responder responder) {
      std::string_view key = HeaderOr(req, kTenantHeader);
      // All requests without a tenant share the key "0", so they use up one common allowance.
      if (key.empty()) key = "0";
      // Unlike RateLimit, nothing is given back when the request ends.
      if (invoke != nullptr && !invoke->Take(key)) {
        innererr::WriteError(responder.Reply(), innererr::kInstantaneousLimit,
                             "the instantaneous request has reached the limit");
        responder.Send();
        return;
      }
      next(req, std::move(responder));
    };
  };
}

}  // namespace taskweave::admin::router
