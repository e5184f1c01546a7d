/*
 * Tests key parsing, scheduler choice and the three lease requests against a scripted stream,
 * without a bus or etcd. Events built by Put and Delete fill the provider, a queued Reply decides
 * how the next send ends, and the messages recorded by FakeStream are then inspected. Replies must
 * be queued before the call that consumes them. No test arms a lease, so no retain or release is
 * started by a timer.
 */
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "pkg/common/concurrency/clock.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::instancepool {
namespace {

using runtime_rpc::StreamingMessage;

// Answers each SendAndWaitNotify with the next scripted reply and keeps what was sent.
class FakeStream : public grpc::Stream {
 public:
  // One scripted outcome: either a failed send, or a notification whose message is the JSON text
  // that the code under test parses.
  struct Reply {
    std::string error;  // non-empty: the send fails with it
    int code = 0;
    std::string message;
  };
  Status Close() override { return Ok(); }
  void RegisterReconnectionFunc(std::function<void()>) override {}
  Status Send(StreamingMessage) override { return Ok(); }
  Result<StreamingMessage> SendAndWait(StreamingMessage m) override { return m; }
  Status SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                           const grpc::IfNotifyRequestNeeded&, StreamingMessage*,
                           grpc::NotifyRequest* notify, std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu);
    // Recorded before the outcome is decided, so sends that are scripted to fail show up in the
    // records too.
    sent.push_back(message);
    limits.push_back(limit);
    requestIDs.emplace_back(requestID);
    // With nothing queued the send still succeeds, carrying code 0 and an empty message.
    Reply r = replies.empty() ? Reply{} : replies.front();
    if (!replies.empty()) replies.pop_front();
    if (!r.error.empty()) return Fail(r.error);
    notify->set_requestid(std::string(requestID));
    notify->set_code(static_cast<::common::ErrorCode>(r.code));
    notify->set_message(r.message);
    return Ok();
  }
  std::mutex mu;
  std::deque<Reply> replies;
  std::vector<StreamingMessage> sent;
  std::vector<std::string> requestIDs;
  std::vector<std::chrono::milliseconds> limits;
};

// Splits into 13 parts, the first one empty because of the leading slash; the last part, sched-a,
// becomes the instance name.
const std::string kKeyA =
    "/zd/instance/business/b1/tenant/t1/function/0-system-faasscheduler/version/v1/az/sched-a";
const std::string kKeyB =
    "/zd/instance/business/b1/tenant/t1/function/0-system-faasscheduler/version/v1/az/sched-b";

common::etcd3::Event Put(const std::string& key) {
  common::etcd3::Event e;
  e.Type = common::etcd3::Event::PUT;
  e.Key = key;
  // The handler works from the key, so this text must have no effect.
  e.Value = "ignored";
  return e;
}
common::etcd3::Event Delete(const std::string& key) {
  auto e = Put(key);
  e.Type = common::etcd3::Event::DELETE;
  return e;
}

// Beyond the valid key, the cases cover one part too few, one part too many, the right shape with
// another function name, and a name that merely contains "faasscheduler".
TEST(FaaSSchedulerKeyTest, FilterTable) {
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {kKeyA, true},
      {"/zd/instance/business/b1/tenant/t1/function/0-system-faasscheduler/version/v1/az", false},
      {kKeyA + "/extra", false},
      {"/zd/instance/business/b1/tenant/t1/function/0-svc-fn/version/v1/az/i1", false},
      {"/zd/instance/business/b1/tenant/t1/function/myfaasschedulerx/version/v1/az/i1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFaaSScheduler(c.key), c.want) << c.key;
  auto info = ParseInstanceInfoFromEtcdPath(kKeyA);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (InstanceInfo{"t1", "0-system-faasscheduler", "v1", "sched-a"}));
  auto bad = ParseInstanceInfoFromEtcdPath("/zd/instance/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unexpected etcd path format: /zd/instance/x");
}

