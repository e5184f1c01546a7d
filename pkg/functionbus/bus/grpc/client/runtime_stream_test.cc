/*
 * Runs a RuntimeStreamRPC against scripted gRPC peers in the same process and checks what callers,
 * callbacks, the log and the peer see while streams open, carry traffic, break and close. A test
 * starts a peer, builds a Bus (timers, executor, context and client) and connects runtime ids to
 * it. It then makes calls from its own threads or through CallAsync and steers the peer: how it
 * answers, how it treats heartbeats, when it ends its streams. Outcomes of other threads' work are
 * polled for with Eventually or awaited with a limit on futures and peer counters. The
 * certificates for the TLS test come from a global environment that is set up before the first
 * test.
 */
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/tls/tls.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::bus::grpc::client {
namespace {

using namespace std::chrono_literals;
namespace concurrency = taskweave::common::concurrency;
namespace keys = taskweave::test::support::keys;
namespace rs = ::runtime_service;
using Peer = taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::logging::LogCapture;

// Null until KeyEnvironment::SetUp has run, which gtest does after static initialisation and
// before the first test. Test bodies may dereference it; static initialisers may not.
keys::Fixture* fixture = nullptr;

// Writes the certificates and keys into a directory of this process and publishes them through
// `fixture`. A fatal failure in SetUp keeps gtest from running the tests, so no test body meets a
// null fixture.
class KeyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side from sharing, and
    // deleting, one another's files.
    dir_ = (std::filesystem::temp_directory_path() /
            ("runtime_stream_test_" + std::to_string(::getpid())))
               .string();
    // Process ids are reused, so a directory of this name may be left from a run that was cut
    // short. remove_all does not mind when there is none.
    std::filesystem::remove_all(dir_);
    auto f = keys::WriteFixture(dir_);
    ASSERT_TRUE(f) << f.error().Text();
    fixture = new keys::Fixture(std::move(*f));
    keys::ExportEnvironment(*fixture);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
// The variable exists so that the registration runs during static initialisation, before main
// starts the tests. gtest owns the environment from here on and deletes it; nothing else may.
const auto* const env = ::testing::AddGlobalTestEnvironment(new KeyEnvironment);

// Waits for cond, polling (the conditions here are outcomes of other threads' work).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 5000ms) {
  // The steady clock is used because a change of the system time would shorten or stretch the
  // wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final 5 ms sleep, or
  // while this thread was not scheduled, still counts. The condition may therefore run many times
  // (about 100 times in 500 ms) and must bear repeating.
  return cond();
}

// A bus context with its own timers and executor, and a stream client over it.
struct Bus {
  // Builds from the bottom up: the context is given pointers to the timers and the executor, and
  // the client a reference to the context. `heartbeatMs` goes into the configuration before the
  // client is made, hence before a Connect can start a heartbeat.
  explicit Bus(StreamSettings settings = Quiet(), std::int64_t heartbeatMs = 1000) {
    timers.Start();
    common::BusContextOptions o;
    o.timers = &timers;
    o.executor = &executor;
    o.env = common::Environment{};
    ctx = std::make_unique<common::BusContext>(std::move(o));
    ctx->MainConfig().RuntimeHeartbeatInterval = heartbeatMs;
    // The answer wait of calls made without WithTimeOut; getOption takes its default from here.
    ctx->GetSettings().statusWaitTimeout = 5s;
    rpc = std::make_unique<RuntimeStreamRPC>(*ctx, settings);  // before any thread uses it
  }
  ~Bus() {
    // The order matters. Destroying the client stops it, which closes its streams and waits for
    // their calls to end, and those endings still use the timers and the executor. Tests that have
    // already reset `rpc` themselves lose nothing, as resetting an empty pointer does nothing.
    rpc.reset();
    timers.Stop();
    executor.Stop();
  }
  RuntimeStreamRPC& Rpc() { return *rpc; }
  // Heartbeats that never decide anything during a test.
  static StreamSettings Quiet() {
    StreamSettings s;
    // With the default threshold of three and a wait that grows by its first value, a silent peer
    // would be given up after 60 + 120 + 180 s of waiting, far beyond the length of a test.
    s.heartbeatWait = 60s;
    s.dialTimeout = 10s;
    return s;
  }
  // Heartbeats on short timings.
  static StreamSettings Fast() {
    StreamSettings s;
    // A silent peer is lost after waits of 100, 200 and 300 ms, so after 600 ms plus the ticks in
    // between.
    s.heartbeatWait = 100ms;
    s.dialTimeout = 10s;
    return s;
  }

  // Members are destroyed in reverse order, so the context goes before the executor and the timers
  // it points to. Keep these two first.
  concurrency::TimerService timers;
  concurrency::ElasticExecutor executor;
  std::unique_ptr<common::BusContext> ctx;
  std::unique_ptr<RuntimeStreamRPC> rpc;
};

std::unique_ptr<Peer> StartPeer(Peer::Options o = {}) {
  auto p = Peer::Start(std::move(o));
  EXPECT_TRUE(p) << p.error().Text();
  return std::move(*p);
}

Address AddrOf(const Peer& p) { return {p.IP(), p.Port()}; }

// The id does double duty: the tests expect a matching answer to carry it in message(), which
// shows that a caller got its own answer and not a neighbour's. The fixed sender shows up again in
// the "record" lines of FakeUnfinished.
rs::CallRequest CallReq(std::string id) {
  rs::CallRequest r;
  r.set_requestid(std::move(id));
  r.set_senderid("sender");
  return r;
}

// Records what the stream client asks of the instance manager.
class FakeUnfinished final : public UnfinishedReqHandler {
 public:
  // `exception` is what each query returns: a text (possibly empty) for an exception that is
  // known, or a failure. It does not change after construction, so it is read without the lock.
  explicit FakeUnfinished(Result<std::string> exception) : exception_(std::move(exception)) {}
  void CleanUnfinishedReq(const std::string& req, const std::string& dst) override {
    Add("clean " + req + " " + dst);
  }
  void ProcessUnfinishedReq(const std::string& ins, int code, const std::string& msg) override {
    Add("process " + ins + " " + std::to_string(code) + " " + msg);
  }
  Result<std::string> QueryUnfinishedReqException(const std::string& runtimeID) override {
    Add("query " + runtimeID);
    return exception_;
  }
  void RecordUnfinishedReq(const std::string& req, const std::string& sender,
                           const std::string& dst) override {
    Add("record " + req + " " + sender + " " + dst);
  }
  // Returns a copy taken under the lock, because the client may add lines from its own threads
  // while a test reads. The lines keep the order of the calls, which the loss tests rely on.
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  Result<std::string> exception_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

TEST(RuntimeStreamOptionsTest, OptionsAndErrorClasses) {
  common::BusContextOptions options;
  options.env = common::Environment{};
  common::BusContext ctx(std::move(options));
  ctx.GetSettings().statusWaitTimeout = 7s;
  // Without options the wait comes from the context's settings and no address is set.
  option o = getOption(ctx, {});
  EXPECT_EQ(o.timeOut, 7s);
  EXPECT_FALSE(o.addr);
  // Options apply from left to right, so the second time-out wins: 10 s and then 20 s leaves 20 s.
  o = getOption(ctx, {WithTimeOut(10s), WithTimeOut(20s), WithSrcInstanceID("a"),
                      WithDstInstanceID("b"), WithLazyConnect("10.0.0.1", "99")});
  EXPECT_EQ(o.timeOut, 20s);
  EXPECT_EQ(o.srcInstanceID, "a");
  EXPECT_EQ(o.dstInstanceID, "b");
  ASSERT_TRUE(o.addr);
  EXPECT_EQ(AddressText(*o.addr), "{10.0.0.1 99}");
  EXPECT_EQ(o.returnObjID, "");

  struct Case {
    Status outcome;
    std::pair<int, bool> want;
  };
  // The pair is the status code and whether the error counts as unavailable. The end of a stream
  // counts as code 14 and a status error keeps its own code. An error that merely carries a
  // number, such as the last case with its 4, is not a status and gives {0, false}, just as
  // success does.
  const Case cases[] = {
      {Fail(EndOfStream()), {14, true}},
      {Fail(StatusError(4, "recv timeout")), {4, true}},
      {Ok(), {0, false}},
      {Fail("client close"), {0, false}},
      {Fail(Error(4, "a code but no status")), {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnavailable(c.outcome), c.want);
  EXPECT_EQ(StatusError(4, "recv timeout").Text(),
            "rpc error: code = DeadlineExceeded desc = recv timeout");
  // 48 is the 12 characters of "stream-core-" plus the 36 of a UUID in text form.
  EXPECT_EQ(newRequestID().size(), 48u);
  EXPECT_EQ(newRequestID().rfind("stream-core-", 0), 0u);
}

TEST(RuntimeStreamTest, ConcurrentCallsAreMatchedById) {
  auto peer = StartPeer();
  // Delayed answers make the calls of the 16 threads overlap, and scrambling asks the peer not to
  // keep to the order of sending. A client that paired answers with calls by arrival would then
  // hand out wrong ones.
  peer->SetAnswerDelay(30ms, /*scramble=*/true);
  Bus bus;
  auto unfinished = std::make_shared<FakeUnfinished>(std::string());
  bus.Rpc().SetUnfinishedReqHandler(unfinished);
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "tenant", AddrOf(*peer)));
  constexpr int kThreads = 16, kCalls = 20;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          const std::string id = "req-" + std::to_string(t) + "-" + std::to_string(i);
          auto rsp = bus.Rpc().Call("rt1", CallReq(id), {WithDstInstanceID("ins1")});
          if (rsp && rsp->message() == id) ok.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // An answer removes the entry it completes, so after 320 answered calls nothing may be left
  // waiting.
  EXPECT_EQ(bus.Rpc().PendingRequests("rt1"), 0u);
  // A successful call keeps its record; only failures clean it.
  auto log = unfinished->Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& s) { return s.rfind("record ", 0) == 0; }),
            kThreads * kCalls);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& s) { return s.rfind("clean ", 0) == 0; }),
            0);
  // The line is made of the request id, the request's own sender id and the instance given by
  // WithDstInstanceID, in that order.
  EXPECT_NE(std::find(log.begin(), log.end(), "record req-0-0 sender ins1"), log.end());
}

