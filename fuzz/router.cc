// The router's path matching under each profile: every dispatch answers once, with a status of
// the router's own set or a route's; path variables come from the path; a redirect leads to a
// path that is answered without another redirect; and CleanPath gives a clean path that cleans
// to itself.
#include "pkg/common/httpserver/router.h"

#include <array>
#include <memory>
#include <string>

#include "fuzz/targets.h"

namespace taskweave::fuzz {

namespace {

namespace hs = common::httpserver;

constexpr std::array<hs::RouterProfile, 4> kProfiles = {
    hs::RouterProfile::kPlain, hs::RouterProfile::kFrontend, hs::RouterProfile::kWorker,
    hs::RouterProfile::kRest};
constexpr std::array<std::string_view, 6> kMethods = {"GET",    "POST",    "PUT",
                                                      "DELETE", "OPTIONS", "PATCH"};

// Answers with the variables; only a catch-all ("path", "rest" and the prefix route's unnamed
// one) may be empty or span a '/'.
void Tag(hs::Request& req, hs::Response& res) {
  res.body = "route";
  for (const hs::PathParam& p : req.Params()) {
    if (!p.name.empty() && p.name != "path" && p.name != "rest") {
      TW_FUZZ_CHECK(!p.value.empty() && p.value.find('/') == std::string_view::npos);
    }
    res.body += ' ';
    res.body += p.name;
    res.body += '=';
    res.body += p.value;
  }
}

std::unique_ptr<hs::Router> MakeRouter(hs::RouterProfile profile) {
  auto r = std::make_unique<hs::Router>(profile);
  r->Handle("GET", "/healthz", Tag);
  r->Handle("POST", "/healthz", Tag);
  r->Handle("GET", "/users/{id}", Tag);
  r->Handle("GET", "/users/me", Tag);
  r->Handle("GET", "/users/:id/posts/{post}", Tag);
  r->Handle("GET", "/files/{path:*}", Tag);
  r->Handle("GET", "/static/*rest", Tag);
  r->Handle("PUT", "/items/:id", Tag);
  r->Handle("", "/any", Tag);
  r->Handle("GET", "/dir/", Tag);
  r->Handle("GET", "/Mixed/Case", Tag);
  r->HandlePrefix("POST", "/serverless/v1/functions/", Tag);
  auto group = r->Group("/api/v1");
  group.Handle("DELETE", "/t/{tenant}/f/{fn}", Tag);
  return r;
}

const hs::Router& RouterFor(std::size_t profile) {
  static const std::array<std::unique_ptr<hs::Router>, 4> routers = {
      MakeRouter(kProfiles[0]), MakeRouter(kProfiles[1]), MakeRouter(kProfiles[2]),
      MakeRouter(kProfiles[3])};
  return *routers[profile];
}

struct Answer {
  int calls = 0;
  hs::Response response;
};

Answer Dispatch(const hs::Router& router, std::string_view method, std::string_view target) {
  hs::Request req;
  req.method = method;
  req.target = target;
  const std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  req.host = "h";
  req.proto = "HTTP/1.1";
  Answer a;
  router.Dispatch(req, hs::Responder([&a](hs::Response&& r) {
                    ++a.calls;
                    a.response = std::move(r);
                  }));
  return a;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// The path and query a Location names ("http://h/p?q" or "/p?q").
std::string_view LocationTarget(std::string_view location) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (location.starts_with(scheme)) {
      const std::size_t slash = location.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : location.substr(slash);
    }
  }
  return location;
}

void CheckCleanPath(std::string_view path) {
  const std::string clean = hs::CleanPath(path);
  TW_FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  TW_FUZZ_CHECK(clean.find("//") == std::string::npos);
  TW_FUZZ_CHECK(clean.find("/./") == std::string::npos);
  TW_FUZZ_CHECK(clean.find("/../") == std::string::npos);
  TW_FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  TW_FUZZ_CHECK(hs::CleanPath(clean) == clean);
}

}  // namespace

int RouterMatch(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t profile = data[0] % kProfiles.size();
  const std::string_view method = kMethods[(data[0] / kProfiles.size()) % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckCleanPath(target.substr(0, target.find('?')));
  const hs::Router& router = RouterFor(profile);
  std::string current(target);
  for (int hop = 0;; ++hop) {
    Answer a = Dispatch(router, method, current);
    TW_FUZZ_CHECK(a.calls == 1);
    const int status = a.response.status;
    TW_FUZZ_CHECK(status == 200 || status == 404 || status == 405 || IsRedirect(status));
    if (!IsRedirect(status)) break;
    const auto location = a.response.Header("Location");
    TW_FUZZ_CHECK(location.has_value() && !location->empty());
    // One redirect leads to the answer: never a chain, never a loop.
    TW_FUZZ_CHECK(hop == 0);
    current = std::string(LocationTarget(*location));
  }
  return 0;
}

}  // namespace taskweave::fuzz
