// HTTP/1.1 over a plain socket (and the way into HTTP/2 cleartext).
#include "pkg/common/httpserver/internal/h1_session.h"

namespace taskweave::common::httpserver::internal {

template <>
struct StreamOps<TcpSocket> {
  static constexpr bool kTls = false;
  static TcpSocket& Socket(TcpSocket& s) { return s; }
  template <class H>
  static void Handshake(TcpSocket&, H&&) {}
};

template class H1Session<TcpSocket>;

void LaunchPlain(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s) {
  std::string remote = RemoteText(s);
  Launch<TcpSocket>(std::move(state), context, std::move(remote), std::move(s));
}

}  // namespace taskweave::common::httpserver::internal
