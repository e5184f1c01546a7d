// Runtime kinds and RPC adapters against the stand-in runtime twruntime (and an in-process
// specialisation server where the request itself is checked), and the idle pause against the
// stand-in runtime manager.
#include "pkg/worker/runtime/rpc/rpc.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/runtime/process_limit.h"
#include "pkg/worker/runtime/rpc/pb/specialize_unimplemented.h"
#include "pkg/worker/runtime/rpc/tracer.h"
#include "pkg/worker/urn/urn.h"
#include "test/standins/runtime/process.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/ports/ports.h"

namespace taskweave::worker::runtime::rpc {
namespace {

namespace fs = std::filesystem;
namespace standin = ::taskweave::test::standins::runtime;
using ::taskweave::test::support::fakertm::FakeRuntimeManager;
using namespace std::chrono_literals;

// Keeps a copy of each request and answers code 0, so that a load succeeds and a test can check
// what was sent. gRPC runs the handler on its own threads, so mu guards requests, and a test that
// reads them takes it too.
class RecordingSpecialize final : public specialize::UnimplementedSpecializeServer {
 public:
  grpc::Status InitRuntime(grpc::ServerContext*, const specialize::InitRequest* req,
                           specialize::InitResponse* rsp) override {
    std::lock_guard lock(mu);
    requests.push_back(*req);
    rsp->set_code(0);
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<specialize::InitRequest> requests;
};

// Settings are process-wide and outlive a test, so SetUp writes back the values that tests here
// change, and TearDown clears the tracer. The workerConfig and getenv lambdas capture this
// fixture, so each test must install its own before it loads anything.
class RPCAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep the log directories of test processes running side by side
    // apart.
    dir_ = fs::temp_directory_path() /
           ("tw-rpc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    conf_.CommandLine.LogDir = (dir_ / "log").string();
    conf_.CommandLine.DataSystemPort = "31501";
    // The process's storage information is computed once, from the first configuration it sees.
    // Whichever test loads first fixes it for the others, so they share this address and leave the
    // password unset.
    conf_.Storage.Addr = "127.0.0.1:6379";
    conf_.Runtime.Timeout = 3;
    auto& s = ProcessSettings();
    s.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    // The count check comes first because operator[] would insert a missing name; an unset
    // variable reads as an empty string.
    s.getenv = [this](const char* n) { return env_.count(n) ? env_[n] : std::string(); };
    s.initPause = 150ms;
    s.initAttempts = 40;
    // Short, because the probes of a closed port in MultiRuntimeProbeTable run into this deadline;
    // the default would cost 5 s for each.
    s.probeTimeout = 300ms;
    s.busGrpcPort.clear();
  }
  void TearDown() override {
    ProcessSettings().tracer = nullptr;
    fs::remove_all(dir_);
  }

  // Returns a copy of conf_ for one runtime. Both port fields get the same port, so the
  // InitRuntime call and the readiness probe reach the same process whichever adapter is built.
  config::Configuration Runtime(const std::string& id, const std::string& language, int port) {
    config::Configuration c = conf_;
    c.Runtime.RuntimeID = id;
    c.Runtime.Language = language;
    c.Runtime.GRPCPort = port;
    c.Runtime.RPCPort = port;
    c.Runtime.LogicInstanceID = "logic-" + id;
    // The function logger names the tenant of the runtime's URN.
    (void)urn::FuncURNMgr().AddRuntimeURN(id, "zd:cn:biz:tenant42:function:0@svc@fn:latest");
    return c;
  }

  // A single-runtime load of a kind over the Client made at Prestart.
  Status LoadSingle(config::Configuration& c) {
    // Prestart has to run before NewRuntime, because it makes the Client the adapter uses. It is
    // expected to succeed even with nothing listening, which the late and never cases rely on.
    // EXPECT is used because ASSERT returns void and cannot stand in a function that returns a
    // Status.
    creator cr;
    EXPECT_TRUE(cr.Prestart(c.Runtime));
    auto rt = cr.NewRuntime(c);
    if (!rt) return Fail(rt.error());
    return (*rt)->HotLoad(c);
  }

