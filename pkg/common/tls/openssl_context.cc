#include "pkg/common/tls/openssl_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace taskweave::common::tls {
namespace {

const char* Tls12Name(uint16_t id) {
  switch (id) {
    case 0xC02F:
      return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC030:
      return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xC02B:
      return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02C:
      return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xCCA8:
      return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0xCCA9:
      return "ECDHE-ECDSA-CHACHA20-POLY1305";
    default:
      return nullptr;
  }
}

Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(text);
}

// A store holding exactly the pool's certificates.
X509_STORE* StoreOf(const CertPool* pool) {
  X509_STORE* store = X509_STORE_new();
  if (pool == nullptr) return store;
  BIO* bio = BIO_new_mem_buf(pool->PEM().data(), static_cast<int>(pool->PEM().size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return store;
}

Result<SslCtxPtr> BaseContext(const TLSConfig& c, bool server) {
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return Fail(SslError("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), c.MinVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), c.MaxVersion);
  std::string list;
  for (uint16_t id : c.CipherSuites) {
    if (const char* name = Tls12Name(id)) {
      if (!list.empty()) list += ':';
      list += name;
    }
  }
  if (list.empty()) {
    list =
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";
  }
  if (SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) != 1) {
    return Fail(SslError("SSL_CTX_set_cipher_list"));
  }
  SSL_CTX_set_ciphersuites(ctx.get(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  uint64_t opts = 0;
  if (c.PreferServerCipherSuites) opts |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  if (c.RenegotiationNever) opts |= SSL_OP_NO_RENEGOTIATION;
  SSL_CTX_set_options(ctx.get(), opts);

  if (!c.Certificates.empty() && !c.Certificates.front().Empty()) {
    const Certificate& cert = c.Certificates.front();
    BIO* cb = BIO_new_mem_buf(cert.CertPEM().data(), static_cast<int>(cert.CertPEM().size()));
    X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx.get(), leaf) == 1;
    X509_free(leaf);
    while (ok) {
      X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) X509_free(extra);
    }
    BIO_free(cb);
    ERR_clear_error();
    BIO* kb = BIO_new_mem_buf(cert.KeyPEM().data(), static_cast<int>(cert.KeyPEM().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    EVP_PKEY_free(key);
    if (!ok) return Fail(SslError("load certificate"));
  }
  return ctx;
}

int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<SslCtxPtr> NewServerContext(const TLSConfig& c) {
  auto ctx = BaseContext(c, true);
  if (!ctx) return ctx;
  SSL_CTX_set_cert_store(ctx->get(), StoreOf(c.ClientCAs.get()));
  if (c.ClientCAs) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    BIO* bio =
        BIO_new_mem_buf(c.ClientCAs->PEM().data(), static_cast<int>(c.ClientCAs->PEM().size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(ctx->get(), names);
  }
  switch (c.ClientAuth) {
    case ClientAuthType::kNoClientCert:
      SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuthType::kRequestClientCert:
      SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuthType::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuthType::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuthType::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return ctx;
}

Result<SslCtxPtr> NewClientContext(const TLSConfig& c) {
  if (c.RootCAsError) return Fail(*c.RootCAsError);
  auto ctx = BaseContext(c, false);
  if (!ctx) return ctx;
  if (c.RootCAs) {
    SSL_CTX_set_cert_store(ctx->get(), StoreOf(c.RootCAs.get()));
  } else if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) {
    return Fail(SslError("load system roots"));
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Status PrepareClientConnection(SSL* ssl, const TLSConfig& c, std::string_view dialHost) {
  std::string name(c.ServerName.empty() ? dialHost : std::string_view(c.ServerName));
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (name.empty()) return Fail("tls: either ServerName or the dialled host must be given");
  unsigned char buf[16];
  bool ip =
      inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Fail(SslError("set ip"));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return Fail(SslError("set host name"));
    }
  }
  return Ok();
}

}  // namespace taskweave::common::tls
