#include "pkg/frontend-invoke/grpc/stream.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "runtime_service.grpc.pb.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::frontend_invoke::grpc {
namespace {

using test::support::fakebus::Answer;
using test::support::fakebus::FakeBus;
using namespace std::chrono_literals;

StreamingMessage Invoke(const std::string& requestID) {
  StreamingMessage m;
  m.set_messageid(NewMessageID());
  m.mutable_invokereq()->set_requestid(requestID);
  m.mutable_invokereq()->set_function("f");
  return m;
}

// An answer with some members changed.
Answer With(const std::function<void(Answer&)>& change) {
  Answer a;
  change(a);
  return a;
}

using taskweave::test::support::Eventually;

// A frontend gRPC listener over its own FrontendServer, a fake bus, and the discovery that
// makes the bus open its stream.
class StreamFixture : public ::testing::Test {
 protected:
  void StartAll(
      test::support::fakebus::Options busOptions = {},
      std::chrono::milliseconds notifyTimeout = 10s,
      std::chrono::milliseconds notifyAfterStreamEnd = StreamOptions{}.notifyAfterStreamEnd) {
    StreamOptions options;
    options.notifyTimeout = notifyTimeout;
    options.notifyAfterStreamEnd = notifyAfterStreamEnd;
    fs_ = std::make_unique<FrontendServer>(options);
    services_ = NewServices(*fs_);
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    for (auto& s : services_) b.RegisterService(s.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    auto bus = FakeBus::Start(std::move(busOptions));
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::move(*bus);
    notifybus::Settings s;
    s.nodeID = "node-1";
    s.frontendIP = "127.0.0.1";
    s.frontendPort = std::to_string(port_);
    s.backoffInitial = 10ms;
    notifier_ = std::make_unique<notifybus::Notifier>(s);
    fs_->RegisterReconnectionFunc([this] {
      ++reconnections_;
      notifier_->ReconnectionFrontend();
    });
    notifier_->DiscoverFrontend("node-1", bus_->Address());
    ASSERT_TRUE(bus_->WaitStreams(1));
    ASSERT_TRUE(Eventually([&] { return fs_->Current() != nullptr; }));
  }
  void TearDown() override {
    if (notifier_) notifier_->Stop();
    bus_.reset();
    if (fs_) (void)fs_->Close();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  std::unique_ptr<FrontendServer> fs_;
  std::vector<std::unique_ptr<::grpc::Service>> services_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<FakeBus> bus_;
  std::unique_ptr<notifybus::Notifier> notifier_;
  std::atomic<int> reconnections_{0};
};

TEST(StreamNoBus, FailsAtOnce) {
  FrontendServer fs;
  StreamingMessage rsp;
  NotifyRequest notify;
  Status st =
      fs.SendAndWaitNotify(Invoke("r"), "r", InvokeResponseCheck, &rsp, &notify, kNoWaitLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no bus connected yet");
  EXPECT_EQ(fs.SendAndWait(Invoke("r")).error().Text(), "no bus connected yet");
  EXPECT_EQ(fs.Send(Invoke("r")).error().Text(), "no bus connected yet");
}

TEST(MessageID, Form) {
  std::string id = NewMessageID();
  ASSERT_EQ(id.size(), 9u + 36u);
  EXPECT_EQ(id.substr(0, 9), "frontend-");
  EXPECT_EQ(id[9 + 8], '-');
  EXPECT_NE(id, NewMessageID());
}

TEST_F(StreamFixture, InvocationOutcomes) {
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // prefix; empty: success
    std::string notifyMessage;
  };
  const std::vector<Case> cases = {
      {"accepted", Answer{}, "", "ok"},
      {"early notify", With([](Answer& a) {
         a.notifyFirst = true;
         a.notifyMessage = "early";
       }),
       "", "early"},
      {"refused 1005", With([](Answer& a) {
         a.acceptCode = 1005;
         a.acceptMessage = "no instance";
         a.notify = false;
       }),
       " returned with error: 1005 no instance", ""},
      {"wrong answer kind", With([](Answer& a) {
         a.notify = false;
         a.answerWithKill = true;
       }),
       "unexpected response message type ", ""},
  };
  std::mutex mu;
  std::map<std::string, Answer> script;
  test::support::fakebus::Options o;
  o.script = [&](const StreamingMessage& req) {
    std::lock_guard lock(mu);
    return script[req.invokereq().requestid()];
  };
  StartAll(std::move(o));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string rid = "req-" + tc.name;
    {
      std::lock_guard lock(mu);
      script[rid] = tc.answer;
    }
    StreamingMessage msg = Invoke(rid);
    const std::string mid = msg.messageid();
    StreamingMessage rsp;
    NotifyRequest notify;
    Status st = fs_->SendAndWaitNotify(msg, rid, InvokeResponseCheck, &rsp, &notify, kNoWaitLimit);
    EXPECT_EQ(rsp.messageid(), mid);
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(notify.requestid(), rid);
      EXPECT_EQ(notify.message(), tc.notifyMessage);
      // The notification is acknowledged with the id that carried it.
      EXPECT_TRUE(bus_->WaitReceived("bus-notify-" + mid, StreamingMessage::kNotifyRsp));
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(tc.error), std::string::npos) << st.error().Text();
      if (tc.answer.acceptCode == 1005) {
        EXPECT_EQ(st.error().Text(), "msg " + mid + " returned with error: 1005 no instance");
      }
    }
    EXPECT_EQ(fs_->Futures()->Size(), 0u);
  }
  // A notification without a waiter is logged and not acknowledged.
  test::support::logging::LogCapture logs;
  StreamingMessage stray;
  stray.set_messageid("stray");
  stray.mutable_notifyreq()->set_requestid("req-refused 1005");
  ASSERT_TRUE(bus_->SendRaw(stray));
  EXPECT_TRUE(Eventually([&] { return logs.Count("no future found") == 1; })) << logs.Text();
  EXPECT_TRUE(bus_->Heartbeat("x"));  // answered in order after the stray one
  EXPECT_FALSE(bus_->WaitReceived("stray", StreamingMessage::kNotifyRsp, 100ms));
}