  fs::path dir_;
  config::Configuration conf_;
  std::map<std::string, std::string> env_;
};

// In multi-runtime mode the kinds all resolve to the one shared creator, while in single-runtime
// mode each registration makes its own, so two kinds do not share a Client.
TEST_F(RPCAdapterTest, RegistryByMode) {
  auto multi = [](const char* n) { return std::string(n) == "MULTI_RUNTIME_MODE" ? "1" : ""; };
  auto single = [](const char*) { return std::string(); };
  Registry m, s;
  for (const char* k : {"cpp", "java", "python", "nodejs"}) {
    RegisterRPCKind(m, k, multi);
    RegisterRPCKind(s, k, single);
  }
  EXPECT_EQ(m.GetCreator("cpp"), SharedMultiRtCreator());
  EXPECT_EQ(m.GetCreator("java"), m.GetCreator("nodejs"));
  EXPECT_NE(s.GetCreator("cpp"), s.GetCreator("java"));
  EXPECT_NE(s.GetCreator("cpp"), SharedMultiRtCreator());
  // This kind was not registered in s. Prestart names the missing kind in its error, whereas
  // NewRuntime below reports the bare text.
  config::RuntimeConfig posix;
  posix.Type = "posix-custom-runtime";
  auto p = s.Prestart(posix);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "unregister runtime type: posix-custom-runtime");
  config::Configuration c;
  c.Runtime.Type = "cppbin";
  auto r = s.NewRuntime(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unregister runtime type");
  EXPECT_EQ(s.GetCreator("custom"), nullptr);
}

// Covers the ways the InitRuntime attempts can end: a late success, an answer that refuses, and no
// answer at all. The last case cuts the pause to 5 ms, so 40 attempts pause for about 0.2 s
// instead of about 6 s.
TEST_F(RPCAdapterTest, CppRuntimeListeningLateAnsweringAndNever) {
  auto port = test::support::ports::FreePort();
  ASSERT_TRUE(port);
  // Starts listening while the attempts run: the first call that gets through loads.
  std::promise<Result<standin::StandinProcess>> started;
  // The start after 500 ms falls well inside the attempts, since 40 of them at 150 ms pauses span
  // about 6 s. No ASSERT may stand between here and the join: it would return from the test, and
  // destroying a joinable std::thread ends the process.
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    started.set_value(
        standin::StandinProcess::Start(TW_RUNTIME_BIN, {"--port=" + std::to_string(*port)}));
  });
  auto c = Runtime("rt-late", "cpp11", *port);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = LoadSingle(c);
  late.join();
  auto proc = started.get_future().get();
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_TRUE(s) << s.error().Text();
  // The bound is 450 ms and not 500 ms because t0 is read after the thread was started, so part of
  // its sleep may already have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);

  // A non-zero answer fails the load with its code and message.
  auto refusing =
      standin::StandinProcess::Start(TW_RUNTIME_BIN, {"--init-code=2001", "--init-message=bad"});
  ASSERT_TRUE(refusing);
  auto c2 = Runtime("rt-2001", "cpp11", refusing->Port());
  auto r = LoadSingle(c2);
  ASSERT_FALSE(r);
  // The runtime's own code must come through; CodeOr(0) would give 0 for an error without a code.
  EXPECT_EQ(r.error().CodeOr(0), 2001);
  EXPECT_EQ(r.error().Text(), "bad");

  // Never listening: 40 calls, then the last transport error.
  ProcessSettings().initPause = 5ms;
  auto closed = test::support::ports::FreePort();
  ASSERT_TRUE(closed);
  auto c3 = Runtime("rt-never", "cpp11", *closed);
  auto n = LoadSingle(c3);
  ASSERT_FALSE(n);
  // rfind with position 0 is a starts-with check. Only the prefix is compared, because the
  // description after it comes from gRPC.
  EXPECT_EQ(n.error().Text().rfind("rpc error: code = Unavailable desc = ", 0), 0u)
      << n.error().Text();

  // python and nodejs are asked nothing, even with nothing listening.
  for (const char* lang : {"python3.9", "nodejs14"}) {
    // The port is still closed, so a load that made any call would fail as the one above did.
    auto c4 = Runtime("rt-py", lang, *closed);
    EXPECT_TRUE(LoadSingle(c4)) << lang;
  }
}

