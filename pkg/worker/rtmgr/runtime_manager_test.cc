/*
 * Drives RuntimeManager through its connection code against a fake runtime manager, which SetUp
 * starts and whose port goes into the worker configuration. Tests set the fake's answers per
 * message kind, call the manager, then compare error texts, the configuration in the table and the
 * request bodies the fake received. The runtime table and reference count tests never connect and
 * build the manager directly. In the fixture tests the manager is a local of the test body, so it
 * is gone before TearDown stops the fake. The stress test at the end has no fixture and makes a
 * new fake and manager each round.
 */
#include "pkg/worker/rtmgr/runtime_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/worker/config/layers.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::rtmgr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tcpmsg = common::tcpmsg;
using test::support::fakertm::FakeRuntimeManager;

// Has to be the same key for encrypting the private key file and for the workKey option, or the
// TLS test could not get "CPRIV" back.
constexpr const char* kWorkKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Expected when no connection was ever made; a connection that was made and then lost gives code
// 161906 instead.
constexpr const char* kBroken = "the connection between worker and runtime-manager is broken";

class RuntimeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep tests that run in parallel from sharing, and
    // deleting, one another's files.
    dir_ = fs::temp_directory_path() /
           ("rtmgr-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(fake_.Start());
    // The port is known only once the fake has started, so this follows Start. It stays set after
    // fake_.Stop(), which lets a test dial a port where nobody answers.
    worker_.Runtime.RMConfig.ServerPort = fake_.Port();
  }
  void TearDown() override {
    fake_.Stop();
    fs::remove_all(dir_);
  }
  // The lambdas capture the fixture, so a manager built from these options must not outlive it.
  // Pauses are recorded, not slept, so failed dials cost no waiting, and the 150 ms reply timeout
  // keeps the unanswered requests short.
  RuntimeManagerOptions Options() {
    RuntimeManagerOptions o;
    o.workerConfig = [this]() -> Result<config::Configuration*> { return &worker_; };
    o.workKey = [](std::string_view) { return std::string(kWorkKey); };
    o.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    o.connectAttempts = 3;
    o.conn.replyTimeout = 150ms;
    return o;
  }
  // Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function
  // that returns one. A failed connection therefore marks the test as failed but still hands back
  // a manager.
  std::unique_ptr<RuntimeManager> Connected() {
    auto m = std::make_unique<RuntimeManager>(Options());
    EXPECT_TRUE(m->InitDefaultRuntimeManagerClient());
    auto conf = std::make_shared<config::Configuration>();
    conf->Runtime.Language = "python3.9";
    EXPECT_TRUE(m->AddRuntime("rt-1", conf));
    return m;
  }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
  FakeRuntimeManager fake_;
  config::Configuration worker_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RuntimeManagerTest, RuntimeTable) {
  RuntimeManager m(Options());
  auto a = std::make_shared<config::Configuration>();
  EXPECT_TRUE(m.AddRuntime("rt-1", a));
  // The second add carries a different configuration; the pointer comparison below shows that the
  // refused add did not replace the first.
  EXPECT_FALSE(m.AddRuntime("rt-1", std::make_shared<config::Configuration>()));
  EXPECT_EQ(m.GetRuntime("rt-1"), a);
  m.DeleteRuntime("rt-1");
  EXPECT_EQ(m.GetRuntime("rt-1"), nullptr);
}

