// The runtime manager as the worker meets it: the real binary, driven over its framed TCP link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/tcpmsg/response.h"
#include "test/support/rtmbinary/rtmbinary.h"

namespace {

namespace tcpmsg = taskweave::common::tcpmsg;
namespace jsoncodec = taskweave::common::jsoncodec;
using taskweave::test::support::rtmbinary::Options;
using taskweave::test::support::rtmbinary::RuntimeManagerBinary;
using taskweave::test::support::rtmbinary::StartSpec;
using namespace std::chrono_literals;

constexpr tcpmsg::MessageType kEvent = 3, kRelayed = 2, kQuery = 5, kGraceful = 6, kManagerExit = 7,
                              kPause = 8, kStart = 10, kStop = 11, kHealth = 12, kMetrics = 13;

bool Root() { return ::geteuid() == 0; }

std::unique_ptr<RuntimeManagerBinary> Launch(Options o = {}, bool connect = true) {
  auto b = RuntimeManagerBinary::Start(std::move(o));
  EXPECT_TRUE(b) << (b ? "" : b.error().Text());
  if (!b) return nullptr;
  if (connect) {
    auto st = (*b)->Connect();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  }
  return std::move(*b);
}

tcpmsg::RuntimeRSP Ports(const tcpmsg::ResponseMessage& r) {
  auto rsp = jsoncodec::Unmarshal<tcpmsg::RuntimeRSP>(r.Response.text);
  return rsp ? *rsp : tcpmsg::RuntimeRSP{};
}

std::string ErrText(const tcpmsg::ResponseMessage& r) { return r.Err ? r.Err->Text() : ""; }

// Start bodies.
StartSpec Spec(std::string version, std::string id, std::string instance = {}) {
  StartSpec s;
  s.version = std::move(version);
  s.runtimeID = std::move(id);
  s.instanceID = std::move(instance);
  return s;
}

TEST(RuntimeManagerRequestsTest, DispatchOfEveryKind) {
  auto m = Launch();
  ASSERT_TRUE(m);
  // Health check: answered at once, no response.
  auto h = m->Send(kHealth);
  EXPECT_FALSE(h.Err);
  EXPECT_EQ(h.Code, 0);
  EXPECT_TRUE(h.Response.text.empty() || h.Response.text == "null");

  // Malformed bodies of starts and stops.
  struct Case {
    tcpmsg::MessageType kind;
    std::string body;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {kStart, "{}", "runtimeID is null"},
           {kStop, "{}", "runtimeID is null"},
           {kStart, R"({"RuntimeID":"r1","Conf":null})", "Conf is null"},
       }) {
    auto r = m->Send(c.kind, c.body);
    EXPECT_EQ(r.Code, 161908) << c.body;
    EXPECT_EQ(ErrText(r), c.err) << c.body;
  }
  auto bad = m->Send(kStart, "not json");
  EXPECT_EQ(bad.Code, 161908);
  EXPECT_FALSE(ErrText(bad).empty());
  auto unknown = m->Send(kStart, m->StartBody(Spec("cobol", "rt-x")));
  EXPECT_EQ(unknown.Code, 161908);
  EXPECT_EQ(ErrText(unknown), "the BuildArgs do not exist");

  // Metrics: a WorkerMetrics snapshot.
  auto metrics = m->Send(kMetrics);
  EXPECT_EQ(metrics.Code, 0);
  EXPECT_NE(metrics.Response.text.find("SystemResources"), std::string::npos);

  // Type 3 is relayed as type 2 with the same body and a packet id of its own; no reply.
  ASSERT_TRUE(m->SendNoReply(kEvent, "abc"));
  auto relayed = m->WaitReceived(kRelayed, 5s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->body, "abc");

