// An SSL_CTX shared by the server's (or the proxy's) connections, seen through Asio's context
// wrapper. Asio's wrapper frees callback data it did not install when destroyed, and the given
// SSL_CTX may carry its owner's: the wrapper is therefore never destroyed, and the reference it
// was given is dropped here instead.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <new>
#include <utility>  // before Asio

namespace taskweave::common::httpserver::internal {

struct TlsContext {
  // Adopts one reference to handle.
  explicit TlsContext(SSL_CTX* handle) : handle_(handle) {
    new (storage_) boost::asio::ssl::context(handle);
  }
  ~TlsContext() { SSL_CTX_free(handle_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  boost::asio::ssl::context& Get() {
    return *std::launder(reinterpret_cast<boost::asio::ssl::context*>(storage_));
  }
  SSL_CTX* Handle() const { return handle_; }

 private:
  SSL_CTX* handle_;
  alignas(boost::asio::ssl::context) unsigned char storage_[sizeof(boost::asio::ssl::context)];
};

}  // namespace taskweave::common::httpserver::internal