TEST(RuntimeStreamTest, AnswersOfEveryKindAndTypeErrors) {
  auto peer = StartPeer();
  Bus bus;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  auto& rpc = bus.Rpc();
  rs::ShutdownRequest shutdown;
  shutdown.set_graceperiodsecond(5);
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string typeError;
  };
  // One row per kind of request. Mapping the response to nothing gives the six calls the common
  // type Status. The texts are compared in full, including "return" in some and "returns" in
  // others, so evening them out in the client would fail this test.
  const std::vector<Case> cases = {
      {"call", [&] { return Status(rpc.Call("rt1", CallReq("r")).map([](auto&&) {})); },
       "create call to dst(rt1) return type error"},
      {"notify",
       [&] { return Status(rpc.NotifyResult("rt1", rs::NotifyRequest()).map([](auto&&) {})); },
       "notify to dst(rt1) return type error"},
      {"checkpoint",
       [&] { return Status(rpc.Checkpoint("rt1", rs::CheckpointRequest()).map([](auto&&) {})); },
       "checkpoint to dst(rt1) returns type error"},
      {"recover",
       [&] { return Status(rpc.Recover("rt1", rs::RecoverRequest()).map([](auto&&) {})); },
       "recover to dst(rt1) returns type error"},
      {"shutdown", [&] { return Status(rpc.Shutdown("rt1", shutdown).map([](auto&&) {})); },
       "shutdown to dst(rt1) returns type error"},
      {"signal", [&] { return Status(rpc.Signal("rt1", rs::SignalRequest()).map([](auto&&) {})); },
       "signal to dst(rt1) return type error"},
  };
  // Each call is made twice, first with an answer of its own kind and then with one of another
  // kind under a matching id. The second answer must end the call with the type error and not
  // leave it waiting for its time-out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->SetAnswer(Peer::Answer::kMatching);
    EXPECT_TRUE(c.call());
    peer->SetAnswer(Peer::Answer::kWrongKind);
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.typeError);
  }
  auto missing = rpc.Call("nobody", CallReq("r"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no client for runtime(nobody) found");
  EXPECT_TRUE(rpc.GracefulExit("rt1", rs::GracefulExitRequest()));
  // The two are the "call" row's runs, one per answer mode. The call to "nobody" found no stream
  // and so reached no peer.
  EXPECT_EQ(peer->Count(runtime_rpc::StreamingMessage::kCallReq), 2);  // nothing for the exit
}

TEST(RuntimeStreamTest, TimeOutsLateAnswersAndUnknownIds) {
  LogCapture logs;
  auto peer = StartPeer();
  Bus bus;
  auto unfinished = std::make_shared<FakeUnfinished>(std::string());
  bus.Rpc().SetUnfinishedReqHandler(unfinished);
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  // The answer takes 300 ms and the call waits 50 ms, so the answer arrives when its caller has
  // long gone.
  peer->SetAnswerDelay(300ms);
  auto rsp = bus.Rpc().Call("rt1", CallReq("late"), {WithTimeOut(50ms), WithDstInstanceID("d")});
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error().Code(), 4);
  EXPECT_EQ(rsp.error().Text(), "rpc error: code = DeadlineExceeded desc = recv timeout");
  EXPECT_EQ(logs.Count("recv timeout after 0.05"), 1);
  // A failed call takes back the record it made on sending, naming the same request id and
  // destination.
  EXPECT_EQ(unfinished->Log().back(), "clean late d");
  // The entry stays until its answer comes, which is then consumed without a warning.
  EXPECT_EQ(bus.Rpc().PendingRequests("rt1"), 1u);
  EXPECT_TRUE(Eventually([&] { return bus.Rpc().PendingRequests("rt1") == 0; }));
  // This separates a late answer, which still finds its entry, from the unknown id further down,
  // which does cause the warning.
  EXPECT_EQ(logs.Count("callback for msg("), 0);

  // Shutdown waits its grace period only.
  peer->SetAnswer(Peer::Answer::kNone);
  rs::ShutdownRequest shutdown;
  // A grace period of zero makes the wait run out at once with code 4, although the context's
  // default wait is 5 s.
  shutdown.set_graceperiodsecond(0);
  auto down = bus.Rpc().Shutdown("rt1", shutdown);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code(), 4);

  // Two answers that nothing waits for, each reported in its own way: a call answer whose id
  // matches no request is logged as "not found", and a createRsp as an errType. Both are sent over
  // the one open stream, hence the 1 that SendToAll returns.
  runtime_rpc::StreamingMessage stray;
  stray.set_messageid("stream-core-unknown");
  stray.mutable_callrsp();
  ASSERT_EQ(peer->SendToAll(stray), 1);
  runtime_rpc::StreamingMessage odd;
  odd.set_messageid("x");
  odd.mutable_creatersp();
  ASSERT_EQ(peer->SendToAll(odd), 1);
  EXPECT_TRUE(Eventually([&] {
    return logs.Count(
               "callback for msg(stream-core-unknown) send to ins(ins1) runtime(rt1) "
               "not found") == 1 &&
           logs.Count("errType rsp from ins(ins1) runtime(rt1)") == 1;
  }));
}

