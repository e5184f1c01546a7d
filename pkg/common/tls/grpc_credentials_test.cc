/*
 * Tests the credentials against a real gRPC server on the loopback address and checks the server
 * options on their own. The status code tells the cases apart: UNIMPLEMENTED can only come from a
 * server reached through a completed handshake, while UNAVAILABLE shows that the connection
 * failed.
 */
#include "pkg/common/tls/grpc_credentials.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pkg/common/crypto/files.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::tls {
namespace {

namespace keys = taskweave::test::support::keys;

// Null until the environment that receives its address fills it, so it may be read only from code
// that runs inside a test.
const keys::Fixture* fixture = nullptr;

const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("grpc_tls_test", &fixture));

// Both ends are configured from this, so the server's certificate also serves as the client's.
MutualTLSConfig ModuleConfig() {
  MutualTLSConfig m;
  m.TLSEnable = true;
  m.RootCAFile = fixture->certs.caCert;
  m.ModuleCertFile = fixture->certs.serverCert;
  m.ModuleKeyFile = fixture->certs.serverKeyValue;
  return m;
}

// Calls a method no service has: UNIMPLEMENTED means the TLS session was set up.
grpc::StatusCode Call(int port, const TLSConfig& client) {
  grpc::ChannelArguments args;
  ApplyGrpcChannelArguments(client, args);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           GrpcChannelCredentials(client).value(), args);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // Calls fail fast by default, so a refused handshake gives UNAVAILABLE; the deadline only bounds
  // a call that hangs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer request, response;
  auto call = stub.PrepareUnaryCall(&ctx, "/test.Nothing/Call", request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until Finish is done; status and response are not valid before that. This is the
  // queue's only operation, so the tag needs no check.
  cq.Next(&tag, &ok);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status.error_code();
}

TEST(GrpcCredentialsTest, MutualTLSServer) {
  auto serverCfg = NewTLSConfig(BuildServerTLSConfOpts(ModuleConfig()));
  auto creds = GrpcServerCredentials(serverCfg);
  ASSERT_TRUE(creds) << creds.error().Text();
  int port = 0;
  grpc::CallbackGenericService unimplemented;  // answers every call with UNIMPLEMENTED
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&unimplemented);
  // Port 0 lets the system choose; the chosen number is in port once BuildAndStart returns.
  builder.AddListeningPort("127.0.0.1:0", *creds, &port);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  auto module = NewTLSConfig(BuildClientTLSConfOpts(ModuleConfig()));
  EXPECT_EQ(Call(port, module), grpc::StatusCode::UNIMPLEMENTED);
  auto named = module;
  named.ServerName = "localhost";
  EXPECT_EQ(Call(port, named), grpc::StatusCode::UNIMPLEMENTED);

  auto noCert = module;
  // Here the server refuses, since it requires a client certificate; with the wrong name below it
  // is the client that refuses.
  noCert.Certificates.clear();
  EXPECT_EQ(Call(port, noCert), grpc::StatusCode::UNAVAILABLE);
  auto wrongName = module;
  wrongName.ServerName = "other.example";
  EXPECT_EQ(Call(port, wrongName), grpc::StatusCode::UNAVAILABLE);
  server->Shutdown();
}

TEST(GrpcCredentialsTest, ServerOptions) {
  auto cfg = NewTLSConfig(BuildServerTLSConfOpts(ModuleConfig()));
  auto o = GrpcServerOptions(cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->client_certificate_request,
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  EXPECT_EQ(o->pem_root_certs, cfg.ClientCAs->PEM());
  ASSERT_EQ(o->pem_key_cert_pairs.size(), 1u);

  cfg.ClientCAs = nullptr;  // an unloadable client CA file
  EXPECT_FALSE(GrpcServerOptions(cfg));
  // The same missing CAs are accepted once clients are no longer verified.
  cfg.ClientAuth = ClientAuthType::kNoClientCert;
  EXPECT_TRUE(GrpcServerOptions(cfg));
  EXPECT_FALSE(GrpcServerOptions(NewTLSConfig()));
}

}  // namespace
}  // namespace taskweave::common::tls
