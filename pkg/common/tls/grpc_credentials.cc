/*
 * Maps a TLSConfig onto gRPC's client and server credentials. Each side has an options function
 * that copies the PEM texts and the policy, and a credentials function that calls it, builds the
 * gRPC object and wipes the private key from its local options. Only the first certificate of the
 * configuration is used. The expected server name travels separately, as a channel argument.
 */
#include "pkg/common/tls/grpc_credentials.h"

#include <grpc/grpc_security_constants.h>

#include "pkg/common/utils/secret.h"

namespace taskweave::common::tls {

namespace utils = taskweave::common::utils;

grpc::SslCredentialsOptions GrpcClientOptions(const TLSConfig& c) {
  grpc::SslCredentialsOptions o;
  if (c.RootCAs) o.pem_root_certs = c.RootCAs->PEM();
  if (!c.Certificates.empty() && !c.Certificates.front().Empty()) {
    o.pem_cert_chain = c.Certificates.front().CertPEM();
    o.pem_private_key = c.Certificates.front().KeyPEM();
  }
  return o;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> GrpcChannelCredentials(const TLSConfig& c) {
  // Without this stop, missing roots would make gRPC fall back to its default ones and trust other
  // CAs than those configured.
  if (c.RootCAsError) return Fail(*c.RootCAsError);
  auto o = GrpcClientOptions(c);
  auto creds = grpc::SslCredentials(o);
  // The wipe has to follow SslCredentials, which reads the key from these options.
  utils::Cleanse(o.pem_private_key);
  return creds;
}

void ApplyGrpcChannelArguments(const TLSConfig& c, grpc::ChannelArguments& args) {
  // With no override gRPC checks the certificate against the host in the channel's target.
  if (!c.ServerName.empty()) args.SetSslTargetNameOverride(c.ServerName);
}

Result<grpc::SslServerCredentialsOptions> GrpcServerOptions(const TLSConfig& c) {
  if (c.Certificates.empty() || c.Certificates.front().Empty()) {
    return Fail("tls: no server certificate");
  }
  grpc_ssl_client_certificate_request_type request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  // Set for the two modes that check the client's chain. They need ClientCAs, whereas
  // kRequireAnyClientCert demands a certificate but passes without any CA.
  bool verify = false;
  switch (c.ClientAuth) {
    case ClientAuthType::kNoClientCert:
      break;
    case ClientAuthType::kRequestClientCert:
      request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
      break;
    case ClientAuthType::kRequireAnyClientCert:
      request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
      break;
    case ClientAuthType::kVerifyClientCertIfGiven:
      request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
      verify = true;
      break;
    case ClientAuthType::kRequireAndVerifyClientCert:
      request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      verify = true;
      break;
  }
  if (verify && (!c.ClientCAs || c.ClientCAs->Size() == 0)) {
    return Fail("tls: no client CA certificates to verify clients with");
  }
  grpc::SslServerCredentialsOptions o(request);
  if (c.ClientCAs) o.pem_root_certs = c.ClientCAs->PEM();
  o.pem_key_cert_pairs.push_back(
      {c.Certificates.front().KeyPEM(), c.Certificates.front().CertPEM()});
  return o;
}

Result<std::shared_ptr<grpc::ServerCredentials>> GrpcServerCredentials(const TLSConfig& c) {
  auto o = GrpcServerOptions(c);
  // A missing certificate or CA set ends here, before any key has been copied.
  if (!o) return Fail(o.error());
  auto creds = grpc::SslServerCredentials(*o);
  for (auto& pair : o->pem_key_cert_pairs) {
    utils::Cleanse(pair.private_key);
  }
  return creds;
}

}  // namespace taskweave::common::tls