TEST(RuntimeStreamTest, RequestsOfThePeerGoToTheAdaptor) {
  LogCapture logs;
  auto peer = StartPeer();
  Bus bus;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "tenant1", AddrOf(*peer)));
  // Connect and the peer's own bookkeeping run on different threads, so the test waits until the
  // peer counts the stream before it sends over it.
  ASSERT_TRUE(peer->WaitStreams(1, 5s));
  runtime_rpc::StreamingMessage req;
  req.set_messageid("peer-1");
  req.mutable_invokereq();
  ASSERT_EQ(peer->SendToAll(req), 1);
  // Without an adaptor the request is logged and gets no reply. The stream stays usable: the next
  // request travels over the same one.
  EXPECT_TRUE(Eventually([&] { return logs.Count("bus api stream adaptor was not registered"); }));

  // The adaptor runs on a thread of the client, so what it saw is shared under this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  bus.Rpc().SetStreamAdaptor([&](const std::string& ins, const std::string& tenant,
                                 const runtime_rpc::StreamingMessage& m) {
    {
      std::lock_guard lock(mu);
      seen.push_back(ins + " " + tenant + " " + m.messageid());
    }
    auto reply = std::make_shared<runtime_rpc::StreamingMessage>();
    // The reply carries the id of the request, which is how the peer can tell what it answers; the
    // test looks for "peer-2" in what came back.
    reply->set_messageid(m.messageid());
    reply->mutable_invokersp();
    return reply;
  });
  req.set_messageid("peer-2");
  ASSERT_EQ(peer->SendToAll(req), 1);
  ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kInvokeRsp, 1, 5s));
  auto got = peer->Received();
  auto it = std::find_if(got.begin(), got.end(), [](auto& m) { return m.has_invokersp(); });
  ASSERT_NE(it, got.end());
  EXPECT_EQ(it->messageid(), "peer-2");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"ins1 tenant1 peer-2"});
}

TEST(RuntimeStreamTest, ConnectOncePerRuntimeAndDialFailures) {
  LogCapture logs;
  auto peer = StartPeer();
  Bus bus;
  {
    // Eight Connects for one id race. Whether a thread joins a dial in progress or finds the
    // finished stream, it must report success, and the peer must see one stream.
    std::vector<std::jthread> connectors;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
      connectors.emplace_back([&] {
        if (bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer))) ok.fetch_add(1);
      });
    }
    // Clearing joins the threads, so `ok` is final when it is compared.
    connectors.clear();
    EXPECT_EQ(ok.load(), 8);
  }
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  // At least one, because the Connect just made surely meets the existing stream. How many of the
  // eight racing ones did so depends on their timing.
  EXPECT_GE(logs.Count("client of runtime(rt1) ins(ins1) already exists"), 1);
  EXPECT_TRUE(peer->WaitStreams(1, 5s));
  std::this_thread::sleep_for(50ms);  // a second stream, if one were opened, would show now
  EXPECT_EQ(peer->OpenStreams(), 1);
  EXPECT_EQ(bus.Rpc().Streams(), 1u);
  EXPECT_TRUE(bus.Rpc().GetConnect("rt1"));
  EXPECT_FALSE(bus.Rpc().GetConnect("rt2"));

  // The action runs for the id that has no stream and is skipped for "rt1", which leaves the count
  // at 1.
  int ran = 0;
  bus.Rpc().ClearFrontendConnect("rt1", [&] { ++ran; });
  bus.Rpc().ClearFrontendConnect("frontend-1.2.3.4", [&] { ++ran; });
  EXPECT_EQ(ran, 1);

  // The port is read while the peer still runs and then has no listener, so a dial to it cannot
  // succeed. The short dial limit keeps the failing Connect brief.
  const std::string closedPort = peer->Port();
  peer->Shutdown();
  StreamSettings s = Bus::Quiet();
  s.dialTimeout = 300ms;
  Bus other(s);
  Status st = other.Rpc().Connect("rt9", "ins9", "t", Address{"127.0.0.1", closedPort});
  ASSERT_FALSE(st);
  EXPECT_EQ(logs.Count("create connection to ({127.0.0.1 " + closedPort +
                       "}) ins(ins9) runtime(rt9) failed! err("),
            1);
  EXPECT_EQ(other.Rpc().Streams(), 0u);
}

// Every blocked caller and every asynchronous call ended with "client close".
void ExpectEveryCallClosed(const std::vector<Status>& outcomes,
                           std::vector<std::future<Status>>& asyncDone) {
  // These are read without a lock: the threads that wrote them must have been joined before this
  // is called.
  for (const auto& st : outcomes) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "client close");
  }
  for (auto& f : asyncDone) {
    // An asynchronous call may complete on another thread a little after the close, so it gets
    // some time. The assertion comes before get(), which would block without limit on a call that
    // never ended.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    Status st = f.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "client close");
  }
}

// One thread per outcome, each making a call to "rt1" (with an argument of argBytes bytes) and
// storing its outcome; they are joined when the vector goes.
std::vector<std::jthread> Callers(Bus& bus, std::vector<Status>& outcomes,
                                  std::size_t argBytes = 0) {
  std::vector<std::jthread> callers;
  for (auto& out : outcomes) {
    // Each thread writes through a reference into `outcomes`. The vector must outlive the threads
    // and keep its size while they run.
    callers.emplace_back([&bus, &out, argBytes] {
      rs::CallRequest req = CallReq("r");
      if (argBytes > 0) req.add_args()->set_value(std::string(argBytes, 'x'));
      // The request is moved, which selects the overload that takes it over. The 30 s time-out
      // lies well beyond these tests, so the outcome comes from what the test does to the stream
      // and not from the clock.
      out = Status(bus.Rpc().Call("rt1", std::move(req), {WithTimeOut(30s)}).map([](auto&&) {}));
    });
  }
  return callers;
}

