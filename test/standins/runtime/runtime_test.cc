// The stand-in runtime as a subprocess, driven over the runtime stream the way the bus drives a
// runtime: heartbeats, a call with its answer and its result, the other request kinds, the
// failure and delay knobs, InitRuntime, where it listens and how it starts, its handlers, and
// the faas scheduler handler's creations against a scripted bus.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"
#include "specialize.grpc.pb.h"
#include "test/standins/runtime/process.h"
#include "test/support/ports/ports.h"

namespace {

namespace rt = taskweave::test::standins::runtime;
namespace gu = taskweave::common::grpcutil;
using runtime_rpc::StreamingMessage;

// The bus's end of one stream to a freshly started stand-in.
class RuntimeStream {
 public:
  // A constructor cannot return an error, so a failed start is recorded as a test failure and
  // stream_ stays null. Tests have to check Ready() before Send or Next, which both dereference
  // stream_.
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

  // The assertion returns from Send only; the calling test goes on and fails again at its next
  // read.
  void Send(const StreamingMessage& msg) { ASSERT_TRUE(stream_->Write(msg)); }

  // If the stream has ended, the failure is recorded and an empty message comes back, so the
  // caller's checks on its kind fail too instead of crashing.
  StreamingMessage Next() {
    StreamingMessage msg;
    EXPECT_TRUE(stream_->Read(&msg)) << "stream ended";
    return msg;
  }

 private:
  // Members are destroyed in reverse order, so the process, declared first, goes last: the stream,
  // stub and this object's channel reference are released before the child gets its SIGTERM.
  std::unique_ptr<rt::StandinProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<StreamingMessage, StreamingMessage>> stream_;
};

// Builds a call as the bus would forward it. The request ID and the sender ID matter to the tests,
// because the result has to come back with the first as its request ID and the second as its
// instance ID; id only pairs the call with its callRsp.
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
  // Port 0 leaves the choice to the system, so the address is known only from the line the child
  // prints.
  RuntimeStream rs({"--port", "0"});
  ASSERT_TRUE(rs.Ready());

  rs.Send(Heartbeat("stream-core-hb"));
  StreamingMessage hb = rs.Next();
  EXPECT_EQ(hb.messageid(), "stream-core-hb");
  EXPECT_EQ(hb.body_case(), StreamingMessage::kHeartbeatRsp);

  // The result is the arguments' bytes joined, so the empty first argument adds nothing and
  // "hello" comes back unchanged.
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
  // One request is in flight at a time, so the next message read must be the answer to the one
  // just sent.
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
  // The two flags also cover both ways of giving a value: as the next word and after an equals
  // sign.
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

// The call is accepted at once and its result is due 300 ms later. The heartbeat sent in between
// has to be answered first, so the expected order is callRsp, heartbeatRsp, callResultReq; an
// outbox drained strictly in order of queueing would swap the last two.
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
  // The first row runs without the variables and expects the defaults, code 0 and an empty
  // message; the second expects the variables' values back unchanged.
  const Case cases[] = {{nullptr, 0, ""}, {"7", 7, "bad"}};
  for (const auto& c : cases) {
    if (c.initCode) {
      ::setenv("TWRUNTIME_INIT_CODE", c.initCode, 1);
      ::setenv("TWRUNTIME_INIT_MESSAGE", c.message, 1);
    }
    // RuntimeStream passes no environment of its own, so the child inherits this process's at the
    // fork. The variables can therefore be removed as soon as the constructor returns, and doing
    // so before the assertion keeps a failed start from leaking them into later tests.
    RuntimeStream rs({});
    ::unsetenv("TWRUNTIME_INIT_CODE");
    ::unsetenv("TWRUNTIME_INIT_MESSAGE");
    ASSERT_TRUE(rs.Ready());
    // InitRuntime is a separate service on the same port, so the stub shares the channel of the
    // open stream.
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

  // The callRsp has been read by now, so the call is accepted and its result is pending when the
  // clock starts.
  const auto start = std::chrono::steady_clock::now();
  const int status = proc->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // Stop returns the raw wait status. An exit with code 0 shows that the child handled SIGTERM and
  // ended by itself; a child killed by the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, std::chrono::seconds(10));

  // The server is gone, so the stream is cancelled and drained before Finish, and its status is
  // not checked because an error is expected here.
  ctx.TryCancel();
  while (stream->Read(&rsp)) {
  }
  stream->Finish();
}

}  // namespace