TEST_F(RPCAdapterTest, InitRequestCarriesBusAddressEnvsAndStorage) {
  RecordingSpecialize svc;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose; the chosen number is written to port during BuildAndStart, so
  // the runtime's configuration can only be made after that.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  env_["HOST_IP"] = "10.1.1.1";
  ProcessSettings().busGrpcPort = "22769";
  auto c = Runtime("rt-bus", "cpp11", port);
  c.Runtime.RuntimePkgDir = "/code/dir";
  c.Runtime.HandlerName = "main.handler";
  ASSERT_TRUE(LoadSingle(c));
  server->Shutdown();
  std::lock_guard lock(svc.mu);
  // One request exactly: an attempt that is answered ends the loop, although 40 are allowed.
  ASSERT_EQ(svc.requests.size(), 1u);
  const auto& req = svc.requests[0];
  EXPECT_EQ(req.busaddress(), "10.1.1.1:22769");
  // The load also writes the address back into the caller's configuration, which is why HotLoad
  // takes it by non-const reference.
  EXPECT_EQ(c.Runtime.BusAddress, "10.1.1.1:22769");
  EXPECT_EQ(req.logicinstanceid(), "logic-rt-bus");
  EXPECT_EQ(req.customhandler(), "main.handler");
  EXPECT_EQ(req.envs().at("hostIP"), "10.1.1.1");
  EXPECT_EQ(req.envs().at("dsPort"), "31501");
  // The package directory is sent under two names, and both have to carry the same value.
  EXPECT_EQ(req.envs().at("functionLibPath"), "/code/dir");
  EXPECT_EQ(req.envs().at("FUNCTION_LIB_PATH"), "/code/dir");
  ASSERT_EQ(req.storageinfo_size(), 1);
  EXPECT_EQ(req.storageinfo(0), "127.0.0.1:6379");
}

namespace mt = opentracing::mocktracer;

// The finished spans of a recording tracer, with their parents by name.
struct SpanTree {
  // Copies the spans, so the tree stays valid after the tracer that owns the recorder is replaced.
  explicit SpanTree(const mt::InMemoryRecorder& r) : spans(r.spans()) {}
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& s : spans) out.push_back(s.operation_name);
    return out;
  }
  // The operation name of the span's ChildOf parent ("" for a root).
  std::string ParentOf(const mt::SpanData& s) const {
    // The first ChildOf reference decides. A parent that is not among the recorded spans gives
    // "?", so a lost or unfinished parent is not mistaken for a root.
    for (const auto& ref : s.references) {
      if (ref.reference_type != opentracing::SpanReferenceType::ChildOfRef) continue;
      for (const auto& p : spans) {
        if (p.span_context.span_id == ref.span_id) return p.operation_name;
      }
      return "?";
    }
    return "";
  }
  std::vector<mt::SpanData> spans;
};

