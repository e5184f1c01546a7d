/*
 * Finds the handler for a request's method and path, and answers itself when there is none.
 * Registration splits a pattern at its slashes into a tree of segments, one tree per method plus
 * one shared by routes that take any method. Dispatch searches the method's tree and the shared
 * one, and without a match redirects or replies 404 or 405 as the profile says. StreamsBody makes
 * the same search without running anything, so the two must agree on how a path is prepared. The
 * trees have no lock: registration must not overlap with lookups.
 */
#include "pkg/common/httpserver/router.h"

#include <algorithm>
#include <utility>

#include "pkg/common/utils/ascii.h"

namespace taskweave::common::httpserver {
namespace {

using ::taskweave::common::utils::HexDigitValue;

// A registered handler, of which one form is set: Run picks sync when present and async otherwise.
// Parameter names are kept here and not in the tree, because /a/{id} and /a/{name}/x share one
// parameter node yet name it differently.
struct Route {
  Handler sync;
  AsyncHandler async;
  bool streams = false;  // the handler reads the body as it arrives
  // Names of the parameter and catch-all segments, in pattern order.
  std::vector<std::string> paramNames;
};

// One position in the tree, with a child per literal segment and a single child for a parameter. A
// catch-all ends its pattern, so it holds a Route directly. An empty route means that the node is
// a mere step on the way to longer patterns.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Route> catchAll;
  std::unique_ptr<Route> route;
};

struct Tree {
  std::string method;
  Node root;
};

// What a lookup collects: parameter values and, for the case-insensitive lookup, the path as
// registered.
struct Captures {
  // Either pointer may be null when the caller does not want that part. The values are views into
  // the path and the tree and must not outlive them; parameter names stay empty until Run fills
  // them in.
  std::vector<PathParam>* params = nullptr;
  std::vector<std::string_view>* parts = nullptr;
};

// Matches the segment that starts at pos and recurses for the rest, trying literals, then the
// parameter, then the catch-all. A branch that fails takes back what it captured. With /a/b and
// /{x}/c registered, /a/c first goes down the literal a, finds no c there, then succeeds with x =
// a. A trailing slash yields a last empty segment, so /a and /a/ are different routes.
const Route* Match(const Node& node, std::string_view path, std::size_t pos, const Captures& c,
                   bool fold) {
  std::size_t end = path.find('/', pos);
  bool last = end == std::string_view::npos;
  if (last) end = path.size();
  std::string_view seg = path.substr(pos, end - pos);
  auto descend = [&](const Node& child) -> const Route* {
    return last ? child.route.get() : Match(child, path, end + 1, c, fold);
  };
  for (const auto& [literal, child] : node.literals) {
    if (fold ? !EqualFold(literal, seg) : literal != seg) continue;
    if (c.parts != nullptr) c.parts->push_back(literal);
    if (const Route* r = descend(*child)) return r;
    if (c.parts != nullptr) c.parts->pop_back();
  }
  // A parameter needs at least one character: /user/ does not match /user/{id}.
  if (node.param && !seg.empty()) {
    if (c.params != nullptr) c.params->push_back(PathParam{{}, seg});
    if (c.parts != nullptr) c.parts->push_back(seg);
    if (const Route* r = descend(*node.param)) return r;
    if (c.params != nullptr) c.params->pop_back();
    if (c.parts != nullptr) c.parts->pop_back();
  }
  if (node.catchAll) {
    std::string_view rest = path.substr(pos);
    if (c.params != nullptr) c.params->push_back(PathParam{{}, rest});
    if (c.parts != nullptr) c.parts->push_back(rest);
    return node.catchAll.get();
  }
  return nullptr;
}

const Route* Lookup(const Node& root, std::string_view path, const Captures& c, bool fold = false) {
  if (path.empty() || path.front() != '/') return nullptr;
  return Match(root, path, 1, c, fold);
}

bool Exists(const Node& root, std::string_view path) {
  std::vector<PathParam> scratch;
  return Lookup(root, path, Captures{&scratch, nullptr}) != nullptr;
}

// Percent-decodes a path ('+' stays); a malformed escape is kept as written.
std::string DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing %4 is copied as it stands. %2F becomes
    // 2 * 16 + 15 = 47, a slash, and the result is not decoded again.
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Escapes what may not stand in a URL path.
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ToggleSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  std::string p(path);
  p.push_back('/');
  return p;
}

std::string WithQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

// Joins with one slash whether or not either side brings its own: /api/ and /v1 give /api/v1, as
// do /api and v1. An empty relative part leaves the prefix unchanged.
std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

}  // namespace