TEST_F(StreamFixture, HeartbeatAnsweredWithSameID) {
  StartAll();
  EXPECT_TRUE(bus_->Heartbeat("x"));
  EXPECT_TRUE(bus_->Heartbeat("y"));
}

TEST_F(StreamFixture, ReplacementKeepsNotificationWaiters) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage& req) {
    Answer a;
    a.notify = req.invokereq().requestid() != "held";
    return a;
  };
  StartAll(std::move(o));
  auto first = fs_->Current();
  StreamingMessage held = Invoke("held");
  auto pending = std::async(std::launch::async, [&] {
    StreamingMessage rsp;
    NotifyRequest notify;
    Status st =
        fs_->SendAndWaitNotify(held, "held", InvokeResponseCheck, &rsp, &notify, kNoWaitLimit);
    return st ? notify.message() : st.error().Text();
  });
  ASSERT_TRUE(Eventually([&] { return bus_->ReceivedCount(StreamingMessage::kInvokeReq) == 1; }));
  std::this_thread::sleep_for(200ms);  // the acceptance reaches the waiter, which then waits for
                                       // the notification
  ASSERT_TRUE(bus_->OpenStream());
  ASSERT_TRUE(Eventually([&] { return fs_->Current() != first; }));
  EXPECT_TRUE(first->Stopped());
  // New sends go on the second stream.
  StreamingMessage rsp;
  NotifyRequest notify;
  ASSERT_TRUE(fs_->SendAndWaitNotify(Invoke("after"), "after", InvokeResponseCheck, &rsp, &notify,
                                     kNoWaitLimit));
  // The notification of the request sent on the first stream arrives on the second.
  StreamingMessage late;
  late.set_messageid("late");
  late.mutable_notifyreq()->set_requestid("held");
  late.mutable_notifyreq()->set_message("from the second stream");
  ASSERT_TRUE(bus_->SendRaw(late));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "from the second stream");
  // A replaced stream asks for no reconnection.
  EXPECT_EQ(reconnections_.load(), 0);
}

TEST_F(StreamFixture, EndOfStreamFailsWaitsAndReconnectsOnce) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage&) { return With([](Answer& a) { a.accept = false; }); };
  StartAll(std::move(o));
  auto pending = std::async(std::launch::async, [&] {
    StreamingMessage rsp;
    NotifyRequest notify;
    return fs_->SendAndWaitNotify(Invoke("never"), "never", InvokeResponseCheck, &rsp, &notify,
                                  kNoWaitLimit);
  });
  ASSERT_TRUE(Eventually([&] { return bus_->ReceivedCount(StreamingMessage::kInvokeReq) == 1; }));
  bus_->CloseCurrent();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Status st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "response channel was closed");
  // The reconnection asked the bus again, which opened a second stream.
  ASSERT_TRUE(bus_->WaitStreams(2));
  EXPECT_TRUE(Eventually([&] { return reconnections_.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reconnections_.load(), 1);
}

// A call's completion may use the server whose Close or replacement ends its stream (the road
// sends the call again): the closed stream's calls end outside the server's lock.
TEST_F(StreamFixture, ACompletionMayUseTheServerThatEndsItsStream) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage&) { return With([](Answer& a) { a.accept = false; }); };
  StartAll(std::move(o));
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"replaced", [&] { ASSERT_TRUE(bus_->OpenStream()); }},
      {"closed", [&] { (void)fs_->Close(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int invokes = bus_->ReceivedCount(StreamingMessage::kInvokeReq);
    std::promise<std::string> ended;
    fs_->SendAsync(Invoke("held"), "held", InvokeResponseCheck, kNoWaitLimit,
                   [&](Status st, StreamingMessage*, NotifyRequest*) {
                     (void)fs_->Current();
                     ended.set_value(st ? "ok" : st.error().Text());
                   });
    ASSERT_TRUE(Eventually(
        [&] { return bus_->ReceivedCount(StreamingMessage::kInvokeReq) == invokes + 1; }));
    auto ending = std::async(std::launch::async, tc.end);
    auto text = ended.get_future();
    ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text.get(), kResponseChannelClosed);
    ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
  }
}