// A span is recorded when it finishes, so children come before their parents: each call first,
// then rpc-LoadRequest, then HotLoad.
TEST_F(RPCAdapterTest, SpansOfTheLoads) {
  RecordingSpecialize svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto closed = test::support::ports::FreePort();
  ASSERT_TRUE(closed);
  // Three attempts give the never-listening case exactly three client-InitRuntime spans, one for
  // each call.
  ProcessSettings().initAttempts = 3;
  ProcessSettings().initPause = 1ms;

  struct Case {
    const char* name;
    std::string language;
    int port;
    bool ok;
    std::vector<std::string> spans;  // in the order they finish
  } cases[] = {
      {"cpp answering",
       "cpp11",
       port,
       true,
       {"StartClient", "client-InitRuntime", "rpc-LoadRequest", "HotLoad"}},
      {"cpp never listening",
       "cpp11",
       *closed,
       false,
       {"StartClient", "client-InitRuntime", "client-InitRuntime", "client-InitRuntime",
        "rpc-LoadRequest", "HotLoad"}},
      {"python asks nothing", "python3.9", *closed, true, {"StartClient", "HotLoad"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The tracer options take ownership of the recorder; the raw pointer is kept to read it. It
    // stays valid while the settings hold this tracer, that is until the next case or TearDown
    // replaces it.
    auto* recorder = new mt::InMemoryRecorder();
    mt::MockTracerOptions o;
    o.recorder.reset(recorder);
    ProcessSettings().tracer = std::make_shared<mt::MockTracer>(std::move(o));
    auto c = Runtime("rt-span", tc.language, tc.port);
    EXPECT_EQ(static_cast<bool>(LoadSingle(c)), tc.ok);
    SpanTree tree(*recorder);
    EXPECT_EQ(tree.Names(), tc.spans);
    for (const auto& s : tree.spans) {
      const std::string parent = tree.ParentOf(s);
      if (s.operation_name == "client-InitRuntime") {
        EXPECT_EQ(parent, "rpc-LoadRequest");
      } else if (s.operation_name == "rpc-LoadRequest") {
        EXPECT_EQ(parent, "HotLoad");
      } else {
        // StartClient and HotLoad are both roots: the client is started while the adapter is
        // built, before the HotLoad span exists.
        EXPECT_EQ(parent, "") << s.operation_name;
      }
    }
  }
  server->Shutdown();
}

// Four threads race for the first Get; the factory must run once and all of them must see the same
// tracer. Missing start arguments and an empty file name both lead to the default path.
TEST(RPCTracerTest, MadeOnceFromTheWorkersLogConfiguration) {
  struct Case {
    const char* name;
    bool withArgs;
    std::string logConfigFile;
    std::string want;
  } cases[] = {
      {"no start arguments", false, "", kDefaultLogConfigPath},
      {"no log configuration given", true, "", kDefaultLogConfigPath},
      {"the start argument's file", true, "/etc/tw/log.json", "/etc/tw/log.json"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::StartArgs args;
    args.LogConfigFile = tc.logConfigFile;
    std::atomic<int> made{0};
    std::string path, service;
    // The lambdas run on whichever thread gets there first. path and service need no lock, because
    // only that one run writes them and the test reads them after the joins.
    RPCTracer t([&]() -> const config::StartArgs* { return tc.withArgs ? &args : nullptr; },
                [&](const std::string& p, const std::string& s) {
                  ++made;
                  path = p;
                  service = s;
                  return std::shared_ptr<opentracing::Tracer>(
                      std::make_shared<mt::MockTracer>(mt::MockTracerOptions{}));
                });
    std::vector<std::thread> users;
    std::vector<opentracing::Tracer*> seen(4);
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of seen, which already has its full size, so no lock is needed.
    for (int i = 0; i < 4; ++i) users.emplace_back([&, i] { seen[i] = t.Get().get(); });
    for (auto& u : users) u.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(path, tc.want);
    EXPECT_EQ(service, "RPC[abstract]");
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  }
  // A factory without a tracer still leaves one that records nothing.
  RPCTracer none(nullptr, [](const std::string&, const std::string&) {
    return std::shared_ptr<opentracing::Tracer>();
  });
  ASSERT_TRUE(none.Get());
  none.Get()->StartSpan("x")->Finish();
}

// The list is address, password, bundle, or the address alone without a password. The result is
// kept per StorageInfo object, so each variant below needs a new one.
TEST_F(RPCAdapterTest, StorageInfoIsComputedOnce) {
  Settings s;
  s.resource = [](std::string_view) -> Result<std::string> { return std::string("bundle"); };
  config::Configuration c;
  c.Storage.Addr = "a:1";
  c.Storage.Password = "pw";
  StorageInfo withPassword;
  EXPECT_EQ(withPassword.Get(c, s), (std::vector<std::string>{"a:1", "pw", "bundle"}));
  c.Storage.Password.clear();
  EXPECT_EQ(withPassword.Get(c, s).size(), 3u);  // the first configuration counts
  StorageInfo plain;
  EXPECT_EQ(plain.Get(c, s), (std::vector<std::string>{"a:1"}));
  s.resource = [](std::string_view) -> Result<std::string> { return Fail("no bundle"); };
  c.Storage.Password = "pw";
  StorageInfo unreadable;
  // A bundle that cannot be read empties the whole list; address and password are not handed out
  // without it.
  EXPECT_TRUE(unreadable.Get(c, s).empty());
}

// go, java and posix-custom-runtime get the probe adapter, the others the InitRuntime adapter.
// NewRuntime returns the shared multiRtRPC each time and files the real adapter in it under the
// runtime ID, so the casts look at the stored one.
TEST_F(RPCAdapterTest, MultiRuntimeProbeTable) {
  auto rt = standin::StandinProcess::Start(TW_RUNTIME_BIN, {});
  ASSERT_TRUE(rt);
  auto closed = test::support::ports::FreePort();
  ASSERT_TRUE(closed);
  multiRtCreator mc;
  auto shared = newMultiRtRPC();
  struct Case {
    std::string language;
    bool probe;
  } cases[] = {{"go1.13", true},
               {"java8", true},
               {"posix-custom-runtime", true},
               {"cpp11", false},
               {"python3.9", false}};
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.language);
    auto c = Runtime("mrt-" + std::to_string(i++), tc.language, rt->Port());
    auto r = mc.NewRuntime(c);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->get(), shared.get());
    auto stored = shared->Get(c.Runtime.RuntimeID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(dynamic_cast<posixRPC*>(stored.get()) != nullptr, tc.probe);
    EXPECT_EQ(dynamic_cast<AbstractRPC*>(stored.get()) != nullptr, !tc.probe);
    EXPECT_TRUE((*r)->HotLoad(c));
    // The probe against a closed port fails within its deadline.
    if (tc.probe) {
      // Same runtime ID, other port: HotLoad finds the stored probe by ID, and the probe takes its
      // port from the configuration passed in, not from the one it was created with.
      auto cc = Runtime(c.Runtime.RuntimeID, tc.language, *closed);
      auto f = (*r)->HotLoad(cc);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "context deadline exceeded");
    }
    // The shared map lasts as long as the process, so entries must be removed or they would stay
    // for later tests.
    shared->DeleteRuntimeInstance(c.Runtime.RuntimeID);
    EXPECT_FALSE(shared->Get(c.Runtime.RuntimeID));
  }
  config::Configuration unknown;
  unknown.Runtime.RuntimeID = "nope";
  auto nf = shared->HotLoad(unknown);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "runtime not found, runtimeID: nope");
}