TEST_F(RuntimeManagerTest, WithoutConnection) {
  fake_.Stop();  // nobody listens on the port any more
  test::support::logging::LogCapture capture;
  RuntimeManager m(Options());
  ASSERT_TRUE(m.AddRuntime("rt-1", std::make_shared<config::Configuration>()));
  EXPECT_EQ(m.StartRuntimeProcess("rt-1", "t").error().Text(), kBroken);
  EXPECT_EQ(m.StopRuntimeProcess("rt-1", "j").error().Text(), kBroken);
  EXPECT_FALSE(m.CheckHealth());
  EXPECT_FALSE(m.GetMetrics());
  EXPECT_EQ(m.QueryRuntimeException("rt-1").error().Text(), kBroken);
  // An unknown ID is reported ahead of the missing connection: rt-1 is in the table and gets the
  // connection error, rt-2 is not and gets the ID error.
  EXPECT_EQ(m.StartRuntimeProcess("rt-2", "t").error().Text(), "runtime ID rt-2 not exists");
  EXPECT_EQ(m.StopRuntimeProcess("rt-2", "j").error().Text(), "runtime ID rt-2 not exists");

  EXPECT_FALSE(m.InitDefaultRuntimeManagerClient());
  // Three attempts give three pauses, so the manager also pauses after the last failed dial,
  // before it gives up.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, 1000ms));
  // Attempts are logged counting from 1: "retry: 1/3", "retry: 2/3", "retry: 3/3", once each.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(capture.Count("retry: " + std::to_string(i) + "/3"), 1) << capture.Text();
  }
  EXPECT_EQ(capture.Count("failed to new runtime manager client, error: "), 1);
}

TEST_F(RuntimeManagerTest, NoAnswers) {
  // The silent fake still accepts the connection, so Connected() succeeds at the first dial and no
  // pause is recorded; the requests are what go unanswered.
  fake_.SetSilent(true);
  auto m = Connected();
  EXPECT_TRUE(pauses_.empty());
  // A timeout is reported with code 0, the same code a good reply carries, so the code alone does
  // not tell success from failure.
  EXPECT_EQ(m->StartRuntimeProcess("rt-1", "t").error().Text(),
            "code: 0, msg: read response timeout");
  EXPECT_EQ(m->StopRuntimeProcess("rt-1", "j").error().Text(),
            "code: 0, msg: read response timeout");
  EXPECT_FALSE(m->CheckHealth());
  EXPECT_FALSE(m->GetMetrics());
  EXPECT_EQ(m->QueryRuntimeException("rt-1").error().Text(),
            "wrong exception type with code: 0, msg: read response timeout");
}

