// gRPC credentials from a TLSConfig. gRPC keeps its own protocol and cipher policy; these carry
// the trusted roots, the own certificate, the client-certificate policy and the server name.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::tls {

// Roots: RootCAs (empty: gRPC's system roots); own certificate when set.
grpc::SslCredentialsOptions GrpcClientOptions(const TLSConfig& config);
// Fails with RootCAsError when the configured roots could not be loaded.
Result<std::shared_ptr<grpc::ChannelCredentials>> GrpcChannelCredentials(const TLSConfig& config);
// Sets the expected server name when the configuration names one.
void ApplyGrpcChannelArguments(const TLSConfig& config, grpc::ChannelArguments& args);

// Needs a certificate. When client certificates are verified, ClientCAs must hold at least one
// certificate (an empty trust set can only refuse every client).
Result<grpc::SslServerCredentialsOptions> GrpcServerOptions(const TLSConfig& config);
Result<std::shared_ptr<grpc::ServerCredentials>> GrpcServerCredentials(const TLSConfig& config);

}  // namespace taskweave::common::tls
