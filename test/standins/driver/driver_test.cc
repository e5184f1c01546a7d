// The stand-in driver against a fake bus: it announces itself with DiscoverDriver, and the bus
// can then open the runtime stream to the announced address and deliver a notification.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "pkg/common/grpc/pb/bus/bus_service_unimplemented.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/standins/runtime/process.h"

namespace {

namespace rt = taskweave::test::standins::runtime;

// Keeps the last DiscoverDriver request.
class FakeBus : public bus_service::UnimplementedBusServiceServer {
 public:
  // Runs on a gRPC thread while the test thread may be waiting in Await, hence the lock around the
  // stored request.
  grpc::Status DiscoverDriver(grpc::ServerContext*, const bus_service::DiscoverDriverRequest* req,
                              bus_service::DiscoverDriverResponse*) override {
    std::lock_guard lock(mu_);
    last_ = *req;
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // Returns at once when a request has already arrived, since the condition is tested before
  // waiting. After ten seconds without one the result is empty, so the test fails instead of
  // hanging.
  std::optional<bus_service::DiscoverDriverRequest> Await() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return last_.has_value(); });
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bus_service::DiscoverDriverRequest> last_;
};

TEST(StandinDriver, DiscoversItselfAndServesTheStream) {
  FakeBus bus;
  int busPort = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. busPort holds it only after BuildAndStart, so the
  // driver's arguments are built later.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &busPort);
  builder.RegisterService(&bus);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto driver = rt::StandinProcess::Start(
      TW_DRIVER_BIN,
      {"--bus", "127.0.0.1:" + std::to_string(busPort), "--job-id", "job-7", "--print-notify"});
  ASSERT_TRUE(driver) << driver.error().Text();
  // The driver listens before it announces itself, so the announced address can be dialled as soon
  // as the request is here.
  auto announced = bus.Await();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->driverip(), "127.0.0.1");
  EXPECT_EQ(announced->driverport(), std::to_string(driver->Port()));
  EXPECT_EQ(announced->jobid(), "job-7");
  auto line = driver->ReadLine();
  ASSERT_TRUE(line) << line.error().Text();
  // The driver prints its port first, and Start has already taken that line to fill Port().
  EXPECT_EQ(*line, "discovered");

  {
    auto stub = runtime_rpc::RuntimeRPC::NewStub(grpc::CreateChannel(
        announced->driverip() + ":" + announced->driverport(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    // Bounds the whole stream: if the driver never answers, the blocking reads and writes below
    // fail after 20 seconds.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto stream = stub->MessageStream(&ctx);
    runtime_rpc::StreamingMessage notify;
    notify.set_messageid("stream-core-n");
    notify.mutable_notifyreq()->set_requestid("req-9");
    notify.mutable_notifyreq()->set_message("done");
    ASSERT_TRUE(stream->Write(notify));
    runtime_rpc::StreamingMessage rsp;
    ASSERT_TRUE(stream->Read(&rsp));
    // The answer carries the message id of the request, which is how the sender pairs the two.
    EXPECT_EQ(rsp.messageid(), "stream-core-n");
    EXPECT_EQ(rsp.body_case(), runtime_rpc::StreamingMessage::kNotifyRsp);
    // Closing the write side tells the driver that no more messages follow. The reads then run
    // until the stream ends, because Finish is meant to be called once nothing is left to read.
    stream->WritesDone();
    while (stream->Read(&rsp)) {
    }
    EXPECT_TRUE(stream->Finish().ok());
  }
  line = driver->ReadLine();
  ASSERT_TRUE(line) << line.error().Text();
  // The id and the text come from the notification sent above, which shows that the driver took in
  // its content and did not merely acknowledge it.
  EXPECT_EQ(*line, "notify req-9 0 done");
  server->Shutdown();
}

TEST(StandinDriver, ExitsWithOneWhenTheBusRefuses) {
  bus_service::UnimplementedBusServiceServer bus;  // DiscoverDriver answers status 12
  int busPort = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &busPort);
  builder.RegisterService(&bus);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto driver =
      rt::StandinProcess::Start(TW_DRIVER_BIN, {"--bus", "127.0.0.1:" + std::to_string(busPort)});
  // Start succeeds even though the bus will refuse, because the driver prints its port before it
  // contacts the bus.
  ASSERT_TRUE(driver) << driver.error().Text();
  EXPECT_FALSE(driver->ReadLine());  // output ends without "discovered"
  // Stop gives a raw wait status, so it is decoded with the wait macros. Status 1 shows that the
  // driver ended through its own error path: stopping it by SIGINT or SIGTERM after a successful
  // discovery ends with 0.
  const int status = driver->Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  server->Shutdown();
}

}  // namespace