TEST_F(StreamFixture, NotificationWaitEndsAfterLimit) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage&) { return With([](Answer& a) { a.notify = false; }); };
  StartAll(std::move(o), 100ms);
  StreamingMessage rsp;
  NotifyRequest notify;
  Status st = fs_->SendAndWaitNotify(Invoke("slow"), "slow", InvokeResponseCheck, &rsp, &notify,
                                     kNoWaitLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "notify request channel was closed");
  EXPECT_EQ(fs_->Futures()->Size(), 0u);
}

// A call the bus accepted on a stream that then went away (the bus died, or a new stream
// replaced it) waits for its notification only a short while more, not the whole notify limit:
// a restarted bus never sends it.
TEST_F(StreamFixture, AcceptedCallEndsSoonAfterItsStreamEnds) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage&) { return With([](Answer& a) { a.notify = false; }); };
  StartAll(std::move(o), 60s, 200ms);
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"end of stream", [&] { bus_->CloseCurrent(); }},
      {"replaced", [&] { ASSERT_TRUE(bus_->OpenStream()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto stream = fs_->Current();
    const int streams = bus_->StreamsOpened();
    const int invokes = bus_->ReceivedCount(StreamingMessage::kInvokeReq);
    const std::string rid = "held-" + tc.name;
    auto pending = std::async(std::launch::async, [&] {
      StreamingMessage rsp;
      NotifyRequest notify;
      return fs_->SendAndWaitNotify(Invoke(rid), rid, InvokeResponseCheck, &rsp, &notify,
                                    kNoWaitLimit);
    });
    ASSERT_TRUE(Eventually(
        [&] { return bus_->ReceivedCount(StreamingMessage::kInvokeReq) == invokes + 1; }));
    std::this_thread::sleep_for(100ms);  // the acceptance reaches the waiter
    const auto ended = std::chrono::steady_clock::now();
    tc.end();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the wait outlived its stream";
    const auto took = std::chrono::steady_clock::now() - ended;
    Status st = pending.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "notify request channel was closed");
    EXPECT_GE(took, 150ms);
    EXPECT_EQ(fs_->Futures()->Size(), 0u);
    ASSERT_TRUE(bus_->WaitStreams(streams + 1));
    ASSERT_TRUE(Eventually([&] { return fs_->Current() != stream; }));
  }
}

// A bounded wait ends at its limit whether the acceptance or the notification is missing, and
// leaves nothing behind; a prompt answer is unaffected by the limit.
TEST_F(StreamFixture, BoundedWaitEndsAtItsLimit) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage& req) {
    const std::string& rid = req.invokereq().requestid();
    return With([&](Answer& a) {
      a.accept = rid != "no-accept";
      a.notify = rid != "no-notify";
    });
  };
  StartAll(std::move(o));
  struct Case {
    std::string rid;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"no-accept", "no answer within the wait limit"},
      {"no-notify", "notify request channel was closed"},
      {"answered", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rid);
    StreamingMessage rsp;
    NotifyRequest notify;
    const auto start = std::chrono::steady_clock::now();
    Status st =
        fs_->SendAndWaitNotify(Invoke(tc.rid), tc.rid, InvokeResponseCheck, &rsp, &notify, 150ms);
    const auto took = std::chrono::steady_clock::now() - start;
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(notify.requestid(), tc.rid);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 5s);
    }
    EXPECT_EQ(fs_->Futures()->Size(), 0u);
  }
}

