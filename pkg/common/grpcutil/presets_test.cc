// The transport presets against real loopback servers: the registration retry policy is valid
// and retries exactly as fixed, the size limits carry messages beyond gRPC's 4 MiB default, and
// the blocking dial gives up with its own text and reaches a server that starts listening while it
// waits without sitting out the channel's reconnect back-off.
#include "pkg/common/grpcutil/presets.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/validate_service_config.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/grpc/pb/core/core_service_unimplemented.h"
#include "pkg/scheduler/pb/globalscheduler_service_unimplemented.h"

namespace {

namespace gu = taskweave::common::grpcutil;

TEST(Presets, RetryServiceConfigIsAccepted) {
  EXPECT_EQ(
      grpc::experimental::ValidateServiceConfigJSON(std::string(gu::RegisterRetryServiceConfig())),
      "");
  // The form without a leading digit is what gRPC refuses; the preset must never use it.
  std::string shortForm(gu::RegisterRetryServiceConfig());
  for (size_t at; (at = shortForm.find("\"0.9s\"")) != std::string::npos;) {
    shortForm.replace(at, 6, "\".9s\"");
  }
  EXPECT_NE(grpc::experimental::ValidateServiceConfigJSON(shortForm), "");
}

// RegisterLocalScheduler backs off up to 36 s; the domain scheduler's registration and the
// lineage calls up to 5 s; both retry UNAVAILABLE only, five attempts, 0.9 s at first.
TEST(Presets, RetryServiceConfigEntries) {
  const auto config = nlohmann::json::parse(gu::RegisterRetryServiceConfig());
  const auto& entries = config.at("methodConfig");
  ASSERT_EQ(entries.size(), 2u);
  struct Want {
    std::vector<std::string> methods;
    std::string maxBackoff;
  };
  const Want want[] = {{{"RegisterLocalScheduler"}, "36s"},
                       {{"RegisterDomainScheduler", "NotifySchedulerLineage"}, "5s"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = entries[i];
    std::vector<std::string> methods;
    for (const auto& n : e.at("name")) {
      EXPECT_EQ(n.at("service"), "scheduler.GlobalSchedulerService");
      methods.push_back(n.at("method"));
    }
    EXPECT_EQ(methods, want[i].methods);
    EXPECT_TRUE(e.at("waitForReady").get<bool>());
    const auto& p = e.at("retryPolicy");
    EXPECT_EQ(p.at("maxAttempts"), 5);
    EXPECT_EQ(p.at("initialBackoff"), "0.9s");
    EXPECT_EQ(p.at("maxBackoff"), want[i].maxBackoff);
    EXPECT_EQ(p.at("backoffMultiplier"), 1.0);
    EXPECT_EQ(p.at("retryableStatusCodes"), nlohmann::json::array({"UNAVAILABLE"}));
  }
}

// Answers RegisterLocalScheduler with `failures` statuses of code `failCode`, then success.
class FlakyGlobal : public scheduler::UnimplementedGlobalSchedulerServiceServer {
 public:
  FlakyGlobal(int failures, grpc::StatusCode failCode) : failures_(failures), code_(failCode) {}
  grpc::Status RegisterLocalScheduler(grpc::ServerContext*,
                                      const scheduler::RegisterLocalSchedulerRequest*,
                                      scheduler::RegisterLocalSchedulerResponse* rsp) override {
    if (calls_.fetch_add(1) < failures_) {
      return grpc::Status(code_, "not now");
    }
    rsp->set_leaderaddress("127.0.0.1:22771");
    return grpc::Status::OK;
  }
  int Calls() const { return calls_.load(); }

 private:
  const int failures_;
  const grpc::StatusCode code_;
  std::atomic<int> calls_{0};
};

TEST(Presets, RegistrationRetriesOnlyUnavailableUpToFiveAttempts) {
  struct Case {
    int failures;
    grpc::StatusCode code;
    grpc::StatusCode want;
    int calls;
  };
  const Case cases[] = {
      {2, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::OK, 3},
      {10, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE, 5},
      {1, grpc::StatusCode::UNKNOWN, grpc::StatusCode::UNKNOWN, 1},
  };
  for (const auto& c : cases) {
    FlakyGlobal global(c.failures, c.code);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&global);
    auto server = builder.BuildAndStart();

    grpc::ChannelArguments args;
    gu::ApplyRegisterRetry(args);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), args);
    auto stub = scheduler::GlobalSchedulerService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    scheduler::RegisterLocalSchedulerRequest req;
    req.set_hostname("node-1");
    scheduler::RegisterLocalSchedulerResponse rsp;
    grpc::Status st = stub->RegisterLocalScheduler(&ctx, req, &rsp);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    EXPECT_EQ(global.Calls(), c.calls);
    server->Shutdown();
  }
}