  // Type 8 gets no reply, only the warning.
  ASSERT_TRUE(m->SendNoReply(kPause));
  EXPECT_TRUE(m->WaitLog("unknown request type: 8", 5s));
  // Exception query with an empty body: code 0, nothing.
  auto q = m->Send(kQuery, "");
  EXPECT_EQ(q.Code, 0);
  EXPECT_FALSE(q.Err);
  // A stop of an unknown runtime: code 0.
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("nobody")).Code, 0);

  // Two graceful exits: no reply to either; a health check still answers.
  ASSERT_TRUE(m->SendNoReply(kGraceful));
  ASSERT_TRUE(m->SendNoReply(kGraceful));
  EXPECT_EQ(m->Send(kHealth).Code, 0);
  EXPECT_EQ(m->CountLog("unknown request type: 6"), 0);
}

// The TLS material of the starts and the document the runtime must read.
taskweave::worker::config::TLSConfig SampleTLS() {
  taskweave::worker::config::TLSConfig t;
  t.DSAuthEnable = true;
  t.DSClientPublicKey = jsoncodec::Bytes{'p', 'u', 'b'};
  t.DSClientPrivateKey = jsoncodec::Bytes{};
  t.ModuleKeyData = jsoncodec::Bytes{'k', 'e', 'y', '!'};
  return t;
}
constexpr const char* kSampleTLSDoc =
    R"({"dsAuthEnable":true,"dsClientPublicKey":"cHVi","dsClientPrivateKey":"",)"
    R"("dsServerPublicKey":null,"serverAuthEnable":false,"rootCertData":null,)"
    R"("moduleCertData":null,"moduleKeyData":"a2V5IQ=="})";

std::string WriteBootstrap(const RuntimeManagerBinary& m) {
  const std::string dir = m.Root() + "/custom";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/bootstrap";
  std::ofstream(path) << "exec " << m.Root() << "/bin/twrtmstub\n";
  ::chmod(path.c_str(), 0644);
  return dir;
}

bool Gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

pid_t StubPid(const std::string& answer) { return answer.empty() ? 0 : std::atoi(answer.c_str()); }

TEST(RuntimeManagerStartTest, EveryLanguageStartsAsTheRuntimeUser) {
  if (!Root()) GTEST_SKIP() << "needs root to switch to the runtime user";
  auto m = Launch();
  ASSERT_TRUE(m);
  const std::string custom = WriteBootstrap(*m);
  struct Case {
    std::string version;
    std::string id;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"posix-custom-runtime", "rt-posix"},
                                         {"python3", "rt-py"},
                                         {"go1.x", "rt-go"},
                                         {"cpp11", "rt-cpp"}}) {
    SCOPED_TRACE(c.version);
    StartSpec spec = Spec(c.version, c.id, "ins-" + c.id);
    spec.entryFile = custom;
    spec.tls = SampleTLS();
    auto r = m->Send(kStart, m->StartBody(spec));
    ASSERT_EQ(r.Code, 0) << ErrText(r);
    auto ports = Ports(r);
    EXPECT_GT(ports.Port, 0);
    EXPECT_EQ(ports.GRPCPort, ports.Port + 1);
    EXPECT_EQ(ports.RuntimeID, c.id);
    const pid_t pid = StubPid(RuntimeManagerBinary::AskStub(ports.GRPCPort, 10s));
    ASSERT_GT(pid, 0) << "no stub answers on " << ports.GRPCPort << "\n" << m->RunLog();
    ASSERT_TRUE(m->WaitStubStarts(++n, 5s));
    auto starts = m->StubStarts();
    auto it = std::find_if(starts.begin(), starts.end(), [&](auto& s) { return s.pid == pid; });
    ASSERT_NE(it, starts.end());
    EXPECT_EQ(it->uid, 1003u);
    EXPECT_EQ(it->gid, 1003u);
    EXPECT_EQ(it->groups, "1002,1003");
    EXPECT_EQ(it->pgid, pid);
    EXPECT_EQ(it->stdinText, kSampleTLSDoc);
    EXPECT_NE(m->RunLog().find("succeed to start runtime process runtimeID " + c.id),
              std::string::npos);

    auto stop = m->Send(kStop, RuntimeManagerBinary::StopBody(c.id));
    EXPECT_EQ(stop.Code, 0) << ErrText(stop);
    EXPECT_TRUE(Gone(pid, 5s));
  }
  // Neither TLS bytes nor user values reach the log.
  const std::string log = m->RunLog();
  EXPECT_EQ(log.find("cHVi"), std::string::npos);
  EXPECT_EQ(log.find(m->RecordDir() + "]"), std::string::npos);
  EXPECT_NE(log.find("runtime request: config=&{"), std::string::npos);
}