// A connection whose sends always fail and whose receive blocks until cancelled.
class FailingConn : public StreamConn {
 public:
  Status Recv(StreamingMessage&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_; });
    return Fail("rpc error: code = Canceled desc = context canceled");
  }
  Status Send(const StreamingMessage&) override {
    return Fail("send failure " + std::to_string(++sends_));
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  std::atomic<int> sends_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

TEST(StreamSend, FourAttemptsThenLastError) {
  auto conn = std::make_shared<FailingConn>();
  auto executor = std::make_shared<common::concurrency::ElasticExecutor>();
  auto stream = GrpcStream::Create(conn, std::make_shared<NotifyFutures>(), executor);
  std::jthread reader([&] { stream->ReceiveLoop(); });
  test::support::logging::LogCapture logs;
  StreamingMessage msg = Invoke("r");
  Status st = stream->Send(msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "send failure 4");
  EXPECT_EQ(conn->sends_.load(), 4);
  EXPECT_EQ(logs.Count("request " + msg.messageid() + " sending error: "), 4);
  (void)stream->Close();
  reader.join();
  stream->Join();
  // After the stop nothing more is queued or sent.
  EXPECT_EQ(stream->Send(Invoke("late")).error().Text(), "response channel was closed");
  EXPECT_EQ(conn->sends_.load(), 4);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc

namespace taskweave::frontend_invoke::grpc {
namespace {

// Calls from many senders at once queue behind the write in flight and leave in batches. A bus
// that sends nothing back (no acceptance, no heartbeat) gives the transport no reason to write
// but the stream's own writes, so a write left in the transport's buffer would show: the bus
// still receives every call, and the close then ends each of them once.
TEST_F(StreamFixture, BatchedCallsReachASilentBusWhole) {
  test::support::fakebus::Options o;
  o.script = [](const StreamingMessage&) {
    Answer a;
    a.accept = false;
    return a;
  };
  StartAll(std::move(o));
  constexpr int kSenders = 8;
  constexpr int kRounds = 20;  // a round whose last batch stayed held would fail
  constexpr int kCalls = 25;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s, round] {
          for (int i = 0; i < kCalls; ++i) {
            const std::string rid =
                "b-" + std::to_string(round) + "-" + std::to_string(s) + "-" + std::to_string(i);
            fs_->SendAsync(Invoke(rid), rid, InvokeResponseCheck, kNoWaitLimit,
                           [&](Status, StreamingMessage*, NotifyRequest*) { ended.fetch_add(1); });
          }
        });
      }
    }
    // Each round starts on an idle stream, once the one before has been received whole.
    const int expected = (round + 1) * kSenders * kCalls;
    ASSERT_TRUE(Eventually([&] {
      return bus_->ReceivedCount(StreamingMessage::kInvokeReq) >= expected;
    })) << bus_->ReceivedCount(StreamingMessage::kInvokeReq)
        << " of " << expected << " received";
  }
  EXPECT_EQ(bus_->ReceivedCount(StreamingMessage::kInvokeReq), kRounds * kSenders * kCalls);
  EXPECT_EQ(ended.load(), 0);
  (void)fs_->Close();
  EXPECT_TRUE(Eventually([&] { return ended.load() == kRounds * kSenders * kCalls; }));
  EXPECT_EQ(fs_->Futures()->Size(), 0u);
}

// Callers keep invoking while the bus replaces its stream again and again: every call ends,
// with its notification, with the closed channel of a replaced stream, or (when the stream
// went away between the acceptance and the notification) after the notify limit.
TEST_F(StreamFixture, StressReplacementUnderLoad) {
  StartAll({}, 300ms);
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      int i = 0;
      while (!done.load()) {
        const std::string rid = "s-" + std::to_string(c) + "-" + std::to_string(i++);
        StreamingMessage rsp;
        NotifyRequest notify;
        Status st = fs_->SendAndWaitNotify(Invoke(rid), rid, InvokeResponseCheck, &rsp, &notify,
                                           kNoWaitLimit);
        if (st) {
          ++ok;
        } else if (st.error().Text() == kResponseChannelClosed ||
                   st.error().Text() == kNotifyChannelClosed) {
          ++closed;
        } else {
          ++other;
        }
      }
    });
  }
  for (int r = 0; r < 20; ++r) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bus_->OpenStream());
  }
  std::this_thread::sleep_for(50ms);
  done.store(true);
  callers.clear();  // joins: every call has ended
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(fs_->Futures()->Size(), 0u);
  EXPECT_EQ(bus_->StreamsOpened(), 21);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc

namespace taskweave::frontend_invoke::grpc {
namespace {

TEST_F(StreamFixture, RuntimeServiceIsUnimplemented) {
  StartAll();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = runtime_service::RuntimeService::NewStub(channel);
  ::grpc::ClientContext ctx;
  runtime_service::CallRequest req;
  runtime_service::CallResponse rsp;
  ::grpc::Status st = stub->Call(&ctx, req, &rsp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Call not implemented");
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc
