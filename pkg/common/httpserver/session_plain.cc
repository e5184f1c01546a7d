// HTTP/1.1 over a plain socket (and the way into HTTP/2 cleartext).
#include "pkg/common/httpserver/internal/h1_session.h"

namespace taskweave::common::httpserver::internal {

template <>
struct StreamOps<tcp::socket> {
  static constexpr bool kTls = false;
  static tcp::socket& Socket(tcp::socket& s) { return s; }
  template <class H>
  static void Handshake(tcp::socket&, H&&) {}
};

template class H1Session<tcp::socket>;

void LaunchPlain(std::shared_ptr<ServerState> state, asio::io_context& context, tcp::socket s) {
  std::string remote = RemoteText(s);
  Launch<tcp::socket>(std::move(state), context, std::move(remote), std::move(s));
}

}  // namespace taskweave::common::httpserver::internal