// Drops empty and . segments and lets .. remove the one before it; at the root .. has no effect.
// The result starts with a slash and keeps a trailing one: /a//b/../c/ collects a and b, loses b,
// adds c and gives /a/c/.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

struct Router::Impl {
  std::vector<Tree> trees;
  Node any;

  const Tree* Find(std::string_view method) const {
    for (const Tree& t : trees) {
      if (t.method == method) return &t;
    }
    return nullptr;
  }
  // Finds or creates the tree for a method; an empty method or * means the shared tree. The
  // reference holds only until the next new method, as push_back may move the trees.
  Node& RootFor(std::string_view method) {
    if (method.empty() || method == "*") return any;
    for (Tree& t : trees) {
      if (t.method == method) return t.root;
    }
    trees.push_back(Tree{std::string(method), {}});
    return trees.back().root;
  }
  // The methods (other than skip, and OPTIONS when asked) whose tree holds the path, sorted.
  std::vector<std::string_view> Allowed(std::string_view path, std::string_view skip,
                                        bool skipOptions) const {
    std::vector<std::string_view> out;
    for (const Tree& t : trees) {
      if (t.method == skip || (skipOptions && t.method == "OPTIONS")) continue;
      if (Exists(t.root, path)) out.push_back(t.method);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

Router::Router(RouterProfile profile) : profile_(profile), impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Walks the pattern segment by segment, creating missing nodes, and hangs the route on the last
// one. Registering the same method and pattern again replaces the earlier route.
void Router::Add(std::string_view method, std::string pattern, Handler sync, AsyncHandler async,
                 bool streams) {
  if (pattern.empty() || pattern.front() != '/') pattern.insert(pattern.begin(), '/');
  Node* node = &impl_->RootFor(method);
  auto route = std::make_unique<Route>();
  route->sync = std::move(sync);
  route->async = std::move(async);
  route->streams = streams;
  streams_ = streams_ || streams;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pattern.find('/', pos);
    bool last = end == std::string::npos;
    if (last) end = pattern.size();
    std::string_view seg = std::string_view(pattern).substr(pos, end - pos);
    bool braced = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    std::string_view inner = braced ? seg.substr(1, seg.size() - 2) : std::string_view();
    // A catch-all is written {p:*} or with a leading star: {p:*} has the inner text p:* and the
    // name p, *rest is named rest, and a bare * has an empty name.
    bool catchAll = (braced && inner.size() >= 2 && inner.substr(inner.size() - 2) == ":*") ||
                    (!seg.empty() && seg.front() == '*');
    if (catchAll) {
      // The rest of the pattern is ignored: a catch-all ends it.
      route->paramNames.emplace_back(braced ? inner.substr(0, inner.size() - 2) : seg.substr(1));
      node->catchAll = std::move(route);
      return;
    }
    Node* next = nullptr;
    if (braced || (!seg.empty() && seg.front() == ':')) {
      // Only the name before a colon is kept; what follows it in {id:...} places no condition on
      // the segment.
      std::string_view name = braced ? inner.substr(0, inner.find(':')) : seg.substr(1);
      route->paramNames.emplace_back(name);
      if (!node->param) node->param = std::make_unique<Node>();
      next = node->param.get();
    } else {
      for (auto& [literal, child] : node->literals) {
        if (literal == seg) next = child.get();
      }
      if (next == nullptr) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
    }
    node = next;
    if (last) break;
    pos = end + 1;
  }
  node->route = std::move(route);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  // Decided at registration: a route added before the first Use stays synchronous and gets no
  // middleware later.
  if (middlewares_.empty()) {
    Add(method, std::string(pattern), std::move(handler), nullptr);
  } else {
    Add(method, std::string(pattern), nullptr, Chain(ToAsync(std::move(handler)), middlewares_));
  }
}

void Router::HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler) {
  Add(method, std::string(pattern), nullptr, Chain(std::move(handler), middlewares_));
}

void Router::HandleStream(std::string_view method, std::string_view pattern, AsyncHandler handler) {
  Add(method, std::string(pattern), nullptr, Chain(std::move(handler), middlewares_), true);
}

// Tells whether the route found for the request reads its body as it arrives. The path is
// defaulted and decoded as in Dispatch, and the method's tree wins over the shared one here too.
bool Router::StreamsBody(std::string_view method, std::string_view path) const {
  if (!streams_) return false;
  if (path.empty()) path = "/";
  std::string decodedPath;
  if ((profile_ == RouterProfile::kWorker || profile_ == RouterProfile::kRest) &&
      path.find('%') != std::string_view::npos) {
    decodedPath = DecodePath(path);
    path = decodedPath;
  }
  thread_local std::vector<PathParam> scratch;
  scratch.clear();
  const Route* r = nullptr;
  if (const Tree* tree = impl_->Find(method); tree != nullptr) {
    r = Lookup(tree->root, path, Captures{&scratch, nullptr});
  }
  if (r == nullptr) {
    scratch.clear();
    r = Lookup(impl_->any, path, Captures{&scratch, nullptr});
  }
  return r != nullptr && r->streams;
}

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler handler) {
  HandlePrefixAsync(method, prefix, ToAsync(std::move(handler)));
}