// A call that comes while the runtime's stream is being opened goes on once it is open (the
// first call of a new instance can come that early) instead of failing at once; without a Connect
// in progress the call fails as before. The dial is held in progress by a listener that accepts
// and never answers, then the runtime listens on that port.
TEST(RuntimeStreamTest, ACallDuringTheConnectGoesOnOnceTheStreamIsOpen) {
  Bus bus;
  std::promise<Status> early;
  bus.Rpc().CallAsync("rt1", CallReq("early"), {WithTimeOut(5s)}, [&](Result<rs::CallResponse> r) {
    early.set_value(Status(std::move(r).map([](auto&&) {})));
  });
  // The callback sets the promise even though there is no stream to send on; a call that was
  // dropped without completion would hang here.
  Status none = early.get_future().get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no client for runtime(rt1) found");

  // A bare TCP listener: the kernel completes the connection, but nothing speaks HTTP/2 on it, so
  // the gRPC channel cannot become ready and Connect stays in progress.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  const int one = 1;
  // Has to be set before bind. It lets a later socket that sets the same option, as gRPC servers
  // do by default on Linux, bind this port too.
  ASSERT_EQ(::setsockopt(mute, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero, so the kernel picks a free one. getsockname below reads it
  // back for the client and, later, for the real peer.
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::promise<Status> connected;
  // Connect blocks until its dial has ended, so it needs its own thread while this one makes the
  // call.
  std::jthread connecting([&] {
    connected.set_value(
        bus.Rpc().Connect("rt1", "ins1", "t", Address{"127.0.0.1", std::to_string(port)}));
  });
  // Returns once the client's connection has arrived, which proves that Connect is under way.
  // Without this wait the next call could come before it and fail with "no client".
  const int accepted = ::accept(mute, nullptr, nullptr);  // the dial is under way
  ASSERT_GE(accepted, 0);
  std::promise<std::string> answered;
  bus.Rpc().CallAsync("rt1", CallReq("during"), {WithTimeOut(5s)}, [&](Result<rs::CallResponse> r) {
    answered.set_value(r ? r->message() : "failed: " + r.error().Text());
  });
  auto answer = answered.get_future();
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the stream";
  ::close(accepted);
  ::close(mute);
  Peer::Options o;
  o.port = port;
  auto peer = StartPeer(o);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(connected.get_future().get());
  // The answer depends on the whole chain: the dial succeeds on the reused port, the stream enters
  // the table, the parked call is sent and the peer answers it. The request id shows that it is
  // the call made during the Connect.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "during");
}

TEST(RuntimeStreamTest, CloseCompletesWaitingCalls) {
  auto peer = StartPeer();
  peer->SetAnswer(Peer::Answer::kNone);
  Bus bus;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  // The size sets the number of callers, so four calls are made.
  std::vector<Status> outcomes(4);
  {
    std::vector<std::jthread> callers = Callers(bus, outcomes);
    // The close must find the four calls waiting for answers. Closing earlier could leave a thread
    // to call after the stream is gone, and it would fail with "no client" instead.
    ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, 4, 5s));
    bus.Rpc().Close("rt1");
  }
  for (const auto& st : outcomes) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "client close");
  }
  EXPECT_EQ(bus.Rpc().Streams(), 0u);
  EXPECT_TRUE(Eventually([&] { return peer->OpenStreams() == 0; }));
  bus.Rpc().Close("rt1");  // unknown now: ignored
}

// A close while a write is in flight and more wait behind it: the cancellation fails the write
// and ends the stream, and every call still learns of the close, not of a lost stream.
TEST(RuntimeStreamTest, CloseAnswersWritesInFlightAndQueuedAsClosed) {
  // Whether the failed write, the end of the stream or the close itself reaches a call first
  // depends on timing, so the case is repeated.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The peer takes no message until released, so the first large call stays in flight.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Releases the peer's handler on every way out of the round, including the return of a failed
    // assertion. Being declared after the peer, the guard is destroyed before it, so the peer is
    // not torn down while its handler still waits.
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    };
    auto peer = StartPeer();
    peer->OnStreamOpen([released] { released.wait(); });
    Release releaseAtEnd{release};
    Bus bus;
    ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
    std::vector<Status> outcomes(4);
    {
      // Each call carries 2 MiB, more than the transport takes in while the peer reads nothing.
      // The first write therefore stays outstanding and the other three calls queue behind it.
      std::vector<std::jthread> callers = Callers(bus, outcomes, 2 << 20);
      // The peer cannot be asked, since it receives nothing. The client's own count reaches 4 once
      // each call is registered, whether its message is in flight or queued.
      EXPECT_TRUE(Eventually([&] { return bus.Rpc().PendingRequests("rt1") == 4; }));
      bus.Rpc().Close("rt1");
    }
    for (const auto& st : outcomes) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "client close");
    }
  }
}

// Calls built in arena messages and plain ones share the stream's queue: each goes out once, in
// the order sent, with its fields whole (also one larger than the arena's first block), and
// gets its own answer.
TEST(RuntimeStreamTest, ArenaAndPlainCallsGoOutInOrderAndWhole) {
  auto peer = StartPeer();
  peer->SetAnswerDelay(5ms, /*scramble=*/true);
  Bus bus;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  constexpr int kCalls = 200;
  auto argOf = [](int i) { return std::string(i % 10 == 0 ? 10000 : 16, char('a' + i % 26)); };
  std::mutex mu;
  std::vector<std::string> answered;
  for (int i = 0; i < kCalls; ++i) {
    rs::CallRequest plain = CallReq("req-" + std::to_string(i));
    plain.set_function("fn-" + std::to_string(i));
    plain.add_args()->set_value(argOf(i));
    // The index is captured by value because the callback outlives the loop step; the lock is
    // needed because completions arrive on the client's threads.
    auto done = [&, i](Result<rs::CallResponse> r) {
      std::lock_guard lock(mu);
      answered.push_back(r ? r->message() : "failed " + std::to_string(i));
    };
    if (i % 2 == 0) {
      bus.Rpc().CallAsync("rt1", std::move(plain), {WithTimeOut(10s)}, done);
    } else {
      // Odd calls go out as arena messages and even ones as plain requests, so the two kinds
      // alternate in one queue. The request is copied into the arena here, and the finished
      // message is then sent as it is.
      ArenaMessage m = ArenaMessage::Make();
      *m.Get().mutable_callreq() = plain;
      bus.Rpc().CallAsync("rt1", std::move(m), {WithTimeOut(10s)}, done);
    }
  }
  ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, kCalls, 10s));
  std::vector<std::string> sent;
  for (const auto& m : peer->Received()) {
    if (m.body_case() != runtime_rpc::StreamingMessage::kCallReq) continue;
    const auto& c = m.callreq();
    // The number of calls seen so far is the index the next one must have, which turns the field
    // checks into a check of the order as well. Other messages, such as heartbeats, are passed
    // over and do not shift it.
    const int i = static_cast<int>(sent.size());
    EXPECT_EQ(c.requestid(), "req-" + std::to_string(i));
    EXPECT_EQ(c.function(), "fn-" + std::to_string(i));
    EXPECT_EQ(c.senderid(), "sender");
    ASSERT_EQ(c.args_size(), 1) << i;
    EXPECT_EQ(c.args(0).value(), argOf(i)) << i;
    EXPECT_EQ(m.messageid().rfind("stream-core-", 0), 0u);
    sent.push_back(c.requestid());
  }
  EXPECT_EQ(sent.size(), std::size_t{kCalls});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return answered.size() == std::size_t{kCalls};
  }));
  // Answers come back scrambled, so both lists are sorted before they are compared. A duplicate, a
  // missing call or a "failed" entry would make them differ.
  std::sort(answered.begin(), answered.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(answered, sent);
}

