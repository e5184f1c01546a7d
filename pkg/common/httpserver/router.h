// Router: dispatch on method and path pattern, with route groups and middleware.
//
// Patterns are split at '/'. A segment is a literal, a parameter ("{name}" or ":name", one
// non-empty segment) or, as the last segment, a catch-all ("{name:*}" or "*name", the rest of
// the path, possibly empty). Literals beat parameters, parameters beat catch-alls; a failed
// literal branch falls back to the parameter one. Each method has its own tree; routes
// registered with the method "" (or "*") answer any method and are tried after the method's
// own tree.
//
// The router's own answers (no route, wrong method, trailing slash) follow a profile and never
// pass route middleware:
//   kPlain     404 "404 page not found\n" (text/plain; charset=utf-8); 405 with an empty body
//              and Allow (the path's methods, sorted); no redirects.
//   kFrontend  404 "Not Found"; 405 "Method Not Allowed" and Allow; OPTIONS 200 and Allow (the
//              path's methods and OPTIONS, sorted); a path that matches with the trailing
//              slash toggled, or after cleaning and a case-insensitive lookup, is redirected
//              (301 for GET, 308 otherwise) to the absolute URL. Matches the raw path.
//   kWorker    (worker, worker manager) an unclean path ("//", "/./", "/../") is redirected
//              301 to its clean form; 404 "404 page not found\n"; 405 with an empty body.
//   kRest      (admin, repository) 404 "404 page not found" (text/plain), also for a wrong
//              method; a path whose trailing-slash twin exists for the method is redirected
//              (301 for GET, 307 otherwise).
// kWorker and kRest match the percent-decoded path.
//
// Routes are registered before serving starts; Dispatch is then safe from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/httpserver/http.h"

namespace taskweave::common::httpserver {

enum class RouterProfile { kPlain, kFrontend, kWorker, kRest };

class Router;

// Registers routes under a path prefix with middleware of its own (the parent's first). A
// group is a value: Use affects the routes registered through it afterwards, and groups made
// from it afterwards.
class RouteGroup {
 public:
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler);
  void HandleStream(std::string_view method, std::string_view pattern, AsyncHandler handler);
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares = {}) const;
  void Use(Middleware middleware);
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  explicit Router(RouterProfile profile = RouterProfile::kPlain);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A later registration of the same method and pattern replaces the earlier one.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler);
  // A route whose handler runs once the request's header is read and takes the body as it
  // arrives (Request::TakeBody); the body limit and the read time-out still hold.
  void HandleStream(std::string_view method, std::string_view pattern, AsyncHandler handler);
  // Whether the route a request would take streams its body (false at once when no route
  // streams).
  bool StreamsBody(std::string_view method, std::string_view path) const;
  // Every path that begins with prefix (which should end with '/'): a catch-all after it.
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler handler);
  void HandlePrefixAsync(std::string_view method, std::string_view prefix, AsyncHandler handler);

  // Middleware for the routes registered on the router itself afterwards.
  void Use(Middleware middleware);
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares = {});

  RouterProfile Profile() const { return profile_; }

  void Dispatch(Request& request, Responder responder) const;
  // The router as the server's root handler (shares ownership).
  static AsyncHandler Root(std::shared_ptr<const Router> router);

 private:
  friend class RouteGroup;
  struct Impl;
  void Add(std::string_view method, std::string pattern, Handler sync, AsyncHandler async,
           bool streams = false);

  RouterProfile profile_;
  bool streams_ = false;
  std::vector<Middleware> middlewares_;
  std::unique_ptr<Impl> impl_;
};

// Go's path.Clean for URL paths, keeping a trailing slash ("/a//b/./c/.." -> "/a/b/"); an
// empty path is "/".
std::string CleanPath(std::string_view path);

}  // namespace taskweave::common::httpserver