TEST(RuntimeManagerStartTest, WithoutCredentialsTheRuntimeKeepsTheManagersIdentity) {
  Options o;
  o.setCmdCred = false;
  auto m = Launch(o);
  ASSERT_TRUE(m);
  StartSpec spec = Spec("cpp", "rt-nocred");
  auto r = m->Send(kStart, m->StartBody(spec));
  ASSERT_EQ(r.Code, 0) << ErrText(r);
  const pid_t pid = StubPid(RuntimeManagerBinary::AskStub(Ports(r).GRPCPort, 10s));
  ASSERT_GT(pid, 0);
  auto starts = m->StubStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, ::geteuid());
  EXPECT_EQ(starts[0].pgid, m->Pid());  // the manager's group
  // Both TLS switches off: still a document, with null data, then the end of input.
  EXPECT_EQ(starts[0].stdinText,
            R"({"dsAuthEnable":false,"dsClientPublicKey":null,"dsClientPrivateKey":null,)"
            R"("dsServerPublicKey":null,"serverAuthEnable":false,"rootCertData":null,)"
            R"("moduleCertData":null,"moduleKeyData":null})");
  if (Root()) {
    EXPECT_NE(m->RunLog().find("setCmdCred is off"), std::string::npos);
  }
  // The stop ends it although it has no group of its own.
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("rt-nocred")).Code, 0);
  EXPECT_TRUE(Gone(pid, 5s));
  EXPECT_TRUE(m->Running());
}

TEST(RuntimeManagerStartTest, RepeatedStartsReplacementAndConcurrentDuplicates) {
  auto m = Launch();
  ASSERT_TRUE(m);
  const std::string body1 = m->StartBody(Spec("cpp", "N1", "I"));
  auto first = m->Send(kStart, body1);
  ASSERT_EQ(first.Code, 0) << ErrText(first);
  auto again = m->Send(kStart, body1);
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(again.Response.text, first.Response.text);
  const pid_t pid1 = StubPid(RuntimeManagerBinary::AskStub(Ports(first).GRPCPort, 10s));
  ASSERT_GT(pid1, 0);
  EXPECT_EQ(m->StubStarts().size(), 1u);

  // N2 for the same instance replaces N1.
  auto second = m->Send(kStart, m->StartBody(Spec("cpp", "N2", "I")));
  ASSERT_EQ(second.Code, 0) << ErrText(second);
  EXPECT_TRUE(Gone(pid1, 5s));
  EXPECT_NE(Ports(second).Port, 0);
  // N1's ports were given back: a start of another runtime may take them again.
  EXPECT_GT(StubPid(RuntimeManagerBinary::AskStub(Ports(second).GRPCPort, 10s)), 0);

  // Two identical starts at once: one process, the same ports for both.
  const std::string body3 = m->StartBody(Spec("cpp", "N3", "J"));
  auto a = std::async(std::launch::async, [&] { return m->Send(kStart, body3); });
  auto b = std::async(std::launch::async, [&] { return m->Send(kStart, body3); });
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.Code, 0);
  EXPECT_EQ(rb.Code, 0);
  EXPECT_EQ(ra.Response.text, rb.Response.text);
  ASSERT_TRUE(m->WaitStubStarts(3, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->StubStarts().size(), 3u);

  // Instance-less runtimes never stop each other.
  auto x = m->Send(kStart, m->StartBody(Spec("cpp", "X1")));
  auto y = m->Send(kStart, m->StartBody(Spec("cpp", "X2")));
  ASSERT_EQ(x.Code, 0);
  ASSERT_EQ(y.Code, 0);
  EXPECT_GT(StubPid(RuntimeManagerBinary::AskStub(Ports(x).GRPCPort, 10s)), 0);
  EXPECT_GT(StubPid(RuntimeManagerBinary::AskStub(Ports(y).GRPCPort, 10s)), 0);
}