void Router::HandlePrefixAsync(std::string_view method, std::string_view prefix,
                               AsyncHandler handler) {
  std::string p(prefix);
  if (p.empty() || p.back() != '/') {
    HandleAsync(method, p, handler);
    p.push_back('/');
  }
  HandleAsync(method, p + "*", std::move(handler));
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> middlewares) {
  // The group starts from a copy of the router's middlewares, so a later Router::Use does not
  // reach it. It also keeps a plain pointer to the router, which has to outlive it.
  std::vector<Middleware> all = middlewares_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  return RouteGroup(this, std::string(prefix), std::move(all));
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (middlewares_.empty()) {
    router_->Add(method, JoinPaths(prefix_, pattern), std::move(handler), nullptr);
  } else {
    router_->Add(method, JoinPaths(prefix_, pattern), nullptr,
                 Chain(ToAsync(std::move(handler)), middlewares_));
  }
}

void RouteGroup::HandleAsync(std::string_view method, std::string_view pattern,
                             AsyncHandler handler) {
  router_->Add(method, JoinPaths(prefix_, pattern), nullptr,
               Chain(std::move(handler), middlewares_));
}

void RouteGroup::HandleStream(std::string_view method, std::string_view pattern,
                              AsyncHandler handler) {
  router_->Add(method, JoinPaths(prefix_, pattern), nullptr,
               Chain(std::move(handler), middlewares_), true);
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middlewares) const {
  std::vector<Middleware> all = middlewares_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  return RouteGroup(router_, JoinPaths(prefix_, prefix), std::move(all));
}

void RouteGroup::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