class ProviderTest : public ::testing::Test {
 protected:
  // Order matters: the provider refers to the stream, clock and timers, and members are destroyed
  // in reverse, so it must stay declared last.
  FakeStream stream;
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers{clock};
  // The runtime's run executes the work at once on the calling thread, which leaves no background
  // executor to wait for.
  InstanceFromFaaSScheduler provider{stream, LeaseRuntime{&clock, &timers, [](auto fn) { fn(); }}};
};

TEST_F(ProviderTest, DuplicatePutKeepsOneEntryAndNoSchedulerSendsNothing) {
  auto none = provider.Get("r", "t", "t1/fn/1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no avaiable faas scheduler was found");
  // Get must give up at the blank name from the balancer, before a request is built.
  EXPECT_TRUE(stream.sent.empty());
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Put(kKeyA)));
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Put(kKeyA)));
  EXPECT_EQ(provider.Size(), 1u);
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Delete(kKeyA)));
  EXPECT_EQ(provider.Size(), 0u);
  // One ring node only: after the delete nothing is left to pick.
  EXPECT_EQ(provider.Pick("t1/fn/1"), "");
  // Splits into four parts instead of 13, so the handler returns an error and adds nothing.
  auto bad = Put("/zd/instance/short");
  auto st = provider.ProcessFaaSSchedulerEvent(bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("failed to parse event key of "), std::string::npos);
}

// One function key has to stick to one scheduler while the set is unchanged, and go to the
// remaining one once its own is deleted.
TEST_F(ProviderTest, KeyKeepsItsSchedulerAndMovesWhenItLeaves) {
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Put(kKeyA)));
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Put(kKeyB)));
  const std::string first = provider.Pick("t1/fn/1");
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(provider.Pick("t1/fn/1"), first);
  // Which of the two was picked depends on the hash, so the key to delete is derived from the
  // answer.
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Delete(first == "sched-a" ? kKeyA : kKeyB)));
  // The provider's balancer was built on this fake clock, so its time moves only when the test
  // advances it.
  clock.Advance(std::chrono::seconds(2));
  const std::string moved = provider.Pick("t1/fn/1");
  EXPECT_FALSE(moved.empty());
  EXPECT_NE(moved, first);
}

TEST_F(ProviderTest, AcquireMessageAndReplyTable) {
  ASSERT_TRUE(provider.ProcessFaaSSchedulerEvent(Put(kKeyA)));
  struct Case {
    FakeStream::Reply reply;
    std::string wantError;  // empty: success
    std::string wantInstance;
  } cases[] = {
      {{"", 0, R"({"instanceID":"i1","threadID":"th1","leaseSpan":500,"errorCode":6030})"},
       "",
       "i1"},
      // A non-zero notification code does not matter; keys match without regard to case.
      {{"", 3, R"({"INSTANCEID":"i2","threadid":"th2","leaseSpan":5,"errorCode":6030})"}, "", "i2"},
      {{"", 0, R"({"instanceID":"","errorCode":6030})"}, "", ""},
      {{"", 0, R"({"errorCode":6031,"errorMessage":"no resource"})"}, "no resource", ""},
      {{"", 0, R"({"errorCode":6031})"}, "", ""},  // empty message text: checked below
      {{"", 0, "not json"}, "failed to parse the scheduler result: ", ""},
      {{"no bus connected yet", 0, ""}, "failed to wait the request: no bus connected yet", ""},
  };
  // The provider and its scheduler are shared by the cases, so sent messages pile up in case order
  // and the first one is examined after the loop.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    stream.replies.push_back(c.reply);
    auto got = provider.Get("r", "trace-1", "t1/0-svc-fn/1");
    // Index 4 is the reply with errorCode 6031 and no message. Its wantError is empty, which the
    // code below would take for success, so it is handled apart; inserting a case before it means
    // changing this index.
    if (i == 4) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "");
      continue;
    }
    if (c.wantError.empty()) {
      // The streamed text is evaluated only if the assertion fails, so error() is not touched on a
      // successful result.
      ASSERT_TRUE(got) << i << ": " << got.error().Text();
      EXPECT_EQ((*got)->InstanceID(), c.wantInstance);
    } else {
      ASSERT_FALSE(got) << i;
      // Compared as a prefix because the JSON reader's own detail follows the fixed part of the
      // parse error.
      EXPECT_EQ(got.error().Text().substr(0, c.wantError.size()), c.wantError) << i;
    }
  }
  const StreamingMessage& m = stream.sent.front();
  ASSERT_TRUE(m.has_invokereq());
  const auto& req = m.invokereq();
  EXPECT_EQ(req.function(), "t1/0-system-faasscheduler/v1");
  EXPECT_EQ(req.instanceid(), "sched-a");
  EXPECT_EQ(req.traceid(), "trace-1");
  ASSERT_EQ(req.args_size(), 2);
  EXPECT_EQ(req.args(0).value(), "acquire#t1/0-svc-fn/1");
  // Acquire leaves the second argument unset, and protobuf reads an unset string as empty.
  EXPECT_EQ(req.args(1).value(), "");
  EXPECT_EQ(req.requestid(), stream.requestIDs.front());
  EXPECT_EQ(req.requestid().size(), 36u);
  EXPECT_EQ(m.messageid().size(), 36u);
  // The two ids come from separate UniqueID calls; using one for both would break this.
  EXPECT_NE(m.messageid(), req.requestid());
  EXPECT_EQ(req.returnobjectids_size(), 0);
}