namespace {

// Exec until the port line (printed once the server listens) stays within a generous bound:
// ten times the 15 ms the runtime's start should take (sanitizer builds another ten times), for
// the fastest of five starts, so a busy machine does not fail it.
TEST(StandinRuntime, StartsWithinItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kBound = std::chrono::milliseconds(1500);
#else
  constexpr auto kBound = std::chrono::milliseconds(150);
#endif
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, {});
    // The time is taken before proc goes out of scope, so stopping the child at the end of each
    // round does not count.
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(proc) << proc.error().Text();
    fastest = std::min(fastest, took);
  }
  EXPECT_LE(fastest, kBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count() << " ms";
}

// Where a started stand-in must end up listening, and that it serves there.
TEST(StandinRuntime, StartsWhereToldWithoutPathDrainingItsInputAsAPlainUser) {
  // Port a is where each case must listen. Port b is a decoy given through the setting that has to
  // lose, so a wrong precedence shows up as a wrong port.
  auto p1 = taskweave::test::support::ports::FreePort();
  auto p2 = taskweave::test::support::ports::FreePort();
  ASSERT_TRUE(p1 && p2);
  const std::string a = std::to_string(*p1);
  const std::string b = std::to_string(*p2);
  // What a runtime manager writes to standard input: a document far larger than a pipe holds,
  // so a stand-in that does not drain it never starts.
  std::string tls = "{\"dsAuthEnable\":false,\"rootCertData\":\"" + std::string(1 << 20, 'A') +
                    "\",\"serverAuthEnable\":false}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // the whole environment: no PATH, no HOME
    bool input;
    std::string port;  // expected
  };
  // Together the rows fix the precedence: POSIX_LISTEN_ADDR beats -grpcAddress, which beats
  // --port. An empty POSIX_LISTEN_ADDR counts as not set, so the third row falls through to
  // -grpcAddress. That row also requires the runtime manager's other arguments to be accepted,
  // including a config path that does not exist.
  const std::vector<Case> cases = {
      {"posix listen address wins",
       {"-grpcAddress=127.0.0.1:" + b, "--port", b},
       {"POSIX_LISTEN_ADDR=127.0.0.1:" + a},
       true,
       a},
      {"posix listen address without a host", {}, {"POSIX_LISTEN_ADDR=:" + a}, true, a},
      {"grpc address of a runtime manager's arguments",
       {"-runtimeId=rt-1", "-logLevel=INFO", "-rpcAddress=127.0.0.1:1",
        "-grpcAddress=127.0.0.1:" + a, "-jobId=job", "-runtimeConfigPath=/nonexistent/runtime.json",
        "--port=" + b},
       {"POSIX_LISTEN_ADDR="},
       false,
       a},
      {"port flag", {"--port", a}, {}, true, a},
      {"port from the environment", {}, {"TWRUNTIME_PORT=" + a}, false, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::StartOptions opts;
    // Assigning even an empty list sets the option, so the child gets an empty environment apart
    // from sanitizer settings. Leaving the option unset would make it inherit this process's
    // variables instead.
    opts.env = c.env;
    if (c.input) opts.input = tls;
    // Switching user needs root. Under any other user the child simply runs as that user.
    if (::geteuid() == 0) {  // run it as the unprivileged user a runtime manager would use
      opts.uid = 65534;
      opts.gid = 65534;
    }
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, c.args, opts);
    ASSERT_TRUE(proc) << proc.error().Text();
    // The port the child printed is compared first; the heartbeat below then shows that it really
    // serves there.
    EXPECT_EQ(std::to_string(proc->Port()), c.port);
    {  // the channel is gone before the stop, which then needs no grace period
      auto channel = grpc::CreateChannel(proc->Address(), grpc::InsecureChannelCredentials());
      auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      auto stream = stub->MessageStream(&ctx);
      ASSERT_TRUE(stream->Write(Heartbeat("hb")));
      StreamingMessage rsp;
      ASSERT_TRUE(stream->Read(&rsp));
      EXPECT_EQ(rsp.body_case(), StreamingMessage::kHeartbeatRsp);
      stream->WritesDone();
      while (stream->Read(&rsp)) {
      }
      EXPECT_TRUE(stream->Finish().ok());
    }
    const int status = proc->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Start reports success only after a port line, so a child that rejects its configuration and
// exits makes it fail at the end of output. The rows are an unknown handler by flag and by
// environment, a listen address without a port, and an unknown flag.
TEST(StandinRuntime, AnUnusableStartIsRefused) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--handler=nosuch"}, {}},
      {{}, {"CALL_HANDLER=nosuch"}},
      {{}, {"POSIX_LISTEN_ADDR=127.0.0.1"}},
      {{"-unknownFlag=1"}, {}},
  };
  for (const auto& [args, env] : cases) {
    rt::StartOptions opts;
    opts.env = env;
    opts.timeout = std::chrono::seconds(5);
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, args, opts);
    // Each row fills either the arguments or the environment, so whichever is present names the
    // case.
    EXPECT_FALSE(proc) << (args.empty() ? env[0] : args[0]) << " started";
  }
}