// Stores the state it is given and hands it back.
class StateEcho : public core_service::UnimplementedCoreServiceServer {
 public:
  grpc::Status SaveState(grpc::ServerContext*, const core_service::StateSaveRequest* req,
                         core_service::StateSaveResponse* rsp) override {
    state_ = req->state();
    rsp->set_checkpointid("ins");
    return grpc::Status::OK;
  }
  grpc::Status LoadState(grpc::ServerContext*, const core_service::StateLoadRequest*,
                         core_service::StateLoadResponse* rsp) override {
    rsp->set_state(state_);
    return grpc::Status::OK;
  }

 private:
  std::string state_;
};

TEST(Presets, SizeLimitsCarryMessagesBeyondTheDefaultBothWays) {
  StateEcho echo;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  gu::ApplyStreamServerOptions(builder);
  builder.RegisterService(&echo);
  auto server = builder.BuildAndStart();

  grpc::ChannelArguments args;
  gu::ApplyStreamClientArgs(args);
  auto dialled =
      gu::DialBlocking("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                       args, std::chrono::seconds(10));
  ASSERT_TRUE(dialled) << dialled.error().Text();
  auto stub = core_service::CoreService::NewStub(*dialled);

  const std::string big(6 * 1024 * 1024, 's');
  {
    grpc::ClientContext ctx;
    core_service::StateSaveRequest req;
    req.set_state(big);
    core_service::StateSaveResponse rsp;
    grpc::Status st = stub->SaveState(&ctx, req, &rsp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    core_service::StateLoadResponse rsp;
    grpc::Status st = stub->LoadState(&ctx, core_service::StateLoadRequest(), &rsp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.state().size(), big.size());
  }
  server->Shutdown();
}

TEST(Presets, BlockingDialGivesUpWithTheDeadlineText) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  grpc::ChannelArguments args;
  gu::ApplyStreamClientArgs(args);
  auto dialled =
      gu::DialBlocking("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                       args, std::chrono::milliseconds(300));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().Text(), "context deadline exceeded");
}

TEST(Presets, BlockingDialReachesAServerThatListensLate) {
  // The server's port is held by a bound socket that does not listen (connects are refused)
  // until the server binds it too (both with SO_REUSEPORT, as gRPC binds its listeners), 50 ms
  // after the dial began. The time from the server's start to the dial's end must not include
  // the channel's reconnect back-off: 1 s by default, 0.3 s with the stream presets.
  struct Case {
    const char* name;
    bool streamArgs;
  } cases[] = {{"default back-off", false}, {"stream presets", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int hold = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(hold, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(hold, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(hold, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    StateEcho echo;
    std::unique_ptr<grpc::Server> server;
    std::chrono::steady_clock::time_point listening;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      grpc::ServerBuilder builder;
      builder.AddListeningPort(target, grpc::InsecureServerCredentials());
      builder.RegisterService(&echo);
      server = builder.BuildAndStart();
      listening = std::chrono::steady_clock::now();
    });
    grpc::ChannelArguments args;
    if (tc.streamArgs) gu::ApplyStreamClientArgs(args);
    auto dialled =
        gu::DialBlocking(target, grpc::InsecureChannelCredentials(), args, std::chrono::seconds(5));
    const auto reached = std::chrono::steady_clock::now();
    late.join();
    ::close(hold);
    ASSERT_TRUE(server);
    ASSERT_TRUE(dialled) << dialled.error().Text();
    EXPECT_LT(reached - listening, std::chrono::milliseconds(200));
    server->Shutdown();
  }
}

}  // namespace