TEST_F(RuntimeManagerTest, Replies) {
  fake_.SetAnswer(MsgStartRuntime, FakeRuntimeManager::Reply(
                                       0, R"({"Port":31001,"GRPCPort":31002,"RuntimeID":"rt-1"})"));
  fake_.SetAnswer(MsgGetMetrics, FakeRuntimeManager::Reply(
                                     0, R"({"SystemResources":{"CPU":{"totalResource":1000}}})"));
  fake_.SetAnswer(MsgQueryException, FakeRuntimeManager::Reply(0, R"("stack trace")"));
  auto m = Connected();
  ASSERT_TRUE(m->StartRuntimeProcess("rt-1", "trace-1"));
  // The ports from the reply are written into the configuration held by the table, so a later
  // GetRuntime sees them.
  EXPECT_EQ(m->GetRuntime("rt-1")->Runtime.RPCPort, 31001);
  EXPECT_EQ(m->GetRuntime("rt-1")->Runtime.GRPCPort, 31002);
  auto start = UnmarshalRequestBody(*fake_.WaitFor(MsgStartRuntime, 1s));
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->Conf);
  // Version is filled from Runtime.Language, which Connected() set to "python3.9".
  EXPECT_EQ(start->Version, "python3.9");
  EXPECT_EQ(start->RuntimeID, "rt-1");
  EXPECT_EQ(start->TraceID, "trace-1");
  EXPECT_EQ(start->JobID, "");

  ASSERT_TRUE(m->StopRuntimeProcess("rt-1", "job-1"));
  // Compares the exact text, so field order and the empty fields count too: a stop sends a null
  // Conf, the runtime ID and the job ID.
  EXPECT_EQ(*fake_.WaitFor(MsgStopRuntime, 1s),
            R"({"Conf":null,"Version":"","RuntimeID":"rt-1","TraceID":"","JobID":"job-1"})");
  EXPECT_NE(m->GetRuntime("rt-1"), nullptr);  // the table entry stays

  // No answer was set for the health check or the stop above, so both rely on the fake's default
  // reply being a success.
  EXPECT_TRUE(m->CheckHealth());
  auto metrics = m->GetMetrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->SystemResources->at("CPU").TotalResource, 1000);
  // The reply body is a JSON string and comes back without its quotes, while the request body
  // checked next is the bare runtime ID, not JSON.
  EXPECT_EQ(*m->QueryRuntimeException("rt-1"), "stack trace");
  EXPECT_EQ(*fake_.WaitFor(MsgQueryException, 1s), "rt-1");

  // Refusals carry the runtime manager's code and text.
  struct Case {
    MessageType kind;
    FakeRuntimeManager::Answer answer;
    std::function<std::string()> call;
    std::string want;
  };
  // Code 0 is not enough where a body is decoded: a Port of "x" is not a number and fails the
  // start, and "[]" is not the object the metrics need, so GetMetrics gives nothing.
  const Case cases[] = {
      {MsgStartRuntime, FakeRuntimeManager::Reply(161907, "", "no free port"),
       [&] { return m->StartRuntimeProcess("rt-1", "t").error().Text(); },
       "code: 161907, msg: no free port"},
      {MsgStartRuntime, FakeRuntimeManager::Reply(0, R"({"Port":"x"})"),
       [&] { return m->StartRuntimeProcess("rt-1", "t").error().Text(); },
       "failed to unmarshal runtime response"},
      {MsgStopRuntime, FakeRuntimeManager::Reply(161908, "", "bad body"),
       [&] { return m->StopRuntimeProcess("rt-1", "j").error().Text(); },
       "code: 161908, msg: bad body"},
      {MsgQueryException, FakeRuntimeManager::Reply(4018),
       [&] { return m->QueryRuntimeException("rt-1").error().Text(); }, "code: 4018, msg: "},
      {MsgHealthCheck, FakeRuntimeManager::Reply(1),
       [&] { return std::string(m->CheckHealth() ? "true" : "false"); }, "false"},
      {MsgGetMetrics, FakeRuntimeManager::Reply(0, "[]"),
       [&] { return std::string(m->GetMetrics() ? "some" : "none"); }, "none"},
  };
  for (const auto& tc : cases) {
    // Replaces the answer set earlier for this kind, so it must come before the call.
    fake_.SetAnswer(tc.kind, tc.answer);
    EXPECT_EQ(tc.call(), tc.want);
  }
}