TEST(StandinRuntime, TheHandlerDecidesTheResult) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool create;  // the creation's init call
    int code;
    std::string message;
  };
  // Each row starts a process of its own, since the handler is chosen at start. The rows with
  // create set send the creation's init call, which must succeed with the joined arguments
  // whatever the handler is: "fail" answers 2002 to an ordinary call but 0 and "hello" to this
  // one.
  const std::vector<Case> cases = {
      {{}, {}, false, 0, "hello"},
      {{"--handler=echo"}, {"CALL_HANDLER="}, false, 0, "hello"},
      {{"--handler", "fail"}, {}, false, 2002, "function failed"},
      {{}, {"CALL_HANDLER=fail"}, false, 2002, "function failed"},
      {{"--handler=echo"}, {"CALL_HANDLER=fail"}, false, 0, "hello"},  // the flag wins
      {{"--handler=fail"}, {}, true, 0, "hello"},  // a failing function still gets its instance
      {{"--handler=faasscheduler"}, {}, true, 0, "hello"},
      {{"--handler=json-reply"}, {}, false, 0, R"({"statusCode":200,"body":"hello"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    rt::StartOptions opts;
    opts.env = c.env;
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, c.args, opts);
    ASSERT_TRUE(proc) << proc.error().Text();
    auto channel = grpc::CreateChannel(proc->Address(), grpc::InsecureChannelCredentials());
    auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->MessageStream(&ctx);
    // The empty first argument again leaves "hello" as the joined payload, which json-reply wraps
    // as a JSON string because it is plain text.
    StreamingMessage call = CallReq("c", "req-h", {"", "hello"});
    call.mutable_callreq()->set_iscreate(c.create);
    ASSERT_TRUE(stream->Write(call));
    StreamingMessage rsp;
    ASSERT_TRUE(stream->Read(&rsp));
    ASSERT_EQ(rsp.body_case(), StreamingMessage::kCallRsp);
    ASSERT_TRUE(stream->Read(&rsp));
    ASSERT_EQ(rsp.body_case(), StreamingMessage::kCallResultReq);
    EXPECT_EQ(rsp.callresultreq().code(), c.code);
    EXPECT_EQ(rsp.callresultreq().message(), c.message);
    EXPECT_EQ(rsp.callresultreq().requestid(), "req-h");
    stream->WritesDone();
    while (stream->Read(&rsp)) {
    }
    EXPECT_TRUE(stream->Finish().ok());
  }
}

// The bus's end of streams to a stand-in faas scheduler: it answers the stand-in's createReq as
// scripted (createRsp, then the creation's notice, on this stream or another one) and hands every
// other message to the test.
class FakeBusEnd {
 public:
  // The defaults describe a creation that succeeds: an accepting createRsp for "ins-1", then a
  // notice with code 0 on the same stream. A test changes only the fields that differ.
  struct Script {
    int createCode = 0;
    std::string createMessage;
    std::string instanceID = "ins-1";
    bool notify = true;
    int notifyCode = 0;
    std::string notifyMessage;
    bool notifyOnOtherStream = false;
  };

