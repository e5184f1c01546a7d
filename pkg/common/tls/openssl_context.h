// OpenSSL contexts from a TLSConfig. A context is built once per server or client and may be
// shared by its connections; PrepareClientConnection sets the per-connection expected name.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::tls {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context: client certificates are verified against ClientCAs only.
Result<SslCtxPtr> NewServerContext(const TLSConfig& config);
// A client context: the server's chain is verified against RootCAs (or the system roots).
// Fails with RootCAsError when the configured roots could not be loaded.
Result<SslCtxPtr> NewClientContext(const TLSConfig& config);
// Sets the name the server's certificate must carry: ServerName, else the dialled host (an IP
// address is matched against the certificate's IP addresses). Also sets SNI for names.
Status PrepareClientConnection(SSL* ssl, const TLSConfig& config, std::string_view dialHost);

}  // namespace taskweave::common::tls