namespace {

void Run(const Route& route, Request& request, Responder responder) {
  std::vector<PathParam>& params = request.MutableParams();
  for (std::size_t i = 0; i < params.size() && i < route.paramNames.size(); ++i) {
    params[i].name = route.paramNames[i];
  }
  if (route.sync) {
    Response& r = responder.Reply();
    route.sync(request, r);
    responder.Send();
  } else {
    route.async(request, std::move(responder));
  }
}

// Fills the reply without sending it, so that callers can still add headers. It clears the reply
// first; a header set before this call would be lost.
void Answer(Responder& responder, int status, std::string_view contentType, std::string_view body) {
  Response& r = responder.Reply();
  r.Clear();
  r.status = status;
  if (!contentType.empty()) r.SetHeader("Content-Type", std::string(contentType));
  r.body.assign(body);
}

std::string JoinMethods(const std::vector<std::string_view>& methods) {
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

void Router::Dispatch(Request& request, Responder responder) const {
  const Impl& impl = *impl_;
  std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
  bool decoded = profile_ == RouterProfile::kWorker || profile_ == RouterProfile::kRest;
  if (profile_ == RouterProfile::kWorker) {
    // For kWorker a path that changes under cleaning is answered with a redirect and no lookup:
    // /a/../b?x=1 goes to /b?x=1.
    if (std::string clean = CleanPath(path); clean != path) {
      Response& r = responder.Reply();
      r.Clear();
      r.status = 301;
      r.SetHeader("Location", WithQuery(std::move(clean), request.query));
      responder.Send();
      return;
    }
  }
  if (decoded && path.find('%') != std::string_view::npos) {
    // The parameters will be views into the path, so the decoded text is stored with the request
    // and not in a local.
    path = request.Store(DecodePath(path));
  }
  std::vector<PathParam>& params = request.MutableParams();
  params.clear();
  const Tree* tree = impl.Find(request.method);
  bool redirects = profile_ == RouterProfile::kFrontend || profile_ == RouterProfile::kRest;
  bool getMethod = request.method == "GET";

  // Redirects to the path's twin with the trailing slash toggled, or (frontend) to the cleaned,
  // case-corrected path.
  auto tryRedirect = [&](const Node& root) -> bool {
    if (!redirects || request.method == "CONNECT" || path == "/") return false;
    std::string target;
    std::string toggled = ToggleSlash(path);
    if (Exists(root, toggled)) {
      target = std::move(toggled);
    } else if (profile_ == RouterProfile::kFrontend) {
      // Take route /Users/{id} and request /users/7/: the exact twin /users/7 fails on case, the
      // cleaned /users/7/ fails on its last empty segment, and the toggled form matches with case
      // ignored. The parts Users and 7 then give /Users/7.
      std::string clean = CleanPath(DecodePath(path));
      std::vector<PathParam> scratch;
      std::vector<std::string_view> parts;
      const Route* r = Lookup(root, clean, Captures{&scratch, &parts}, true);
      std::string toggledClean;
      if (r == nullptr) {
        toggledClean = ToggleSlash(clean);
        parts.clear();
        scratch.clear();
        r = Lookup(root, toggledClean, Captures{&scratch, &parts}, true);
      }
      if (r == nullptr) return false;
      std::string fixed;
      for (std::string_view p : parts) {
        fixed.push_back('/');
        fixed.append(p);
      }
      target = EscapePath(fixed);
    } else {
      return false;
    }
    Response& resp = responder.Reply();
    resp.Clear();
    if (profile_ == RouterProfile::kFrontend) {
      // 308 makes the client repeat the method and body, where many would turn a 301 into a GET.
      resp.status = getMethod ? 301 : 308;
      std::string location;
      if (!request.host.empty()) {
        location = request.tls ? "https://" : "http://";
        location.append(request.host);
      }
      location += WithQuery(std::move(target), request.query);
      resp.SetHeader("Location", std::move(location));
    } else {
      resp.status = getMethod ? 301 : 307;
      std::string location = WithQuery(std::move(target), request.query);
      if (getMethod || request.method == "HEAD") {
        resp.SetHeader("Content-Type", "text/html; charset=utf-8");
      }
      if (getMethod) {
        resp.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      resp.SetHeader("Location", std::move(location));
    }
    responder.Send();
    return true;
  };

  Captures captures{&params, nullptr};
  if (tree != nullptr) {
    if (const Route* r = Lookup(tree->root, path, captures))
      return Run(*r, request, std::move(responder));
    params.clear();
    // A redirect within the method's tree goes before the shared tree. With GET /a/ and an
    // any-method /a registered, GET /a is redirected to /a/ in the redirecting profiles.
    if (tryRedirect(tree->root)) return;
  }
  if (const Route* r = Lookup(impl.any, path, captures))
    return Run(*r, request, std::move(responder));
  params.clear();
  // kRest looks for a twin here only when the method has no tree of its own; kFrontend does so in
  // both cases.
  if ((tree == nullptr || profile_ == RouterProfile::kFrontend) && tryRedirect(impl.any)) return;

  switch (profile_) {
    case RouterProfile::kFrontend: {
      std::vector<std::string_view> allowed;
      if (path == "*" || path == "/*") {
        for (const Tree& t : impl.trees) {
          if (t.method != "OPTIONS") allowed.push_back(t.method);
        }
      } else {
        allowed = impl.Allowed(path, request.method, true);
      }
      if (!allowed.empty()) {
        // OPTIONS is answered here for a path that has another method, so it is listed too. With
        // GET and POST registered, OPTIONS gets 200 and DELETE gets 405, both with Allow: GET,
        // OPTIONS, POST.
        allowed.push_back("OPTIONS");
        std::sort(allowed.begin(), allowed.end());
        if (request.method == "OPTIONS") {
          Answer(responder, 200, {}, {});
        } else {
          Answer(responder, 405, {}, "Method Not Allowed");
        }
        responder.Reply().SetHeader("Allow", JoinMethods(allowed));
        return responder.Send();
      }
      Answer(responder, 404, "text/plain; charset=utf-8", "Not Found");
      return responder.Send();
    }
    case RouterProfile::kWorker:
      if (!impl.Allowed(path, request.method, false).empty()) {
        Answer(responder, 405, {}, {});
        return responder.Send();
      }
      Answer(responder, 404, "text/plain; charset=utf-8", "404 page not found\n");
      responder.Reply().SetHeader("X-Content-Type-Options", "nosniff");
      return responder.Send();
    case RouterProfile::kRest:
      // This profile does not tell a wrong method from an unknown path: both get 404.
      Answer(responder, 404, "text/plain", "404 page not found");
      return responder.Send();
    case RouterProfile::kPlain:
      if (auto allowed = impl.Allowed(path, request.method, false); !allowed.empty()) {
        Answer(responder, 405, {}, {});
        responder.Reply().SetHeader("Allow", JoinMethods(allowed));
        return responder.Send();
      }
      Answer(responder, 404, "text/plain; charset=utf-8", "404 page not found\n");
      return responder.Send();
  }
}

AsyncHandler Router::Root(std::shared_ptr<const Router> router) {
  // The handler shares ownership, so the router lives at least as long as the handler does.
  return [router = std::move(router)](Request& request, Responder responder) {
    router->Dispatch(request, std::move(responder));
  };
}

}  // namespace taskweave::common::httpserver