  // Opens two streams to the same process, each with a reader thread of its own. The second one
  // exists to deliver notices on a stream other than the one that asked for the creation.
  explicit FakeBusEnd(const std::string& address) {
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    stub_ = runtime_rpc::RuntimeRPC::NewStub(channel_);
    for (int i = 0; i < 2; ++i) {
      auto& e = ends_[i];
      e.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      e.stream = stub_->MessageStream(&e.ctx);
      e.reader = std::thread([this, i] { Read(i); });
    }
  }

  // Finish may only run once the reader has seen the end of the stream, so each end is
  // half-closed, its reader joined and then its status taken. The write lock is needed because the
  // reader may still be sending a scripted answer.
  ~FakeBusEnd() {
    for (auto& e : ends_) {
      {
        std::lock_guard lock(e.writeMu);
        e.stream->WritesDone();
      }
      e.reader.join();
      EXPECT_TRUE(e.stream->Finish().ok());
    }
  }

  // Takes effect for the messages read after it, since Read copies the script for every message.
  // Set it before sending the acquire it is meant for.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  // A gRPC stream allows one write at a time, and both the test's thread and the reader threads
  // send through here; the lock of each end keeps their writes apart.
  void Send(const StreamingMessage& m, int end = 0) {
    std::lock_guard lock(ends_[end].writeMu);
    EXPECT_TRUE(ends_[end].stream->Write(m));
  }

  // The next message other than createReq and notifyRsp that the stand-in sent on stream 0.
  std::optional<StreamingMessage> Next(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // Gives up after the time-out with no value, so a missing answer fails the test instead of
    // hanging it.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
    StreamingMessage m = std::move(inbox_.front());
    inbox_.erase(inbox_.begin());
    return m;
  }

  std::vector<core_service::CreateRequest> Creates() const {
    std::lock_guard lock(mu_);
    return creates_;
  }

  // Messages that arrived, of each kind, in order (createReq, callRsp, ...).
  std::vector<StreamingMessage::BodyCase> Order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  struct End {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<StreamingMessage, StreamingMessage>> stream;
    std::mutex writeMu;
    std::thread reader;
  };