TEST_F(RuntimeManagerTest, LostConnection) {
  auto m = Connected();
  fake_.CloseConnection();
  // The manager notices the closed connection on its own time, so the test polls for up to 200 x 5
  // ms = 1 s; without the wait the calls below could still find it connected.
  for (int i = 0; i < 200 && m->Conn()->IsConnected(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(m->Conn()->IsConnected());
  EXPECT_EQ(m->StartRuntimeProcess("rt-1", "t").error().Text(),
            "code: 161906, msg: runtime-manager process exited");
  EXPECT_EQ(m->StopRuntimeProcess("rt-1", "j").error().Text(),
            "code: 161906, msg: runtime-manager process exited");
  EXPECT_FALSE(m->CheckHealth());
  // Never re-created.
  EXPECT_TRUE(m->InitDefaultRuntimeManagerClient());
  // The second Init reported success although the old, ended connection is still the one in place,
  // so its success does not mean that the connection is alive.
  EXPECT_FALSE(m->Conn()->IsConnected());
}

TEST_F(RuntimeManagerTest, TLSMaterialSentThenWiped) {
  auto m = Connected();
  fake_.SetAnswer(MsgStartRuntime, FakeRuntimeManager::Reply(0, R"({"Port":1})"));
  auto conf = m->GetRuntime("rt-1");
  // GetRuntime returns the table's own shared configuration, so changes made through this
  // reference are what the start reads.
  auto& r = conf->Runtime;
  r.DataSystemAuthEnable = true;
  r.TlsEnable = true;
  r.ServerPublicKey = Write("server.pub", "SPUB");
  r.ClientPublicKey = Write("client.pub", "CPUB");
  // Stored encrypted; the "CPRIV" expected in the sent message shows that the key is decrypted
  // before sending.
  r.ClientPrivateKey = Write("client.key", *common::crypto::Encrypt("CPRIV", kWorkKey));
  r.RootCAFile = Write("ca.crt", "CA");
  r.ModuleCertFile = Write("module.crt", "CERT");
  r.ModuleKeyFile = (dir_ / "missing.key").string();  // unreadable: left empty, start goes on
  ASSERT_TRUE(m->StartRuntimeProcess("rt-1", "t"));

  auto sent = UnmarshalRequestBody(*fake_.WaitFor(MsgStartRuntime, 1s));
  ASSERT_TRUE(sent && sent->Conf);
  const auto& t = sent->Conf->Runtime.TLSConfig;
  auto text = [](const std::optional<config::TLSConfig::Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
  };
  EXPECT_TRUE(t.DSAuthEnable);
  EXPECT_EQ(text(t.DSServerPublicKey), "SPUB");
  EXPECT_EQ(text(t.DSClientPublicKey), "CPUB");
  EXPECT_EQ(text(t.DSClientPrivateKey), "CPRIV");
  EXPECT_EQ(text(t.RootCertData), "CA");
  EXPECT_EQ(text(t.ModuleCertData), "CERT");
  EXPECT_EQ(text(t.ModuleKeyData), "<none>");

  // In the table every byte is zero now.
  for (const auto* b :
       {&r.TLSConfig.DSServerPublicKey, &r.TLSConfig.DSClientPublicKey,
        &r.TLSConfig.DSClientPrivateKey, &r.TLSConfig.RootCertData, &r.TLSConfig.ModuleCertData}) {
    ASSERT_TRUE(b->has_value());
    // Wiping overwrites the bytes in place and keeps the length: "SPUB" becomes four zeros, and
    // "CPRIV" five in the check after the failed start.
    EXPECT_EQ(**b, config::TLSConfig::Bytes((*b)->size(), 0));
  }
  // Also when the start fails.
  fake_.SetAnswer(MsgStartRuntime, FakeRuntimeManager::Reply(161908));
  EXPECT_FALSE(m->StartRuntimeProcess("rt-1", "t"));
  EXPECT_EQ(*r.TLSConfig.DSClientPrivateKey, config::TLSConfig::Bytes(5, 0));
}

TEST_F(RuntimeManagerTest, CodeReferenceCounts) {
  RuntimeManager m(Options());
  auto layers = [](const std::string& json) { return common::jsoncodec::Base64Encode(json); };
  config::Configuration a;
  a.Deployment.DeployType = "s3";
  a.Deployment.BucketID = "b";
  a.Deployment.ObjectID = "f1";
  a.Deployment.LayerInfo =
      layers(R"([{"bucketId":"lb","objectId":"shared"},{"bucketId":"lb","objectId":"a"}])");
  // Copied after the deploy type and layers were set, so b shares the layer "shared" with a and
  // differs in its object and in lacking layer "a". The copies below likewise change just what
  // their case needs.
  config::Configuration b = a;
  b.Deployment.ObjectID = "f2";
  b.Deployment.LayerInfo = layers(R"([{"bucketId":"lb","objectId":"shared"}])");
  config::Configuration local = a;
  local.Deployment.DeployType = "local";
  config::Configuration badLayers = a;
  badLayers.Deployment.ObjectID = "f3";
  // Not valid Base64, so decoding fails before any JSON is read.
  badLayers.Deployment.LayerInfo = "!!";

  std::vector<std::vector<std::string>> released;
  auto cb = [&](const config::Configuration&, const std::vector<std::string>& keys) {
    released.push_back(keys);
  };
  m.UpdateCodeReferInfo(&a, 1, cb);
  m.UpdateCodeReferInfo(&b, 1, cb);
  m.UpdateCodeReferInfo(&local, 1, cb);
  m.UpdateCodeReferInfo(nullptr, 1, cb);
  EXPECT_EQ(released.size(), 2u);  // not called for "local" or an absent configuration
  EXPECT_EQ(m.FuncCodeReferCount("func/b/f1"), 1);
  EXPECT_EQ(m.FuncCodeReferCount("func/b/f2"), 1);
  // Counted once for a and once for b.
  EXPECT_EQ(m.LayerCodeReferCount("lb/shared"), 2);
  EXPECT_EQ(m.LayerCodeReferCount("lb/a"), 1);
  EXPECT_EQ(m.LayerCodeReferCount("lb/none"), -1);

  m.UpdateCodeReferInfo(&a, -1, cb);
  // Taking a away lowers "shared" from 2 to 1, which keeps it, and "a" from 1 to 0, which releases
  // it. The function key comes first in the list, and released keys leave the maps, hence the -1
  // below.
  EXPECT_EQ(released.back(), (std::vector<std::string>{"func/b/f1", "lb/a"}));
  EXPECT_EQ(m.LayerCodeReferCount("lb/shared"), 1);
  EXPECT_EQ(m.FuncCodeReferCount("func/b/f1"), -1);
  m.UpdateCodeReferInfo(&b, -1, cb);
  EXPECT_EQ(released.back(), (std::vector<std::string>{"func/b/f2", "lb/shared"}));

  // A layer list that does not decode counts the function only.
  m.UpdateCodeReferInfo(&badLayers, 1, cb);
  // The callback runs on increments too, then with an empty key list.
  EXPECT_TRUE(released.back().empty());
  EXPECT_EQ(m.FuncCodeReferCount("func/b/f3"), 1);
  EXPECT_EQ(m.LayerCodeReferCount("lb/a"), -1);
}

}  // namespace
}  // namespace taskweave::worker::rtmgr

