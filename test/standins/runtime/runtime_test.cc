// The stand-in runtime as a subprocess, driven over the runtime stream the way the bus drives a
// runtime: heartbeats, a call with its answer and its result, the other request kinds, the
// failure and delay knobs, and InitRuntime.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"
#include "specialize.grpc.pb.h"
#include "test/standins/runtime/process.h"

namespace {

namespace rt = taskweave::test::standins::runtime;
namespace gu = taskweave::common::grpcutil;
using runtime_rpc::StreamingMessage;

// The bus's end of one stream to a freshly started stand-in.
class RuntimeStream {
 public:
  explicit RuntimeStream(std::vector<std::string> args) {
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, args);
    if (!proc) {
      ADD_FAILURE() << proc.error().Text();
      return;
    }
    process_ = std::make_unique<rt::StandinProcess>(std::move(*proc));
    grpc::ChannelArguments chArgs;
    gu::ApplyStreamClientArgs(chArgs);
    channel_ =
        grpc::CreateCustomChannel(process_->Address(), grpc::InsecureChannelCredentials(), chArgs);
    stub_ = runtime_rpc::RuntimeRPC::NewStub(channel_);
    // Bounds the whole conversation, so a missing answer fails instead of hanging.
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    stream_ = stub_->MessageStream(&ctx_);
  }

  ~RuntimeStream() {
    if (!stream_) return;
    stream_->WritesDone();
    StreamingMessage rest;
    while (stream_->Read(&rest)) {
    }
    grpc::Status st = stream_->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }

  bool Ready() const { return stream_ != nullptr; }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

  void Send(const StreamingMessage& msg) { ASSERT_TRUE(stream_->Write(msg)); }

  StreamingMessage Next() {
    StreamingMessage msg;
    EXPECT_TRUE(stream_->Read(&msg)) << "stream ended";
    return msg;
  }

 private:
  std::unique_ptr<rt::StandinProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<StreamingMessage, StreamingMessage>> stream_;
};

StreamingMessage CallReq(const std::string& id, const std::string& requestID,
                         const std::vector<std::string>& args) {
  StreamingMessage m;
  m.set_messageid(id);
  runtime_service::CallRequest* c = m.mutable_callreq();
  c->set_function("12345678/hello/$latest");
  c->set_senderid("frontend-127.0.0.1");
  c->set_requestid(requestID);
  c->set_returnobjectid("obj-1");
  for (const auto& a : args) {
    common::Arg* arg = c->add_args();
    arg->set_type(common::Arg::VALUE);
    arg->set_value(a);
  }
  return m;
}

StreamingMessage Heartbeat(const std::string& id) {
  StreamingMessage m;
  m.set_messageid(id);
  m.mutable_heartbeatreq();
  return m;
}

TEST(StandinRuntime, AnswersAHeartbeatAndReportsACallsResult) {
  RuntimeStream rs({"--port", "0"});
  ASSERT_TRUE(rs.Ready());

  rs.Send(Heartbeat("stream-core-hb"));
  StreamingMessage hb = rs.Next();
  EXPECT_EQ(hb.messageid(), "stream-core-hb");
  EXPECT_EQ(hb.body_case(), StreamingMessage::kHeartbeatRsp);

  rs.Send(CallReq("stream-core-call", "req-1", {"", "hello"}));
  StreamingMessage rsp = rs.Next();
  EXPECT_EQ(rsp.messageid(), "stream-core-call");
  ASSERT_EQ(rsp.body_case(), StreamingMessage::kCallRsp);
  EXPECT_EQ(rsp.callrsp().code(), common::ERR_NONE);

  StreamingMessage result = rs.Next();
  ASSERT_EQ(result.body_case(), StreamingMessage::kCallResultReq);
  EXPECT_FALSE(result.messageid().empty());
  EXPECT_EQ(result.callresultreq().code(), common::ERR_NONE);
  EXPECT_EQ(result.callresultreq().message(), "hello");
  EXPECT_EQ(result.callresultreq().instanceid(), "frontend-127.0.0.1");
  EXPECT_EQ(result.callresultreq().requestid(), "req-1");

  StreamingMessage ack;
  ack.set_messageid(result.messageid());
  ack.mutable_callresultack();
  rs.Send(ack);
}