  // Runs on the reader thread of one end until the stream closes. It plays the bus for creations
  // and passes the rest on to Next.
  void Read(int end) {
    StreamingMessage m;
    while (ends_[end].stream->Read(&m)) {
      Script s;
      {
        // The message is recorded before it is answered. An acquire that needs a creation gets its
        // result only after that answer, so by the time the test sees the result, Creates() and
        // Order() already include the createReq. The lock is released before Send, so a slow write
        // does not hold up the test's thread.
        std::lock_guard lock(mu_);
        order_.push_back(m.body_case());
        if (m.has_createreq()) creates_.push_back(m.createreq());
        s = script_;
      }
      if (m.has_createreq()) {
        StreamingMessage rsp;
        rsp.set_messageid(m.messageid());
        rsp.mutable_creatersp()->set_code(static_cast<common::ErrorCode>(s.createCode));
        rsp.mutable_creatersp()->set_message(s.createMessage);
        rsp.mutable_creatersp()->set_instanceid(s.instanceID);
        Send(rsp, end);
        // A refused creation gets no notice, whatever notify says: the refusal in createRsp is the
        // final word.
        if (s.notify && s.createCode == 0) {
          StreamingMessage n;
          n.set_messageid("notice-" + m.createreq().requestid());
          n.mutable_notifyreq()->set_requestid(m.createreq().requestid());
          n.mutable_notifyreq()->set_code(static_cast<common::ErrorCode>(s.notifyCode));
          n.mutable_notifyreq()->set_message(s.notifyMessage);
          // With two ends, 1 - end is the other one: a createReq read on stream 0 is notified on
          // stream 1, and the other way round.
          Send(n, s.notifyOnOtherStream ? 1 - end : end);
        }
        continue;
      }
      // A notifyRsp only confirms the notice sent above, and nothing from stream 1 is handed to
      // tests. Both are still listed in order_.
      if (m.has_notifyrsp() || end != 0) continue;
      std::lock_guard lock(mu_);
      inbox_.push_back(m);
      cv_.notify_all();
    }
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub_;
  // A plain array, because an End holds a mutex and a client context and so cannot be moved as a
  // growing vector would need.
  End ends_[2];
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<StreamingMessage> inbox_;
  std::vector<core_service::CreateRequest> creates_;
  std::vector<StreamingMessage::BodyCase> order_;
};

// The lease request is the first argument and the caller's metrics the second. An acquire in these
// tests leaves the metrics empty. The request ID is derived from id ("a1" gives "req-a1"), which
// lets Lease check the result against it.
StreamingMessage LeaseCall(const std::string& id, const std::string& request,
                           const std::string& metrics = "") {
  StreamingMessage m = CallReq(id, "req-" + id, {request, metrics});
  m.mutable_callreq()->set_function("0/0-system-faasscheduler/$latest");
  m.mutable_callreq()->set_senderid("frontend-127.0.0.1");
  return m;
}

// Sends one lease request and returns its result's message, checking that callRsp came first.
std::string Lease(FakeBusEnd& bus, const std::string& id, const std::string& request,
                  const std::string& metrics = "") {
  // Expects the callRsp and the result to be the next two messages of stream 0, so nothing else
  // may be outstanding there. On a missing message it records a failure and returns an empty
  // string, which matches no expected reply.
  bus.Send(LeaseCall(id, request, metrics));
  auto rsp = bus.Next();
  if (!rsp || rsp->body_case() != StreamingMessage::kCallRsp || rsp->messageid() != id) {
    ADD_FAILURE() << "no callRsp for " << id;
    return {};
  }
  EXPECT_EQ(rsp->callrsp().code(), common::ERR_NONE);
  auto result = bus.Next();
  if (!result || result->body_case() != StreamingMessage::kCallResultReq) {
    ADD_FAILURE() << "no result for " << id;
    return {};
  }
  // The call itself succeeds even when the lease is refused; the refusal is the errorCode inside
  // the returned message.
  EXPECT_EQ(result->callresultreq().code(), common::ERR_NONE);
  EXPECT_EQ(result->callresultreq().requestid(), "req-" + id);
  EXPECT_EQ(result->callresultreq().instanceid(), "frontend-127.0.0.1");
  StreamingMessage ack;
  ack.set_messageid(result->messageid());
  ack.mutable_callresultack();
  bus.Send(ack);
  return result->callresultreq().message();
}

// Checks the 8-4-4-4-12 shape: 36 characters with dashes at offsets 8, 13, 18 and 23 and hex
// digits elsewhere. The cast is needed because isxdigit is undefined for negative values.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Walks one function through the life of its leases: create, retain, release, reuse, and a second
// instance once the first is full. The steps build on each other, since thread numbers and free
// places carry over from one request to the next.
TEST(StandinRuntime, AFaasSchedulerCreatesTheInstanceItLeases) {
  auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN,
                                        {"--handler=faasscheduler", "--create-wait-ms=500"});
  ASSERT_TRUE(proc) << proc.error().Text();
  FakeBusEnd bus(proc->Address());