// Drives a FaaSScheduler directly, with no provider or Instance, so the outcome seen is exactly
// what the lease manager returns.
TEST_F(ProviderTest, RetainAndReleaseReplyTable) {
  FaaSScheduler s(InstanceInfo{"t1", "0-system-faasscheduler", "v1", "sched-a"}, stream);
  // An empty wantError does not mean success in this table; the ok column decides. A reply with
  // errorCode 0, for example, fails with an empty text.
  struct Case {
    bool retain;
    FakeStream::Reply reply;
    std::string wantError;
    bool ok;
  } cases[] = {
      {true, {"", 0, R"({"errorCode":6030})"}, "", true},
      {false, {"", 0, R"({"errorCode":6030})"}, "", true},
      {true, {"", 0, R"({"errorCode":6030,"errorMessage":"ignored"})"}, "", true},
      {true, {"", 0, R"({"errorCode":1,"errorMessage":"lease gone"})"}, "lease gone", false},
      {false, {"", 0, R"({"errorCode":0})"}, "", false},
      {true, {"response channel was closed", 0, ""}, "response channel was closed", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    stream.replies.push_back(c.reply);
    const InstanceProcessMetrics m{3, 120};
    // The limit differs per case, from 500 to 505 ms, so the check on the last recorded limit
    // proves that this very call passed its own value through.
    Status st = c.retain ? s.RetainInstance("th-9", m, std::chrono::milliseconds(500 + i))
                         : s.ReleaseInstance("th-9", m, std::chrono::milliseconds(500 + i));
    EXPECT_EQ(stream.limits.back(), std::chrono::milliseconds(500 + i)) << i;
    EXPECT_EQ(bool(st), c.ok) << i;
    if (!c.ok) {
      // Compared in full: in the last case the stream's error must arrive without the prefix that
      // the acquire path adds.
      EXPECT_EQ(st.error().Text(), c.wantError) << i;
    }
  }
  const auto& r0 = stream.sent[0].invokereq();
  EXPECT_EQ(r0.args(0).value(), "retain#th-9");
  EXPECT_EQ(r0.args(1).value(), R"({"procReqNum":3,"avgProcTime":120})");
  EXPECT_EQ(r0.traceid().size(), 36u);
  // Message 1 belongs to the second case, the first with retain set to false.
  EXPECT_EQ(stream.sent[1].invokereq().args(0).value(), "release#th-9");
}

}  // namespace
}  // namespace taskweave::frontend_invoke::instancepool
