/*
 * Serves HTTP or HTTPS on the loopback address and passes each request to Impl::Serve, which
 * checks its signature, records it, and then refuses it, handles it as a login, relays it or looks
 * up a canned reply. Login stores the tokens it issues, and Check looks them up on later requests.
 * One mutex guards the tokens, records, login count and canned replies, because the server's
 * threads and the test's thread both use them. The options and the proxy are set before the server
 * starts and are only read afterwards.
 */
#include "test/support/adminhost/adminhost.h"

#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/httpserver/proxy.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::test::support::adminhost {
namespace {

namespace hs = common::httpserver;
namespace sign = common::adminhttputil;

struct LoginBody {
  std::string username;
  std::string password;
};
TW_JSON_RECORD(LoginBody, Field("username", &LoginBody::username),
               Field("password", &LoginBody::password))

constexpr char kDeny[] = R"({"code":4135,"message":"user permission deny"})";

// An empty body gets no Content-Type, as in the plain 404 for a request without a canned reply.
void Answer(hs::Responder& r, int status, std::string body) {
  r.Reply().status = status;
  if (!body.empty()) r.Reply().SetHeader("Content-Type", "application/json");
  r.Reply().body = std::move(body);
  r.Send();
}

}  // namespace

struct AdminHost::Impl {
  Options options;
  std::unique_ptr<hs::ReverseProxy> proxy;
  std::unique_ptr<hs::Server> server;
  mutable std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> canned;
  std::set<std::string> tokens;
  std::vector<Seen> seen;
  int logins = 0;

  // Why the header does not vouch for the request; empty when it does.
  std::string Check(const hs::Request& req, bool needToken) {
    auto header = req.Header(sign::kAuthorizationHeader);
    if (!header) return "no authorization";
    auto auth = sign::ParseAuthorization(*header);
    if (!auth) return auth.error().Text();
    auto app = options.apps.find(std::string(auth->AppID));
    if (app == options.apps.end()) return "unknown app";
    // What the signature covers depends on the content type and the digest header, so both go into
    // the choice of the bytes to verify.
    const std::string_view body =
        sign::SignedBody(req.Header("Content-Type").value_or(""), req.body,
                         req.Header(sign::kFileDigestHeader).value_or(""));
    auto st = sign::Verify(*auth, {req.method, req.path, req.query, body}, app->second,
                           common::timeutil::NowUnixMillisecond(), options.authWindowMillis);
    if (!st) return st.error().Text();
    // A login cannot carry a token yet, so Serve passes needToken as false for it. With no users
    // configured nobody can obtain a token, and the signature alone decides.
    if (needToken && !options.users.empty()) {
      std::lock_guard lock(mu);
      if (tokens.count(std::string(auth->Jwt)) == 0) return "unknown token";
    }
    return {};
  }

  void Serve(hs::Request& req, hs::Responder r) {
    const bool login = req.method == "POST" && req.path == "/serverless/v1/login";
    const std::string reason = options.verify ? Check(req, !login) : std::string();
    Seen s{std::string(req.method), std::string(req.path), std::string(req.query), {},
           std::string(req.body),   reason.empty()};
    // Names are stored in canonical form, so a header sent as "X-Trace-ID" is found under
    // "X-Trace-Id". If a name repeats, the last value stays.
    for (const auto& h : req.headers)
      s.headers[hs::CanonicalHeaderKey(h.name)] = std::string(h.value);
    {
      // The request is recorded before any reply goes out, so a client that has its answer will
      // find the request in Requests(). Refused requests are recorded too, and logins counts
      // attempts, not successes.
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
      if (login) ++logins;
    }
    if (!reason.empty()) return Answer(r, 500, kDeny);
    if (login) return Login(req, r);
    if (proxy) return proxy->Serve(req, std::move(r));
    // The lock is held until the reply is sent because it points into the map, where SetReply may
    // replace the entry from another thread.
    std::lock_guard lock(mu);
    auto it = canned.find(std::string(req.method) + " " + std::string(req.path));
    if (it == canned.end()) return Answer(r, 404, "");
    Answer(r, it->second.first, it->second.second);
  }

  void Login(const hs::Request& req, hs::Responder& r) {
    auto body = common::jsoncodec::Unmarshal<LoginBody>(req.body);
    if (!body) return Answer(r, 500, R"({"code":4135,"message":"bad login request"})");
    auto password = common::crypto::Decrypt(body->password, options.loginKey);
    auto user = options.users.find(body->username);
    // An unknown user, a password that cannot be deciphered and a wrong password all get the same
    // answer.
    if (!password || user == options.users.end() || *password != user->second) {
      return Answer(r, 500, R"({"code":4135,"message":"login failed"})");
    }
    std::string token = "tok-" + common::utils::UniqueID();
    {
      // The token must be stored before the reply leaves, since the client may use it at once on
      // another connection.
      std::lock_guard lock(mu);
      tokens.insert(token);
    }
    Answer(r, 200, R"({"token":")" + token + R"("})");
  }
};

Result<std::unique_ptr<AdminHost>> AdminHost::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.upstream.empty()) {
    auto proxy = hs::ReverseProxy::Create({.target = impl->options.upstream});
    if (!proxy) return Fail(proxy.error());
    impl->proxy = std::move(*proxy);
  }
  auto router = std::make_shared<hs::Router>();
  // The handler keeps this raw pointer. It stays valid when impl is moved into the AdminHost,
  // because only the owning pointer moves, not the object.
  Impl* self = impl.get();
  router->HandlePrefixAsync(
      "", "/", [self](hs::Request& req, hs::Responder r) { self->Serve(req, std::move(r)); });
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  so.ioThreads = 2;
  so.tls = impl->options.tls;
  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  impl->server = std::move(*server);
  return std::unique_ptr<AdminHost>(new AdminHost(std::move(impl)));
}

AdminHost::AdminHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server stops before impl_ is destroyed, since its handler still points there.
AdminHost::~AdminHost() { impl_->server->Stop(std::chrono::milliseconds(500)); }

uint16_t AdminHost::Port() const { return impl_->server->Port(); }

std::string AdminHost::URL() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(Port());
}

void AdminHost::SetReply(const std::string& method, const std::string& path, int status,
                         std::string body) {
  std::lock_guard lock(impl_->mu);
  // The key has the form Serve builds, such as "GET /a/b". A second call for the same key replaces
  // the reply.
  impl_->canned[method + " " + path] = {status, std::move(body)};
}

std::vector<Seen> AdminHost::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int AdminHost::Logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}

}  // namespace taskweave::test::support::adminhost
