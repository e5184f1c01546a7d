// HTTP/1.1 over TLS, with the server's SSL_CTX shared by its connections.
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>

#include "pkg/common/httpserver/internal/h1_session.h"
#include "pkg/common/httpserver/internal/tls_context.h"

namespace taskweave::common::httpserver::internal {

namespace {

// Serves HTTP/1.1 over TLS and lets the handshake agree on h2 or http/1.1 by ALPN. OfferH2
// installs the selection callback on an SSL_CTX, MakeTlsContext wraps such a context for sharing,
// and LaunchTls starts a session on an accepted socket with it. StreamOps supplies the
// TLS-specific steps a session needs.
constexpr unsigned char kServerProtocols[] = "\x02h2\x08http/1.1";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  // The size leaves out the literal's closing NUL: 13 bytes become the 12 of the two
  // length-prefixed names. The server's list goes first, so h2 wins when both sides know it.
  if (SSL_select_next_proto(&chosen, outlen, kServerProtocols, sizeof(kServerProtocols) - 1, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void OfferH2(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr); }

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
  // Whether the handshake chose "h2" by ALPN.
  static bool NegotiatedH2(TlsStream& s) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
    return len == 2 && proto[0] == 'h' && proto[1] == '2';
  }
};

template class H1Session<TlsStream>;

void LaunchTls(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s) {
  std::string remote = RemoteText(s);
  // Taken before the call below, which moves state away in the same argument list.
  asio::ssl::context& ctx = state->tls->Get();
  Launch<TlsStream>(std::move(state), context, std::move(remote), std::move(s), ctx);
}

}  // namespace taskweave::common::httpserver::internal