// Calls queued behind the write in flight leave in runs, each held by the transport until the
// run's last write. A peer that sends nothing back (no answer, no heartbeat in the test's time)
// gives the transport no other reason to write: it still receives every call, in order, so no
// run ends on a held write.
TEST(RuntimeStreamTest, QueuedCallsReachASilentPeerWholeAndInOrder) {
  auto peer = StartPeer();
  peer->SetAnswer(Peer::Answer::kNone);
  // A tick every 600000 ms is ten minutes, so no heartbeat can push out a write that the transport
  // is still holding.
  Bus bus(Bus::Quiet(), /*heartbeatMs=*/600000);
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  constexpr int kRounds = 5;
  constexpr int kCalls = 200;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kCalls; ++i) {
      bus.Rpc().CallAsync("rt1", CallReq("req-" + std::to_string(round * kCalls + i)),
                          {WithTimeOut(60s)},
                          [&](Result<rs::CallResponse>) { ended.fetch_add(1); });
    }
    // Each round starts on an idle stream, once the one before has been received whole.
    ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, (round + 1) * kCalls, 5s))
        << peer->Count(runtime_rpc::StreamingMessage::kCallReq) << " received in round " << round;
  }
  int next = 0;
  for (const auto& m : peer->Received()) {
    if (m.body_case() != runtime_rpc::StreamingMessage::kCallReq) continue;
    // The ids run on across the rounds: the first call of round 2 is "req-400".
    EXPECT_EQ(m.callreq().requestid(), "req-" + std::to_string(next++));
  }
  EXPECT_EQ(next, kRounds * kCalls);
  // The calls were received but not answered, and their 60 s has not passed. The close below must
  // then end the full 1000.
  EXPECT_EQ(ended.load(), 0);
  bus.Rpc().Close("rt1");
  EXPECT_TRUE(Eventually([&] { return ended.load() == kRounds * kCalls; }));
}

// Many calls queued behind the write in flight leave in runs held by the transport until the
// run's last write. The stream ends in the middle of them, closed or ended by its peer: every
// call ends once and soon, well before its time-out; a call the peer never received fails with
// the close or the end of stream, and only received calls are answered.
TEST(RuntimeStreamTest, AStreamThatEndsAmidQueuedCallsEndsEachOnceAndAnswersOnlyReceivedOnes) {
  struct Case {
    std::string name;
    std::function<void(Bus&, Peer&)> end;
    std::string error;
  };
  // The peer ends its streams with status 14 and a message, yet the waiting calls report "EOF":
  // they learn that the stream ended, not with which status. A close by the client has its own
  // text.
  const std::vector<Case> cases = {
      {"closed", [](Bus& b, Peer&) { b.Rpc().Close("rt1"); }, "client close"},
      {"ended by its peer", [](Bus&, Peer& p) { p.EndStreams(14, "connection reset"); }, "EOF"},
  };
  constexpr int kCalls = 400;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = StartPeer();
    Bus bus;
    ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
    std::mutex mu;
    std::condition_variable cv;
    // Holds a list per id and not a single outcome, so that a call completed twice would show as
    // two entries instead of overwriting the first.
    std::map<std::string, std::vector<std::string>> endings;  // by request id
    int ended = 0;
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "req-" + std::to_string(i);
      bus.Rpc().CallAsync("rt1", CallReq(id), {WithTimeOut(60s)},
                          [&, id](Result<rs::CallResponse> r) {
                            std::lock_guard lock(mu);
                            endings[id].push_back(r ? "answered" : r.error().Text());
                            ++ended;
                            cv.notify_all();
                          });
    }
    // Waits for 50 of the 400 calls, so that the end comes after traffic has begun but, as a rule,
    // with many calls still queued or unanswered.
    ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, kCalls / 8, 5s));
    tc.end(bus, *peer);
    {
      std::unique_lock lock(mu);
      // 10 s against a time-out of 60 s: calls that end in this time were ended by the stream and
      // not by their timers.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ended >= kCalls; }))
          << ended << " of " << kCalls << " calls ended";
    }
    std::set<std::string> received;
    for (const auto& m : peer->Received()) {
      if (m.body_case() == runtime_rpc::StreamingMessage::kCallReq)
        received.insert(m.callreq().requestid());
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(endings.size(), std::size_t{kCalls});
    int failed = 0;
    for (const auto& [id, outcomes] : endings) {
      ASSERT_EQ(outcomes.size(), 1u) << id;
      // The check goes one way. An answered call must have been received, but a received call may
      // still fail when the stream ended before its answer came back.
      if (outcomes[0] == "answered") {
        EXPECT_EQ(received.count(id), 1u) << id << " was answered but never received";
        continue;
      }
      ++failed;
      EXPECT_EQ(outcomes[0], tc.error) << id;
    }
    // Guards the test itself: had the peer answered everything before the end, the checks above
    // would have shown nothing about a broken stream.
    EXPECT_GT(failed, 0) << "the stream ended after every call was answered";
  }
}

// An asynchronous call is made from completions (the end of the call before it, a timer): with
// the write in flight and the send queue full it is queued at once instead of holding its thread
// until the queue drains; nothing queued past the capacity is lost: the close fails every call
// once, and the callers that wait for space still wait.
TEST(RuntimeStreamTest, AnAsynchronousCallNeverWaitsForQueueSpace) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  auto peer = StartPeer();  // takes no message: the first write stays in flight
  peer->OnStreamOpen([released] { released.wait(); });
  Release releaseAtEnd{release};
  StreamSettings settings = Bus::Quiet();
  // With room for one message, three large calls cover the three places a call can be in: the
  // write, the queue and the wait for space.
  settings.sendQueueSize = 1;
  Bus bus(settings);
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  std::vector<Status> outcomes(3);  // one in flight, one queued, one waiting for space
  constexpr int kAsync = 8;
  std::vector<std::promise<Status>> async(kAsync);
  std::vector<std::future<Status>> asyncDone;
  for (auto& p : async) asyncDone.push_back(p.get_future());
  std::atomic<int> completions{0};
  {
    std::vector<std::jthread> callers = Callers(bus, outcomes, 4 << 20);
    // A caller that is blocked on the full queue is counted too, since a request is registered
    // before its message gets a place. At 3 the queue is full and one caller waits.
    ASSERT_TRUE(Eventually([&] { return bus.Rpc().PendingRequests("rt1") == 3; }));
    std::promise<void> queued;
    // The calls are made on a separate thread so that one that blocked would show as a missed 5 s
    // limit here, with the test still able to close the stream.
    std::jthread asyncCaller([&] {
      for (auto& p : async) {
        bus.Rpc().CallAsync("rt1", CallReq("a"), {WithTimeOut(60s)},
                            [&p, &completions](Result<rs::CallResponse> r) {
                              completions.fetch_add(1);
                              p.set_value(Status(std::move(r).map([](auto&&) {})));
                            });
      }
      queued.set_value();
    });
    const bool atOnce = queued.get_future().wait_for(5s) == std::future_status::ready;
    if (!atOnce) bus.Rpc().Close("rt1");  // lets the caller go before the test ends
    ASSERT_TRUE(atOnce) << "an asynchronous call waited for the full queue";
    // 3 synchronous calls and 8 asynchronous ones, so 11 wait although the queue's capacity is 1.
    EXPECT_EQ(bus.Rpc().PendingRequests("rt1"), 3u + kAsync);
    // Being queued at once must not mean being failed at once: none of the calls may have
    // completed before the close.
    for (auto& f : asyncDone) EXPECT_NE(f.wait_for(0s), std::future_status::ready);
    bus.Rpc().Close("rt1");
  }
  ExpectEveryCallClosed(outcomes, asyncDone);
  // The count goes up before the promise is set, so a second completion of a call would be seen
  // here as a ninth.
  EXPECT_EQ(completions.load(), kAsync);
}

