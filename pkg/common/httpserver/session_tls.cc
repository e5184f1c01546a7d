// HTTP/1.1 over TLS, with the server's SSL_CTX shared by its connections.
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>

#include "pkg/common/httpserver/internal/h1_session.h"
#include "pkg/common/httpserver/internal/tls_context.h"

namespace taskweave::common::httpserver::internal {

using TlsStream = asio::ssl::stream<TcpSocket>;

Result<std::shared_ptr<TlsContext>> MakeTlsContext(SSL_CTX* ctx) {
  if (SSL_CTX_up_ref(ctx) != 1) return Fail("http server: SSL_CTX_up_ref failed");
  return std::make_shared<TlsContext>(ctx);
}

template <>
struct StreamOps<TlsStream> {
  static constexpr bool kTls = true;
  static TcpSocket& Socket(TlsStream& s) { return s.next_layer(); }
  template <class H>
  static void Handshake(TlsStream& s, H&& h) {
    s.async_handshake(asio::ssl::stream_base::server, std::forward<H>(h));
  }
};

template class H1Session<TlsStream>;

void LaunchTls(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s) {
  std::string remote = RemoteText(s);
  asio::ssl::context& ctx = state->tls->Get();
  Launch<TlsStream>(std::move(state), context, std::move(remote), std::move(s), ctx);
}

}  // namespace taskweave::common::httpserver::internal