TEST(RuntimeManagerStartTest, FailedAttemptsRetryAndFreeTheirPorts) {
  Options o;
  o.retryTimes = 2;
  o.portNum = 2;
  auto m = Launch(o);
  ASSERT_TRUE(m);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = m->Send(kStart, m->StartBody(Spec("python9.9", "rt-missing")));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.Code, 161908);
  EXPECT_EQ(ErrText(r), "exec: \"python9.9\": executable file not found in $PATH");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(m->CountLog("failed to start runtime rt-missing, error: "), 2);
  EXPECT_EQ(m->CountLog(", try again"), 2);

  // The two ports are free again; once taken, the range is exhausted.
  auto ok = m->Send(kStart, m->StartBody(Spec("cpp", "rt-a")));
  ASSERT_EQ(ok.Code, 0) << ErrText(ok);
  auto none = m->Send(kStart, m->StartBody(Spec("cpp", "rt-b")));
  EXPECT_EQ(none.Code, 161907);
  EXPECT_EQ(ErrText(none), "no port available");
  EXPECT_TRUE(m->WaitLog("failed to start runtime rt-b because no available ports", 2s));
  ASSERT_TRUE(m->WaitStubStarts(1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->StubStarts().size(), 1u);
}

TEST(RuntimeManagerStartTest, AFullHandlerPoolHoldsBackTheNextRequestAndHealthChecks) {
  Options o;
  o.retryTimes = 1;  // every start below takes 1 s
  o.portNum = 400;
  auto m = Launch(o);
  ASSERT_TRUE(m);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<tcpmsg::ResponseMessage>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::async(std::launch::async, [&, i] {
      return m->Send(kStart, m->StartBody(Spec("python9.9", "slow-" + std::to_string(i))));
    }));
  }
  ASSERT_TRUE(m->WaitLog(", try again", 10s, 100));
  auto extra = std::async(std::launch::async, [&] { return m->Send(kQuery, ""); });
  std::this_thread::sleep_for(50ms);
  const auto h0 = std::chrono::steady_clock::now();
  auto health = m->Send(kHealth);
  const auto healthAt = std::chrono::steady_clock::now();
  EXPECT_EQ(health.Code, 0);
  EXPECT_EQ(extra.get().Code, 0);
  // Both waited for a start to end (about 1 s after it began).
  EXPECT_GE(healthAt - t0, 900ms);
  EXPECT_GE(healthAt - h0, 300ms);
  for (auto& f : slow) EXPECT_EQ(f.get().Code, 161908);
  // Idle again: a health check is answered at once.
  const auto q0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m->Send(kHealth).Code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - q0, 1s);
}

TEST(RuntimeManagerSupervisionTest, AnInstanceLessRuntimeIsRestartedOnItsPortsWithItsTLS) {
  auto m = Launch();
  ASSERT_TRUE(m);
  StartSpec spec = Spec("cpp", "rt-restart");
  spec.userEnvs = {{"STUB_EXIT_TIMES", "11"}};
  spec.tls = SampleTLS();
  auto r = m->Send(kStart, m->StartBody(spec));
  ASSERT_EQ(r.Code, 0) << ErrText(r);
  // Eleven exits, each restarted after 1 s, then the twelfth start serves on the same port.
  const pid_t pid = StubPid(RuntimeManagerBinary::AskStub(Ports(r).GRPCPort, 45s));
  ASSERT_GT(pid, 0) << m->RunLog();
  auto starts = m->StubStarts();
  ASSERT_EQ(starts.size(), 12u);
  for (const auto& s : starts) EXPECT_EQ(s.stdinText, kSampleTLSDoc) << s.pid;
  EXPECT_EQ(m->CountLog("runtime process status: exit status 3, exit code: 3 with runtimeID: "
                        "rt-restart"),
            2);  // the 1st and the 11th
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("rt-restart")).Code, 0);
  EXPECT_TRUE(Gone(pid, 5s));
}