TEST(StandinRuntime, AnswersEveryBusRequestWithItsKindAndMessageID) {
  struct Case {
    const char* id;
    std::function<void(StreamingMessage&)> fill;
    StreamingMessage::BodyCase answer;
  };
  const std::vector<Case> cases = {
      {"n1",
       [](StreamingMessage& m) {
         m.mutable_notifyreq()->set_requestid("r");
         m.mutable_notifyreq()->set_code(common::ERR_USER_FUNCTION_EXCEPTION);
       },
       StreamingMessage::kNotifyRsp},
      {"r1", [](StreamingMessage& m) { m.mutable_recoverreq()->set_state("saved"); },
       StreamingMessage::kRecoverRsp},
      {"c1", [](StreamingMessage& m) { m.mutable_checkpointreq()->set_checkpointid("ins"); },
       StreamingMessage::kCheckpointRsp},
      {"s1", [](StreamingMessage& m) { m.mutable_signalreq()->set_signal(64); },
       StreamingMessage::kSignalRsp},
      {"d1", [](StreamingMessage& m) { m.mutable_shutdownreq()->set_graceperiodsecond(30); },
       StreamingMessage::kShutdownRsp},
      {"h1", [](StreamingMessage& m) { m.mutable_heartbeatreq(); },
       StreamingMessage::kHeartbeatRsp},
  };
  RuntimeStream rs({});
  ASSERT_TRUE(rs.Ready());
  for (const auto& c : cases) {
    StreamingMessage req;
    req.set_messageid(c.id);
    c.fill(req);
    rs.Send(req);
    StreamingMessage rsp = rs.Next();
    EXPECT_EQ(rsp.messageid(), c.id);
    EXPECT_EQ(rsp.body_case(), c.answer) << c.id;
    if (rsp.has_checkpointrsp()) {
      // The checkpoint hands back the state recovered before it.
      EXPECT_EQ(rsp.checkpointrsp().state(), "saved");
    }
  }
}

TEST(StandinRuntime, ARefusedCallGetsNoResult) {
  RuntimeStream rs({"--call-code", "1002", "--call-message=busy"});
  ASSERT_TRUE(rs.Ready());
  rs.Send(CallReq("c", "req-2", {"x"}));
  StreamingMessage rsp = rs.Next();
  ASSERT_EQ(rsp.body_case(), StreamingMessage::kCallRsp);
  EXPECT_EQ(rsp.callrsp().code(), common::ERR_RESOURCE_NOT_ENOUGH);
  EXPECT_EQ(rsp.callrsp().message(), "busy");
  // Nothing else was queued: the next message answers the next request.
  rs.Send(Heartbeat("hb"));
  EXPECT_EQ(rs.Next().body_case(), StreamingMessage::kHeartbeatRsp);
}

TEST(StandinRuntime, ADelayedFailingResultDoesNotHoldUpLaterAnswers) {
  RuntimeStream rs(
      {"--result-code", "2002", "--result-message", "boom", "--result-delay-ms", "300"});
  ASSERT_TRUE(rs.Ready());
  rs.Send(CallReq("c", "req-3", {"x"}));
  EXPECT_EQ(rs.Next().body_case(), StreamingMessage::kCallRsp);
  rs.Send(Heartbeat("hb"));
  StreamingMessage hb = rs.Next();
  EXPECT_EQ(hb.body_case(), StreamingMessage::kHeartbeatRsp);
  StreamingMessage result = rs.Next();
  ASSERT_EQ(result.body_case(), StreamingMessage::kCallResultReq);
  EXPECT_EQ(result.callresultreq().code(), common::ERR_USER_FUNCTION_EXCEPTION);
  EXPECT_EQ(result.callresultreq().message(), "boom");
  EXPECT_EQ(result.callresultreq().requestid(), "req-3");
}

TEST(StandinRuntime, InitRuntimeAnswersTheConfiguredVerdict) {
  struct Case {
    const char* initCode;  // TWRUNTIME_INIT_CODE, nullptr for none
    int code;
    const char* message;
  };
  const Case cases[] = {{nullptr, 0, ""}, {"7", 7, "bad"}};
  for (const auto& c : cases) {
    if (c.initCode) {
      ::setenv("TWRUNTIME_INIT_CODE", c.initCode, 1);
      ::setenv("TWRUNTIME_INIT_MESSAGE", c.message, 1);
    }
    RuntimeStream rs({});
    ::unsetenv("TWRUNTIME_INIT_CODE");
    ::unsetenv("TWRUNTIME_INIT_MESSAGE");
    ASSERT_TRUE(rs.Ready());
    auto stub = specialize::Specialize::NewStub(rs.Channel());
    grpc::ClientContext ctx;
    specialize::InitRequest req;
    req.set_logicinstanceid("ins-1");
    (*req.mutable_envs())["hostIP"] = "127.0.0.1";
    specialize::InitResponse rsp;
    grpc::Status st = stub->InitRuntime(&ctx, req, &rsp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.code(), c.code);
    EXPECT_EQ(rsp.message(), c.message);
  }
}

}  // namespace

namespace {

// A result still waiting for its delay must not keep the stand-in alive once it is told to stop:
// the cancelled stream drops it, so tests that simulate slow functions stop promptly.
TEST(StandinRuntime, StopsPromptlyWhileAResultIsStillDelayed) {
  auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, {"--result-delay-ms", "60000"});
  ASSERT_TRUE(proc) << proc.error().Text();
  auto channel = grpc::CreateChannel(proc->Address(), grpc::InsecureChannelCredentials());
  auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub->MessageStream(&ctx);
  ASSERT_TRUE(stream->Write(CallReq("c", "req-slow", {"x"})));
  StreamingMessage rsp;
  ASSERT_TRUE(stream->Read(&rsp));
  ASSERT_EQ(rsp.body_case(), StreamingMessage::kCallRsp);

  const auto start = std::chrono::steady_clock::now();
  const int status = proc->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, std::chrono::seconds(10));

  ctx.TryCancel();
  while (stream->Read(&rsp)) {
  }
  stream->Finish();
}

}  // namespace