// A completion that the close brings may call the client again (a retry, a count): the close
// fails the stream's calls after it let go of the client's locks.
TEST(RuntimeStreamTest, ACompletionOfTheCloseMayCallTheClient) {
  auto peer = StartPeer();
  peer->SetAnswer(Peer::Answer::kNone);
  Bus bus;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  struct Outcome {
    std::string first;
    // A value the client cannot return here, so an outcome that was not filled in cannot pass for
    // an empty table.
    std::size_t streams = 99;
    std::string retry;
  };
  std::promise<Outcome> done;
  bus.Rpc().CallAsync("rt1", CallReq("a"), {WithTimeOut(60s)}, [&](Result<rs::CallResponse> r) {
    Outcome o;
    o.first = r ? "answered" : r.error().Text();
    // Reads the table under its lock from inside the completion. If Close still held that lock
    // exclusively while it failed the calls, this line would deadlock.
    o.streams = bus.Rpc().Streams();
    std::promise<std::string> retried;
    bus.Rpc().CallAsync("rt1", CallReq("b"), {WithTimeOut(60s)},
                        [&retried](Result<rs::CallResponse> again) {
                          retried.set_value(again ? "answered" : again.error().Text());
                        });
    o.retry = retried.get_future().get();  // the unknown runtime answers at once
    done.set_value(std::move(o));
  });
  ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, 1, 5s));
  std::future<Outcome> outcome = done.get_future();
  // Close runs the completion as part of its work, so it gets its own thread and this one can put
  // a limit on the wait.
  std::jthread closer([&] { bus.Rpc().Close("rt1"); });
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  const Outcome o = outcome.get();
  EXPECT_EQ(o.first, "client close");
  // The stream leaves the table before its calls are failed. That is why the completion counts
  // zero streams and its retry finds no client.
  EXPECT_EQ(o.streams, 0u);
  EXPECT_EQ(o.retry, "no client for runtime(rt1) found");
}

TEST(RuntimeStreamTest, DriverDisconnection) {
  auto peer = StartPeer();
  // At a tick every 20 ms the 100 ms pause below would show several heartbeats if driver streams
  // had any.
  Bus bus(Bus::Fast(), 20);
  std::atomic<int> calls{0};
  std::string who;
  bus.Rpc().RegisterDriverDisconnection([&](const std::string& id) {
    // `who` is a plain string. It is written before the atomic counter goes up and read after the
    // counter was seen at 1, which makes the read well ordered.
    who = id;
    calls.fetch_add(1);
  });
  const std::string id = "driver-127.0.0.1-4567";
  ASSERT_TRUE(bus.Rpc().Connect(id, id, "0", AddrOf(*peer)));
  ASSERT_TRUE(peer->WaitStreams(1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq), 0);  // no heartbeat
  peer->EndStreams(14, "driver went away");
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(who, id);
  EXPECT_EQ(bus.Rpc().Streams(), 0u);
  // Leaves time for a second report of the same disconnection; the callback must run once per
  // stream.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

// The line FakeUnfinished logs when the query for an exception failed: instance, code 3001 and the
// general message. It is compared whole, so it must match the client's text exactly.
const char kUnknown[] =
    "process ins1 3001 err(ERR_REQUEST_BETWEEN_RUNTIME_BUS) may be caused by instance(ins1) "
    "unknown error or deletion";

TEST(RuntimeStreamHeartbeatTest, UnansweredHeartbeatsWaitLongerThenLose) {
  LogCapture logs;
  auto peer = StartPeer();
  peer->SetHeartbeat(Peer::Heartbeat::kIgnore);
  Bus bus(Bus::Fast(), 20);
  std::atomic<int> exits{0};
  bus.Rpc().RegisterExitCallback([&](const std::string& ins) {
    if (ins == "ins1") exits.fetch_add(1);
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }, 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 600ms);  // 0.1 + 0.2 + 0.3 s of waiting
  // Each unanswered heartbeat waits one step of 100 ms longer than the one before. The three
  // separate lines prove the growth, which the total time alone would not.
  EXPECT_EQ(logs.Count("recv timeout after 0.1"), 1);
  EXPECT_EQ(logs.Count("recv timeout after 0.2"), 1);
  EXPECT_EQ(logs.Count("recv timeout after 0.3"), 1);
  EXPECT_EQ(logs.Count("instance(ins1:rt1) code:rpc error: code = DeadlineExceeded desc = recv "
                       "timeout unavailable: 3"),
            1);
  EXPECT_EQ(logs.Count("instance(ins1:rt1) unavailable count reach threshold, need to be "
                       "recovered"),
            1);
  // No handler was set in this test. The client says so and still goes on to the exit callback,
  // which was counted above.
  EXPECT_EQ(logs.Count("cannot process instance ins1 heartbeat lost, processor is nil"), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq), 3);  // then none
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(bus.Rpc().Streams(), 1u);  // the exit path closes it, not the heartbeat
}

TEST(RuntimeStreamHeartbeatTest, BrokenStreamFailsHeartbeatsAtOnce) {
  LogCapture logs;
  auto peer = StartPeer();
  peer->SetHeartbeat(Peer::Heartbeat::kEndStream);
  Bus bus(Bus::Fast(), 20);
  std::atomic<int> exits{0};
  bus.Rpc().RegisterExitCallback([&](const std::string&) { exits.fetch_add(1); });
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  // The peer ends the stream on the first heartbeat, so the loss comes after about one tick and
  // not after three failures.
  ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }, 10s));
  // The end of the stream is the loss itself: no heartbeat is sent or counted after it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq), 1);
  EXPECT_EQ(logs.Count("code:EOF unavailable:"), 0);
  EXPECT_EQ(logs.Count("ins(ins1) runtime(rt1) stream ended by its peer, instance lost"), 1);
  EXPECT_EQ(exits.load(), 1);
}

// A runtime that dies ends its stream: from that moment, and without waiting for any
// heartbeat, the calls waiting on it fail, its unfinished requests are answered (3001 when the
// scheduler knows no exception) and the exit callback runs, once. A stream the bus closes
// itself is no loss.
TEST(RuntimeStreamHeartbeatTest, AStreamEndedByItsPeerIsALossAtOnce) {
  for (const bool peerEnds : {true, false}) {
    SCOPED_TRACE(peerEnds ? "the peer ends the stream" : "the bus closes it");
    auto peer = StartPeer();
    peer->SetAnswer(Peer::Answer::kNone);
    Bus bus;  // heartbeats every second, each waiting 60 s: they decide nothing here
    // A failed query stands for an exception that nobody knows, which leads to code 3001.
    auto handler = std::make_shared<FakeUnfinished>(Fail("no such runtime"));
    bus.Rpc().SetUnfinishedReqHandler(handler);
    std::atomic<int> exits{0};
    bus.Rpc().RegisterExitCallback([&](const std::string& ins) {
      if (ins == "ins1") exits.fetch_add(1);
    });
    ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
    std::vector<Status> outcomes(4);
    std::chrono::steady_clock::time_point ended;
    int heartbeats = 0;
    {
      std::vector<std::jthread> callers = Callers(bus, outcomes);
      ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kCallReq, 4, 5s));
      // Taken just before the stream ends. The time measured from here covers the failing of the
      // four calls and the join of their threads, and must stay under 500 ms although each call
      // would wait 30 s.
      ended = std::chrono::steady_clock::now();
      if (peerEnds) {
        peer->EndStreams(14, "connection reset");
      } else {
        bus.Rpc().Close("rt1");
      }
      // The count right after the end is the reference for the check at the bottom: a heartbeat
      // sent to the dead stream later would raise it.
      heartbeats = peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 500ms);
    for (const auto& st : outcomes) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), peerEnds ? "EOF" : "client close");
    }
    if (peerEnds) {
      // The calls may fail a moment before the exit callback runs, so it is polled for. The log is
      // read after it, when the query and the answer to the unfinished requests have been made.
      ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }, 500ms));
      const auto log = handler->Log();
      EXPECT_NE(std::find(log.begin(), log.end(), "query rt1"), log.end());
      EXPECT_NE(std::find(log.begin(), log.end(), kUnknown), log.end());
      EXPECT_TRUE(Eventually([&] { return bus.Rpc().Streams() == 0u; }, 500ms));
    }
    std::this_thread::sleep_for(1500ms);  // a heartbeat tick passes: it reports nothing more
    EXPECT_EQ(exits.load(), peerEnds ? 1 : 0);
    EXPECT_EQ(peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq), heartbeats);
  }
}

