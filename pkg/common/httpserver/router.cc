#include "pkg/common/httpserver/router.h"

#include <utility>

namespace taskweave::common::httpserver {

AsyncHandler Router::Wrap(Handler h) {
  return [h = std::move(h)](const Request& request, Responder responder) {
    Response response;
    h(request, response);
    responder.Send(std::move(response));
  };
}

void Router::Handle(std::string method, std::string path, Handler handler) {
  HandleAsync(std::move(method), std::move(path), Wrap(std::move(handler)));
}
void Router::HandleAsync(std::string method, std::string path, AsyncHandler handler) {
  exact_[std::move(path)][std::move(method)] = std::move(handler);
}
void Router::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  HandlePrefixAsync(std::move(method), std::move(prefix), Wrap(std::move(handler)));
}
void Router::HandlePrefixAsync(std::string method, std::string prefix, AsyncHandler handler) {
  prefixes_[std::move(prefix)][std::move(method)] = std::move(handler);
}

void Router::Answer(const Methods& methods, const Request& request, Responder responder) const {
  auto it = methods.find(request.method);
  if (it != methods.end()) {
    it->second(request, std::move(responder));
    return;
  }
  Response r;
  r.status = 405;
  std::string allow;
  for (const auto& [m, h] : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  r.SetHeader("Allow", std::move(allow));
  responder.Send(std::move(r));
}

void Router::Dispatch(const Request& request, Responder responder) const {
  if (auto it = exact_.find(request.path); it != exact_.end()) {
    Answer(it->second, request, std::move(responder));
    return;
  }
  // The longest prefix: walk down from the last key not greater than the path.
  for (auto it = prefixes_.upper_bound(request.path); it != prefixes_.begin();) {
    --it;
    if (request.path.substr(0, it->first.size()) == it->first) {
      Answer(it->second, request, std::move(responder));
      return;
    }
  }
  Response r;
  r.status = 404;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = "404 page not found\n";
  responder.Send(std::move(r));
}

AsyncHandler Router::Root(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](const Request& request, Responder responder) {
    router->Dispatch(request, std::move(responder));
  };
}

}  // namespace taskweave::common::httpserver
