// Router: dispatch on method and path. Exact paths first, then the longest registered prefix.
// A path that matches no route answers 404 "404 page not found\n"; a route without a handler
// for the method answers 405 with an empty body and an Allow header. Routes are registered
// before serving starts; Dispatch is then safe from many threads (read-only).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"

namespace taskweave::common::httpserver {

class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  void HandleAsync(std::string method, std::string path, AsyncHandler handler);
  // Matches every path that begins with prefix.
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  void HandlePrefixAsync(std::string method, std::string prefix, AsyncHandler handler);

  void Dispatch(const Request& request, Responder responder) const;
  // The router as the server's root handler (shares ownership).
  static AsyncHandler Root(std::shared_ptr<const Router> router);

 private:
  using Methods = std::map<std::string, AsyncHandler, std::less<>>;
  static AsyncHandler Wrap(Handler h);
  void Answer(const Methods& methods, const Request& request, Responder responder) const;

  std::map<std::string, Methods, std::less<>> exact_;
  std::map<std::string, Methods, std::less<>> prefixes_;
};

}  // namespace taskweave::common::httpserver