  // An acquire: the stand-in creates an instance of the function key, then leases it.
  EXPECT_EQ(Lease(bus, "a1", "acquire#12345678/hello/$latest"),
            "{\"instanceID\":\"ins-1\",\"threadID\":\"thread-1\",\"leaseSpan\":60000,"
            "\"errorCode\":6030}");
  auto creates = bus.Creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].function(), "12345678/hello/$latest");
  EXPECT_TRUE(IsUUID(creates[0].requestid())) << creates[0].requestid();
  ASSERT_TRUE(creates[0].traceid().starts_with("job-x-trace-")) << creates[0].traceid();
  // The prefix "job-x-trace-" is 12 characters long, so the rest from offset 12 must be a UUID.
  EXPECT_TRUE(IsUUID(creates[0].traceid().substr(12))) << creates[0].traceid();
  // The call was accepted before the creation began.
  auto order = bus.Order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], StreamingMessage::kCallRsp);
  EXPECT_EQ(order[1], StreamingMessage::kCreateReq);

  // A retain or release that succeeds has no lease to hand out, so its reply has empty IDs and a
  // span of 0 and only the code 6030 tells the outcome.
  EXPECT_EQ(Lease(bus, "r1", "retain#thread-1", "{\"procReqNum\":1,\"avgProcTime\":3}"),
            "{\"instanceID\":\"\",\"threadID\":\"\",\"leaseSpan\":0,\"errorCode\":6030}");
  EXPECT_EQ(Lease(bus, "d1", "release#thread-1", "{\"procReqNum\":0,\"avgProcTime\":-1}"),
            "{\"instanceID\":\"\",\"threadID\":\"\",\"leaseSpan\":0,\"errorCode\":6030}");
  // thread-1 was released in the step before, so retaining it is refused with 6031.
  EXPECT_THAT(Lease(bus, "r2", "retain#thread-1"), ::testing::HasSubstr("\"errorCode\":6031"));

  // The released lease left room on the instance: the next acquire leases it again.
  EXPECT_EQ(Lease(bus, "a2", "acquire#12345678/hello/$latest"),
            "{\"instanceID\":\"ins-1\",\"threadID\":\"thread-2\",\"leaseSpan\":60000,"
            "\"errorCode\":6030}");
  // Still one creation: the lease was new (thread-2) but the instance was the old one. Thread
  // numbers count leases and not instances, so the next lease is thread-3 although it is the first
  // on ins-2.
  EXPECT_EQ(bus.Creates().size(), 1u);

  // A notice that comes on another stream to the runtime still ends the creation's wait (the
  // instance is full, so this acquire creates one).
  FakeBusEnd::Script other;
  // The lease thread-2 is still held here and is what fills ins-1; releasing it first would let
  // the next acquire reuse that instance without a createReq.
  other.instanceID = "ins-2";
  other.notifyOnOtherStream = true;
  bus.SetScript(other);
  EXPECT_EQ(Lease(bus, "a3", "acquire#12345678/hello/$latest"),
            "{\"instanceID\":\"ins-2\",\"threadID\":\"thread-3\",\"leaseSpan\":60000,"
            "\"errorCode\":6030}");
}

TEST(StandinRuntime, AFaasSchedulerAnswers6031WhenTheCreationFails) {
  auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN,
                                        {"--handler=faasscheduler", "--create-wait-ms=500"});
  ASSERT_TRUE(proc) << proc.error().Text();
  FakeBusEnd bus(proc->Address());
  struct Case {
    const char* name;
    FakeBusEnd::Script script;
    const char* reason;
  };
  // The scripts fail at different stages: createRsp itself refuses, the notice reports a failure,
  // or the creation is accepted and no notice follows. In the last one only the 500 ms of
  // --create-wait-ms ends the wait.
  FakeBusEnd::Script refused;
  refused.createCode = 1003;
  refused.createMessage = "Not found Src instanceID";
  FakeBusEnd::Script failed;
  failed.notifyCode = 3003;
  failed.notifyMessage = "deploy failed";
  FakeBusEnd::Script silent;
  silent.notify = false;
  const std::vector<Case> cases = {
      {"refused", refused,
       "failed to create an instance of 0/fn/$latest: code 1003 message Not found Src instanceID"},
      {"failed", failed,
       "failed to create an instance of 0/fn/$latest: code 3003 message deploy failed"},
      {"never notified", silent, "instance ins-1 of 0/fn/$latest was not notified within 500 ms"},
  };
  int n = 0;
  // All cases acquire the same function in one process, so an unsuccessful creation must leave no
  // instance to lease; otherwise the next case would get a lease instead of its error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.SetScript(c.script);
    const auto start = std::chrono::steady_clock::now();
    // The counter gives the calls distinct IDs (f1, f2, f3), so a reply to an earlier case cannot
    // pass for the current one.
    const std::string reply = Lease(bus, "f" + std::to_string(++n), "acquire#0/fn/$latest");
    EXPECT_EQ(reply, std::string("{\"instanceID\":\"\",\"threadID\":\"\",\"leaseSpan\":0,"
                                 "\"errorCode\":6031,\"errorMessage\":\"") +
                         c.reason + "\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // While an acquire waits for its notice, the stream is still read and answered.
  bus.SetScript(silent);
  // Sent by hand and not through Lease, which would take the heartbeat's answer for the missing
  // result. The silent script keeps the acquire waiting for up to 500 ms, and the heartbeat has to
  // be answered within that gap, before the result.
  bus.Send(LeaseCall("w", "acquire#0/fn/$latest"));
  auto rsp = bus.Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->body_case(), StreamingMessage::kCallRsp);
  bus.Send(Heartbeat("hb-during-acquire"));
  auto hb = bus.Next();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->messageid(), "hb-during-acquire");
  EXPECT_EQ(hb->body_case(), StreamingMessage::kHeartbeatRsp);
  auto result = bus.Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body_case(), StreamingMessage::kCallResultReq);
}