TEST(RuntimeStreamHeartbeatTest, AnAnsweredHeartbeatResetsTheCount) {
  LogCapture logs;
  auto peer = StartPeer();
  peer->SetHeartbeat(Peer::Heartbeat::kIgnore);
  Bus bus(Bus::Fast(), 20);
  std::atomic<int> exits{0};
  bus.Rpc().RegisterExitCallback([&](const std::string&) { exits.fetch_add(1); });
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  ASSERT_TRUE(Eventually([&] { return logs.Count("unavailable: 1") == 1; }));
  peer->SetHeartbeat(Peer::Heartbeat::kAnswer);
  // Read after the peer was switched to answering, so the three further heartbeats waited for are
  // ones it can answer; a single answer is enough to reset the count.
  const int before = peer->Count(runtime_rpc::StreamingMessage::kHeartbeatReq);
  ASSERT_TRUE(peer->WaitCount(runtime_rpc::StreamingMessage::kHeartbeatReq, before + 3, 5s));
  peer->SetHeartbeat(Peer::Heartbeat::kIgnore);
  // Counting starts again at 1, and the wait again at the first step.
  ASSERT_TRUE(Eventually([&] { return logs.Count("unavailable: 1") == 2; }));
  // The waits in this test run 0.1, then answered, then 0.1, 0.2 and 0.3 s. Without the reset of
  // the wait the second series would have begun at 0.2.
  EXPECT_EQ(logs.Count("recv timeout after 0.1"), 2);
  ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }, 10s));
}

// One way a lost instance can be handled. `exception` is the result of the query: a text leads to
// code 2002 with that text, a failure to 3001 with the general message. `processed` is empty when
// no handler is set, as nothing is logged then.
struct LossCase {
  const char* name;
  bool handler;
  Result<std::string> exception;
  bool recoverEnable;
  const char* processed;  // the ProcessUnfinishedReq line, or ""
  bool recovered;         // else the exit callback runs
};

class RuntimeStreamLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(RuntimeStreamLossTest, Branches) {
  const LossCase& c = GetParam();
  auto peer = StartPeer();
  peer->SetHeartbeat(Peer::Heartbeat::kEndStream);
  Bus bus(Bus::Fast(), 20);
  bus.ctx->MainConfig().RecoverEnable = c.recoverEnable;
  // Made even when it is not registered, so that the case without a handler can check that its log
  // stays empty.
  auto handler = std::make_shared<FakeUnfinished>(c.exception);
  if (c.handler) bus.Rpc().SetUnfinishedReqHandler(handler);
  std::atomic<int> exits{0}, recovers{0};
  bus.Rpc().RegisterExitCallback([&](const std::string&) { exits.fetch_add(1); });
  bus.Rpc().RegisterRecoverCallback([&](const std::string&) { recovers.fetch_add(1); });
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  // The sum lets one wait serve both kinds of case; which of the two callbacks ran is checked on
  // the next line.
  ASSERT_TRUE(Eventually([&] { return exits.load() + recovers.load() == 1; }, 10s));
  EXPECT_EQ(recovers.load(), c.recovered ? 1 : 0);
  EXPECT_TRUE(Eventually([&] { return bus.Rpc().Streams() == 0u; }));  // an ended stream goes
  auto log = handler->Log();
  if (c.handler) {
    // No call is made here, so there are no record lines: the log holds the query and then the
    // processing, in that order.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "query rt1");
    EXPECT_EQ(log[1], c.processed);
  } else {
    EXPECT_TRUE(log.empty());
  }
}

// Recovery takes two conditions: the query failed and RecoverEnable is set. A known exception
// leads to the exit although recovery is enabled, and so does a missing handler. The last function
// gives each case its name in the test's title.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeStreamLossTest,
                         ::testing::Values(LossCase{"NoHandler", false, std::string(), true, "",
                                                    false},
                                           LossCase{"KnownException", true, std::string("boom"),
                                                    true, "process ins1 2002 boom", false},
                                           LossCase{"QueryFailsRecover", true, Fail("no scheduler"),
                                                    true, kUnknown, true},
                                           LossCase{"QueryFailsNoRecover", true,
                                                    Fail("no scheduler"), false, kUnknown, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeStreamTlsTest, MutualTlsAndMissingSettings) {
  const auto& c = fixture->certs;
  taskweave::common::tls::MutualTLSConfig server;
  server.TLSEnable = true;
  server.RootCAFile = c.caCert;
  server.ModuleCertFile = c.serverCert;
  server.ModuleKeyFile = c.serverKeyValue;
  auto creds = taskweave::common::tls::GrpcServerCredentials(
      taskweave::common::tls::NewTLSConfig(taskweave::common::tls::BuildServerTLSConfOpts(server)));
  ASSERT_TRUE(creds);
  auto peer = StartPeer(Peer::Options{*creds});

  taskweave::common::tls::MutualTLSConfig client;
  client.TLSEnable = true;
  client.RootCAFile = c.caCert;
  client.ModuleCertFile = c.clientCert;
  client.ModuleKeyFile = c.clientKeyValue;
  // The peer is dialled by IP address, so the name to expect in its certificate has to be given.
  // Without it Connect refuses, as the loop below shows.
  client.ServerName = "localhost";
  Bus bus;
  // Set after the client was built but before Connect, which reads the settings when it dials.
  bus.ctx->MainConfig().MutualTLSConfig = client;
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer)));
  auto rsp = bus.Rpc().Call("rt1", CallReq("over-tls"));
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(rsp->message(), "over-tls");

  // The pointers to members let one loop clear a single field at a time from an otherwise complete
  // configuration. Either gap must be reported as "missing" by Connect.
  for (auto clear : {&taskweave::common::tls::MutualTLSConfig::ServerName,
                     &taskweave::common::tls::MutualTLSConfig::ModuleKeyFile}) {
    auto partial = client;
    partial.*clear = "";
    Bus other;
    other.ctx->MainConfig().MutualTLSConfig = partial;
    Status st = other.Rpc().Connect("rt1", "ins1", "t", AddrOf(*peer));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("missing"), std::string::npos) << st.error().Text();
  }
  // The one stream is that of the first client: the two incomplete configurations opened none.
  EXPECT_EQ(peer->OpenStreams(), 1);
}