// A runtime started a moment after the probe began (its first connects refused) is reached as
// soon as it listens, not after the channel's reconnect back-off of a second.
TEST_F(RPCAdapterTest, PosixProbeReachesARuntimeThatListensLate) {
  // Far above the back-off of a second, so a slow reconnect shows up in the time check below and
  // not as a missed deadline.
  ProcessSettings().probeTimeout = 5s;
  auto port = test::support::ports::FreePort();
  ASSERT_TRUE(port);
  std::promise<Result<standin::StandinProcess>> started;
  std::chrono::steady_clock::time_point listening;
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    auto p = standin::StandinProcess::Start(TW_RUNTIME_BIN, {"--port=" + std::to_string(*port)});
    // Written on the late thread and read only after the join. It is taken once Start has
    // returned, so the difference below may even be negative if the probe got through earlier.
    listening = std::chrono::steady_clock::now();
    started.set_value(std::move(p));
  });
  multiRtCreator mc;
  auto c = Runtime("mrt-late", "posix-custom-runtime", *port);
  auto r = mc.NewRuntime(c);
  ASSERT_TRUE(r) << r.error().Text();
  auto s = (*r)->HotLoad(c);
  const auto reached = std::chrono::steady_clock::now();
  late.join();
  auto proc = started.get_future().get();
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_LT(reached - listening, 300ms);
  newMultiRtRPC()->DeleteRuntimeInstance(c.Runtime.RuntimeID);
}