namespace exec_handler {

// One call on a fresh stream of the runtime: its result's code and message.
std::pair<int, std::string> CallOnce(rt::StandinProcess& proc, const std::string& body,
                                     const std::string& traceID) {
  // Every call opens its own channel and stream, so the cases share only the runtime process.
  auto channel = grpc::CreateChannel(proc.Address(), grpc::InsecureChannelCredentials());
  auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto stream = stub->MessageStream(&ctx);
  StreamingMessage call = CallReq("c", "req-x", {"", body});
  call.mutable_callreq()->set_traceid(traceID);
  EXPECT_TRUE(stream->Write(call));
  StreamingMessage rsp;
  EXPECT_TRUE(stream->Read(&rsp) && rsp.body_case() == StreamingMessage::kCallRsp);
  // Code -1 stands for no result at all; no case expects it, so a lost result fails the comparison
  // in the test.
  std::pair<int, std::string> out{-1, ""};
  if (stream->Read(&rsp) && rsp.body_case() == StreamingMessage::kCallResultReq) {
    out = {rsp.callresultreq().code(), rsp.callresultreq().message()};
  }
  stream->WritesDone();
  while (stream->Read(&rsp)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  return out;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  // A file that cannot be opened reads as empty. The process check below relies on this: no /proc
  // entry means the process is gone. Reading in blocks until nothing comes also suits /proc files,
  // whose reported size is 0.
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The user's program of the cases: the first line of its input names what it does.
constexpr char kProgram[] = R"(#!/bin/sh
read -r what
case "$what" in
upper) tr a-z A-Z ;;
env) printf '%s %s' "$TRACE_ID" "$FN_GREETING" ;;
fail) for i in 1 2 3 4 5 6 7; do echo "line $i" >&2; done; exit 3 ;;
hang) sleep 30 & echo $! > "$PID_FILE"; wait ;;
noread) exit 0 ;;
esac
)";

class ExecHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/twexec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (std::FILE* f = std::fopen((dir_ + "/handler").c_str(), "w")) {
      std::fputs(kProgram, f);
      std::fclose(f);
    }
    ASSERT_EQ(::chmod((dir_ + "/handler").c_str(), 0755), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The runtime with the exec handler, its standard error in dir_/stderr.
  taskweave::Result<rt::StandinProcess> Start(const std::vector<std::string>& flags,
                                              std::vector<std::string> env) {
    // StandinProcess leaves standard error inherited, so a shell redirects it to a file. After
    // "-c" and the script, the next word becomes $0 (the runtime) and the rest become $@. The exec
    // replaces the shell, so the pid stays the same and the SIGTERM of Stop reaches the runtime
    // directly.
    std::vector<std::string> args = {"-c",
                                     "exec \"$0\" \"$@\" 2>>" + dir_ + "/stderr",
                                     TW_RUNTIME_BIN,
                                     "--port",
                                     "0",
                                     "--handler=exec"};
    // Extra flags have to come before "--", because the words after it are taken as the program
    // and its arguments.
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--");
    args.push_back(dir_ + "/handler");
    // The "hang" branch of the program writes its background child's pid there.
    env.push_back("PID_FILE=" + dir_ + "/pid");
    rt::StartOptions opts;
    opts.env = env;
    return rt::StandinProcess::Start("/bin/sh", args, opts);
  }

  std::string dir_;
};

TEST_F(ExecHandler, RunsTheProgramPerCallWithinTheTimeOut) {
  auto proc = Start({"--exec-timeout-ms=500"}, {"FN_GREETING=hi there"});
  ASSERT_TRUE(proc) << proc.error().Text();
  // 1 MiB is more than a pipe holds by default, so the runtime is still writing when the "noread"
  // program exits. That must count as a normal answer with empty output.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"standard output is the result", "upper\nhello, exec", 0, "HELLO, EXEC"},
      {"the trace id and the function's variables", "env\n", 0, "trace-env hi there"},
      {"a non-zero exit with the last lines of standard error", "fail\n", 2002,
       "exit status 3: line 3\nline 4\nline 5\nline 6\nline 7"},
      {"input the program does not read", "noread\n" + big, 0, ""},
      {"past the time-out", "hang\n", 2002,
       "the function ran past its time-out of 500ms and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace ID is built from the first line of the body ("upper\n..." gives "trace-upper"), so
    // the log lines checked at the end can be tied to their cases.
    const std::string trace = std::string("trace-") + (c.body.substr(0, c.body.find('\n')));
    auto [code, message] = CallOnce(*proc, c.body, trace);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  // The time-out killed the program's whole group, its background child too.
  const std::string pid = ReadAll(dir_ + "/pid");
  ASSERT_FALSE(pid.empty());
  // The pid file ends with a line feed, which is cut off before the number goes into the path.
  const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  // The kill takes effect asynchronously, so the state is polled for up to 100 times 20 ms, about
  // 2 s. In the stat file the state follows the name in parentheses, so ") Z" is a zombie: dead,
  // but not yet reaped by its parent.
  for (int i = 0; i < 100; ++i) {
    const std::string s = ReadAll(stat);
    if (s.empty() || s.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string left = ReadAll(stat);
  EXPECT_TRUE(left.empty() || left.find(") Z") != std::string::npos) << left;
  // A raw status of 0 means a plain exit with code 0. The runtime is stopped before its standard
  // error is read, so its log is complete by then.
  EXPECT_EQ(proc->Stop(), 0);
  // The program's standard error and a line per call reach the runtime's, with the trace id.
  const std::string err = ReadAll(dir_ + "/stderr");
  EXPECT_NE(err.find("trace trace-fail: line 7\n"), std::string::npos) << err;
  EXPECT_NE(err.find("trace trace-upper: " + dir_ + "/handler answered code 0 in "),
            std::string::npos)
      << err;
}

TEST_F(ExecHandler, TakesTheFunctionsTimeOutAndNeedsAProgram) {
  // The two limits disagree: the flag says 30 s and the environment 1 s. The message with 1000ms
  // proves that the function's own variable wins.
  auto proc = Start({"--exec-timeout-ms=30000"}, {"FAAS_FUNCTION_TIMEOUT=1"});
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_EQ(CallOnce(*proc, "hang\n", "t"),
            std::make_pair(2002, std::string("the function ran past its time-out of 1000ms and "
                                             "was killed")));
  EXPECT_EQ(proc->Stop(), 0);
  // fopen creates the file without execute permission, which is all this case needs.
  if (std::FILE* f = std::fopen((dir_ + "/not-executable").c_str(), "w")) std::fclose(f);
  // The rows are no program, a missing one, one without execute permission, and a program given to
  // a handler that takes none. They start the binary directly, since the fixture's Start would add
  // the exec handler and a valid program itself.
  const std::vector<std::vector<std::string>> refused = {
      {"--handler=exec"},
      {"--handler=exec", "--", dir_ + "/no-such-program"},
      {"--handler=exec", "--", dir_ + "/not-executable"},
      {"--handler=echo", "--", dir_ + "/handler"},
  };
  for (const auto& args : refused) {
    rt::StartOptions opts;
    opts.env = std::vector<std::string>{};
    opts.timeout = std::chrono::seconds(5);
    EXPECT_FALSE(rt::StandinProcess::Start(TW_RUNTIME_BIN, args, opts))
        << ::testing::PrintToString(args);
  }
}

}  // namespace exec_handler

}  // namespace