TEST(RuntimeStreamStressTest, ConnectCallCloseRepeatedly) {
  auto peer = StartPeer();
  Bus bus(Bus::Fast(), 5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::jthread> workers;
    for (int s = 0; s < 4; ++s) {
      workers.emplace_back([&, s] {
        const std::string id = "rt" + std::to_string(s);
        if (!bus.Rpc().Connect(id, "ins" + std::to_string(s), "t", AddrOf(*peer))) return;
        // The results are ignored on purpose: this test is about connecting, calling and closing
        // under load, and the time-out of 2 s bounds each step.
        for (int i = 0; i < 5; ++i) (void)bus.Rpc().Call(id, CallReq("r"), {WithTimeOut(2s)});
        if (s % 2 == 0) bus.Rpc().Close(id);
      });
    }
    workers.clear();
    // The even ids were closed by their own threads already. Closing an unknown id is ignored, so
    // the sweep needs no bookkeeping and each round starts with an empty table.
    for (int s = 0; s < 4; ++s) bus.Rpc().Close("rt" + std::to_string(s));
  }
  // A client destroyed with streams open ends them.
  for (int s = 0; s < 4; ++s) {
    ASSERT_TRUE(bus.Rpc().Connect("left" + std::to_string(s), "i", "t", AddrOf(*peer)));
  }
  bus.rpc.reset();
  EXPECT_TRUE(Eventually([&] { return peer->OpenStreams() == 0; }));
}

// Stop with calls waiting on answers that never come, asynchronous ones, callers blocked on a
// full send queue and large writes in flight: it returns well before any call's time-out, every
// call learns of the close.
TEST(RuntimeStreamStopTest, BoundedWithCallsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  // Two peers hold calls up in different places: this one receives calls and does not answer them,
  // the next does not even read them.
  auto silent = StartPeer();
  silent->SetAnswer(Peer::Answer::kNone);
  auto stuck = StartPeer();  // takes no message: writes stay in flight, the queue fills
  stuck->OnStreamOpen([released] { released.wait(); });
  Release releaseAtEnd{release};
  StreamSettings settings = Bus::Quiet();
  // Of the six 4 MiB calls to "rt2" one is in flight, two are queued and three wait for space, so
  // Stop meets blocked callers as well.
  settings.sendQueueSize = 2;
  Bus bus(settings);
  ASSERT_TRUE(bus.Rpc().Connect("rt1", "ins1", "t", AddrOf(*silent)));
  ASSERT_TRUE(bus.Rpc().Connect("rt2", "ins2", "t", AddrOf(*stuck)));
  constexpr int kEach = 6;
  std::vector<Status> outcomes(2 * kEach);
  std::vector<std::promise<Status>> async(kEach);
  std::vector<std::future<Status>> asyncDone;
  for (auto& p : async) asyncDone.push_back(p.get_future());
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2 * kEach; ++i) {
      callers.emplace_back([&, i] {
        rs::CallRequest req = CallReq("r");
        // Odd callers send a large call to "rt2" and even ones a small call to "rt1", six of each.
        if (i % 2 == 1) req.add_args()->set_value(std::string(4 << 20, 'x'));
        outcomes[i] = Status(bus.Rpc()
                                 .Call(i % 2 ? "rt2" : "rt1", std::move(req), {WithTimeOut(60s)})
                                 .map([](auto&&) {}));
      });
    }
    for (auto& p : async) {
      bus.Rpc().CallAsync("rt1", CallReq("a"), {WithTimeOut(60s)},
                          [&p](Result<rs::CallResponse> r) {
                            p.set_value(Status(std::move(r).map([](auto&&) {})));
                          });
    }
    // Twelve arrive at this peer: six from the even threads and six asynchronous ones. With the
    // six pending on "rt2", everything is in place before the clock starts.
    ASSERT_TRUE(silent->WaitCount(runtime_rpc::StreamingMessage::kCallReq, 2 * kEach, 5s));
    EXPECT_TRUE(Eventually([&] { return bus.Rpc().PendingRequests("rt2") == kEach; }));
    const auto start = std::chrono::steady_clock::now();
    bus.Rpc().Stop();
    // The limit is far below the calls' 60 s, so a Stop that waited for time-outs would fail it.
    // The callers are joined right after, at the end of the block.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  ExpectEveryCallClosed(outcomes, asyncDone);
  EXPECT_EQ(bus.Rpc().Streams(), 0u);
  EXPECT_FALSE(bus.Rpc().Connect("rt3", "ins3", "t", AddrOf(*silent)));
}

// Many rounds of a whole client's life: streams carry synchronous and asynchronous calls and
// requests of the peer, some close, and Stop ends the rest with traffic still going.
TEST(RuntimeStreamStressTest, StartTrafficStopRounds) {
  auto peer = StartPeer();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    Bus bus(Bus::Fast(), 5);
    std::atomic<int> taken{0};
    // Runs on the stream's read completion and replies before it returns, so a reply has to be
    // accepted from inside that completion. Returning true tells the client that the request was
    // taken and must not go to the StreamAdaptor as well.
    bus.Rpc().SetAsyncStreamAdaptor(
        [&taken](const std::string&, const std::string&, StreamingMessage& req, StreamReply reply) {
          taken.fetch_add(1);
          StreamingMessage rsp;
          rsp.set_messageid(req.messageid());
          rsp.mutable_invokersp();
          reply(std::move(rsp));
          return true;
        });
    std::atomic<bool> stop{false};
    std::atomic<int> asyncLeft{0};
    {
      std::vector<std::jthread> workers;
      for (int s = 0; s < 4; ++s) {
        workers.emplace_back([&, s] {
          const std::string id = "rt" + std::to_string(s);
          if (!bus.Rpc().Connect(id, "ins" + std::to_string(s), "t", AddrOf(*peer))) return;
          for (int i = 0; !stop.load() && i < 200; ++i) {
            (void)bus.Rpc().Call(id, CallReq("r"), {WithTimeOut(2s)});
            // Counted before the call, because the completion can run before CallAsync returns,
            // for instance when the stream is already gone.
            asyncLeft.fetch_add(1);
            bus.Rpc().CallAsync(id, CallReq("a"), {WithTimeOut(2s)},
                                [&asyncLeft](Result<rs::CallResponse>) { asyncLeft.fetch_sub(1); });
            // One stream is closed by its own thread after its sixth step. The remaining calls to
            // it fail at once, which mixes failing calls into the traffic.
            if (s == 3 && i == 5) bus.Rpc().Close(id);
          }
        });
      }
      StreamingMessage invoke;
      invoke.set_messageid("peer-req");
      invoke.mutable_invokereq();
      // Three and not four, because "rt3" may already have been closed again by then.
      EXPECT_TRUE(Eventually([&] { return bus.Rpc().Streams() >= 3; }));
      (void)peer->SendToAll(invoke);
      // 5, 10, 15 or 20 ms, in turn by round, so that Stop meets the traffic at different points.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 5));
      // Stop comes before the flag, so the workers are still calling while the streams are being
      // closed; the flag then ends their loops.
      bus.Rpc().Stop();
      stop.store(true);
    }
    EXPECT_EQ(bus.Rpc().Streams(), 0u);
    // The completions refer to `asyncLeft`, which is destroyed before the bus. The round therefore
    // has to see the last of them before it ends.
    EXPECT_TRUE(Eventually([&] { return asyncLeft.load() == 0; }));
  }
  EXPECT_TRUE(Eventually([&] { return peer->OpenStreams() == 0; }));
}

}  // namespace
}  // namespace taskweave::functionbus::bus::grpc::client