// Runs ProcessLimit against a fake runtime manager. Watch is separate from SetUp so that a test
// can first change the limits or the fake's answers. With RetryTimes at 2, a pause answered with
// errors is sent three times.
class IdlePauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    conf_.Runtime.RMConfig.ServerPort = fake_.Port();
    conf_.BackgroundProcessLimit.LimitEnable = true;
    conf_.BackgroundProcessLimit.IdleTime = 1;
    conf_.BackgroundProcessLimit.RetryTimes = 2;
    rtmgr::RuntimeManagerOptions o;
    o.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    // Pauses between connection attempts are skipped, and a reply counts as missing after 100 ms,
    // which keeps the silent case short.
    o.pause = [](std::chrono::milliseconds) {};
    o.connectAttempts = 3;
    o.conn.replyTimeout = 100ms;
    rm_ = std::make_unique<rtmgr::RuntimeManager>(o);
    ASSERT_TRUE(rm_->InitDefaultRuntimeManagerClient());
    timers_.Start();
  }
  void TearDown() override {
    // limit_ goes first because it was given pointers to the timers, the metrics and the runtime
    // manager; the timers stop before the manager is destroyed, and the fake server ends last.
    limit_.reset();
    timers_.Stop();
    rm_.reset();
    fake_.Stop();
  }
  void Watch() {
    ProcessLimitOptions lo;
    lo.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    lo.timers = &timers_;
    lo.exit = exit_;
    lo.metrics = &metrics_;
    limit_ = std::make_unique<ProcessLimit>(lo);
    limit_->WatchRuntimeRequestCount(rm_.get());
  }
  std::size_t Pauses() {
    std::size_t n = 0;
    // Adds the comparison as 0 or 1, so the count covers every pause message sent, answered or
    // not.
    for (const auto& m : fake_.Messages()) n += m.kind == rtmgr::MsgPauseRuntime;
    return n;
  }

  config::Configuration conf_;
  FakeRuntimeManager fake_;
  std::unique_ptr<rtmgr::RuntimeManager> rm_;
  common::concurrency::TimerService timers_;
  common::concurrency::StopSignal exit_;
  Metrics metrics_;
  std::unique_ptr<ProcessLimit> limit_;
};

TEST_F(IdlePauseTest, OffSendsNothing) {
  conf_.BackgroundProcessLimit.LimitEnable = false;
  Watch();
  // With the limit off no watch is set up at all, so nothing is left that could send a pause
  // later.
  EXPECT_EQ(limit_->ActiveWatches(), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Pauses(), 0u);
}

// A pause without a reply ends in kSendFailed: it is not repeated and the exit signal stays open.
// Only error replies, as in the next test, are retried and then stop the worker.
TEST_F(IdlePauseTest, SilentRuntimeManagerNeverEndsTheWorker) {
  fake_.SetNoReply(rtmgr::MsgPauseRuntime);
  Watch();
  EXPECT_EQ(limit_->ActiveWatches(), 1u);
  fake_.WaitFor(rtmgr::MsgPauseRuntime, 3s);
  std::this_thread::sleep_for(300ms);  // longer than the reply timeout
  EXPECT_FALSE(exit_.Stopped());
  EXPECT_EQ(limit_->PauseState(), kSendFailed);
  EXPECT_EQ(Pauses(), 1u);  // no retries after an unanswered send
}

TEST_F(IdlePauseTest, ErrorRepliesEndTheWorkerAfterTheRetries) {
  fake_.SetAnswer(rtmgr::MsgPauseRuntime, FakeRuntimeManager::Reply(161900));
  Watch();
  ASSERT_TRUE(exit_.WaitFor(5s));
  EXPECT_EQ(Pauses(), 3u);  // 1 + retryTimes
  // The closed exit channel ends the watch.
  for (int i = 0; i < 100 && limit_->ActiveWatches() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(limit_->ActiveWatches(), 0u);
}

TEST_F(IdlePauseTest, SuccessfulPauseAndResume) {
  Watch();
  // Polls for up to 3 s, because the pause is sent only after the idle time has run out.
  for (int i = 0; i < 300 && limit_->PauseState() != kPaused; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(limit_->PauseState(), kPaused);
  // A request count above zero is what makes the watch resume the paused runtime.
  metrics_.SetRequestCount(1);
  for (int i = 0; i < 300 && limit_->PauseState() != kResumed; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(limit_->PauseState(), kResumed);
  (void)exit_.Stop();
}

// Without requests the first sample stands: 100, then 50 and 70, still gives 100. Once the request
// count is 1, the higher 120 replaces it.
TEST(RuntimeMetricsTest, MemoryFigures) {
  Metrics m;
  m.UpdateMemoryUsed(100);
  m.UpdateMemoryUsed(50);
  m.UpdateMemoryUsed(70);
  EXPECT_EQ(m.GetMemoryUsed(), 100);
  m.SetRequestCount(1);
  m.UpdateMemoryUsed(120);
  EXPECT_EQ(m.GetMemoryUsed(), 120);
}

}  // namespace
}  // namespace taskweave::worker::runtime::rpc