TEST(RuntimeManagerSupervisionTest, NoRestartWithAnInstanceOrAfterAStop) {
  auto m = Launch();
  ASSERT_TRUE(m);
  // With an instance: the ended runtime keeps its ports until the stop.
  StartSpec bound = Spec("cpp", "rt-bound", "ins-1");
  bound.userEnvs = {{"STUB_EXIT_TIMES", "5"}};
  ASSERT_EQ(m->Send(kStart, m->StartBody(bound)).Code, 0);
  ASSERT_TRUE(m->WaitStubStarts(1, 5s));

  // Without one, stopped during the pause after its exit.
  StartSpec loose = Spec("cpp", "rt-loose");
  loose.userEnvs = {{"STUB_EXIT_TIMES", "5"}};
  ASSERT_EQ(m->Send(kStart, m->StartBody(loose)).Code, 0);
  ASSERT_TRUE(m->WaitStubStarts(2, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("rt-loose")).Code, 0);
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("rt-loose")).Code, 0);  // twice
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(m->StubStarts().size(), 2u);
  EXPECT_EQ(m->CountLog("runtime process status:"), 0);
  EXPECT_EQ(m->Send(kStop, RuntimeManagerBinary::StopBody("rt-bound")).Code, 0);
  EXPECT_TRUE(m->WaitLog("runtime rt-loose does not exist at current runtime manager", 2s));
}

TEST(RuntimeManagerSupervisionTest, ExceptionQueries) {
  Options o;
  o.pathStubs["sudo"] =
      "#!/bin/bash\necho 'x killed as a result of limit of /kubepods/pod1'\n"
      "echo 'Memory cgroup out of memory: Kill process 4242 (runtime)'\n";
  auto m = Launch(o);
  ASSERT_TRUE(m);
  const std::string dir = m->LogsDir() + "/log/exception";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/BackTrace_rt-crash.log") << "frame 1\nframe 2\n";
  auto found = m->Send(kQuery, "rt-crash");
  EXPECT_EQ(found.Code, 0);
  EXPECT_EQ(found.Response.text, R"("frame 1\nframe 2\n")");
  // Before any start the kernel log is not read.
  auto missing = m->Send(kQuery, "rt-none");
  EXPECT_EQ(missing.Code, 161908);
  EXPECT_NE(ErrText(missing).find("getExceptionLog open "), std::string::npos);
  // Armed by a start: the fake kernel log shows a memory kill.
  (void)m->Send(kStart, m->StartBody(Spec("cpp", "rt-arm")));
  auto oom = m->Send(kQuery, "rt-none");
  EXPECT_EQ(oom.Code, 4018);
  EXPECT_EQ(ErrText(oom), "runtime process may be killed with OOM");
}

TEST(RuntimeManagerLifeTest, SignalThenGracefulExitEndsTheManagerAndLeavesRuntimes) {
  auto m = Launch();
  ASSERT_TRUE(m);
  auto r = m->Send(kStart, m->StartBody(Spec("cpp", "rt-alive", "ins-a")));
  ASSERT_EQ(r.Code, 0);
  const pid_t pid = StubPid(RuntimeManagerBinary::AskStub(Ports(r).GRPCPort, 10s));
  ASSERT_GT(pid, 0);
  m->Signal(SIGINT);
  ASSERT_TRUE(m->WaitReceived(kManagerExit, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m->Running());
  ASSERT_TRUE(m->SendNoReply(kGraceful));
  EXPECT_EQ(m->WaitExit(5s), 0);
  EXPECT_EQ(::kill(pid, 0), 0);  // the runtime lives on
  const std::string log = m->RunLog();
  EXPECT_NE(log.find("runtime-manager received termination signal, shutdown"), std::string::npos);
  EXPECT_NE(log.find("runtimeID[rt-alive]: received termination signal, shutdown"),
            std::string::npos);
  EXPECT_NE(log.find("runtime-manager shutdown after processing graceful exit"), std::string::npos);
}

TEST(RuntimeManagerLifeTest, WithoutGracefulExitTheWaitEndsAfterThirtySeconds) {
  auto m = Launch({}, /*connect=*/false);
  ASSERT_TRUE(m);
  const auto t0 = std::chrono::steady_clock::now();
  m->Signal(SIGTERM);
  EXPECT_EQ(m->WaitExit(40s), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 35s);
  EXPECT_NE(m->RunLog().find("runtime-manager graceful shutdown timeout"), std::string::npos);
}

TEST(RuntimeManagerLifeTest, EndsOfTheProcess) {
  {  // The worker says goodbye and closes: the manager ends at once.
    auto m = Launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->SendNoReply(kGraceful));
    std::this_thread::sleep_for(100ms);
    m->CloseConnection();
    EXPECT_EQ(m->WaitExit(5s), 0);
    EXPECT_NE(m->RunLog().find("process exit signal is closed"), std::string::npos);
  }
  {  // A second signal ends it with status 1.
    auto m = Launch();
    ASSERT_TRUE(m);
    m->Signal(SIGINT);
    ASSERT_TRUE(m->WaitLog("runtime-manager received termination signal, shutdown", 5s));
    m->Signal(SIGINT);
    EXPECT_EQ(m->WaitExit(5s), 1);
  }
}

TEST(RuntimeManagerLifeTest, StartUpFailures) {
  {  // A flag of the launcher only: the module's own parser refuses it.
    Options o;
    o.extraArgs = {"--cpu", "500"};
    auto b = RuntimeManagerBinary::Start(o, /*waitListening=*/false);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->WaitExit(10s), 2);
    EXPECT_NE((*b)->Stderr().find("flag provided but not defined: -cpu"), std::string::npos);
    EXPECT_EQ((*b)->RunLog(), "");
  }
  {  // No configuration file.
    Options o;
    o.writeConfig = false;
    auto b = RuntimeManagerBinary::Start(o, false);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->WaitExit(10s), 1);
    EXPECT_NE((*b)->RunLog().find("failed to get config with error: "), std::string::npos);
  }
  {  // The server port is taken: three attempts, then the end.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    Options o;
    o.serverPort = ntohs(sa.sin_port);
    const auto t0 = std::chrono::steady_clock::now();
    auto b = RuntimeManagerBinary::Start(o, false);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->WaitExit(10s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_NE((*b)->RunLog().find("failed to listen on 127.0.0.1:" + std::to_string(o.serverPort) +
                                  ", err: "),
              std::string::npos);
    ::close(fd);
  }
  {  // A negative retry count is reported and counts as none.
    Options o;
    o.retryTimes = -1;
    auto m = Launch(o);
    ASSERT_TRUE(m);
    EXPECT_NE(m->RunLog().find("the config param retryTimes is invalid"), std::string::npos);
    auto r = m->Send(kStart, m->StartBody(Spec("python9.9", "rt-once")));
    EXPECT_EQ(r.Code, 161908);
    EXPECT_EQ(m->CountLog("try again"), 0);
  }
}

// The module's start, from the launch until its server port listens, stays within a generous
// bound: ten times the 50 ms a module start should take (sanitizer builds another ten times),
// for the fastest of three starts, so a busy machine does not fail it.
TEST(RuntimeManagerStartTest, StartsWithinItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kBound = 5000ms;
#else
  constexpr auto kBound = 500ms;
#endif
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = RuntimeManagerBinary::Start(Options{});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(m) << m.error().Text();
    fastest = std::min(fastest, took);
  }
  EXPECT_LE(fastest, kBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count() << " ms";
}

}  // namespace