namespace taskweave::worker::rtmgr {
namespace {

// Many senders at once, the runtime manager going away under them, repeated start and stop.
TEST(RuntimeManagerStressTest, ConcurrentRequestsWhileTheConnectionEnds) {
  // The round number is also the delay in milliseconds before the connection is cut, 0 to 7, so
  // the cut falls at different points of the senders' work.
  for (int round = 0; round < 8; ++round) {
    FakeRuntimeManager fake;
    ASSERT_TRUE(fake.Start());
    config::Configuration worker;
    worker.Runtime.RMConfig.ServerPort = fake.Port();
    RuntimeManagerOptions o;
    o.workerConfig = [&]() -> Result<config::Configuration*> { return &worker; };
    o.conn.replyTimeout = 500ms;
    auto m = std::make_unique<RuntimeManager>(o);
    ASSERT_TRUE(m->InitDefaultRuntimeManagerClient());
    config::Configuration code;
    code.Deployment.DeployType = "s3";
    code.Deployment.BucketID = "b";
    code.Deployment.ObjectID = "o";
    std::atomic<int> healthy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          if (m->CheckHealth()) ++healthy;
          // Each thread adds before it takes away, so the shared count never drops below zero and
          // ends at zero, whatever the interleaving. A null callback is accepted.
          m->UpdateCodeReferInfo(&code, 1, nullptr);
          m->UpdateCodeReferInfo(&code, -1, nullptr);
          (void)m->AddRuntime("rt-" + std::to_string(t) + "-" + std::to_string(i),
                              std::make_shared<config::Configuration>());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    fake.CloseConnection();
    for (auto& th : threads) th.join();
    // Read after all threads have joined: the last decrement removed the key, so it is no longer
    // counted.
    EXPECT_EQ(m->FuncCodeReferCount("func/b/o"), -1);
    // 4 threads x 25 checks give at most 100 successes. There is no lower bound, because the cut
    // may come before the first reply.
    EXPECT_LE(healthy.load(), 100);
    // Destroys the manager while the fake is still running, and before the worker configuration
    // its options refer to goes out of scope.
    m.reset();
    fake.Stop();
  }
}

}  // namespace
}  // namespace taskweave::worker::rtmgr
