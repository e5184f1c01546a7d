/*
 * Checks the worker manager's small helpers through their public functions: version and key text,
 * the latched namespace, random indexes, JSON and resource group validation, shared error objects,
 * the pending queue and request headers. The tests share no state, so they can run in any order.
 * Two of them start threads, one to race the first reading of a latch and one to block in a
 * queue's pop, and both join before they read what the threads wrote.
 */
#include "pkg/worker-manager/utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/worker-manager/utils/errors.h"
#include "pkg/worker-manager/utils/pending_queue.h"
#include "pkg/worker-manager/utils/requests.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::utils {
namespace {

// Whole numbers are padded to five characters with the sign counted, so "-5" gives "-0005", while
// a plus sign is dropped. Text that is not a whole number passes through unchanged. Restoring
// strips the leading zeros, which leaves nothing of "00000".
TEST(WorkerManagerVersions, ConvAndRestore) {
  const std::vector<std::pair<std::string, std::string>> conv = {
      {"$latest", "l.s.t"}, {"7", "00007"}, {"123456", "123456"}, {"-5", "-0005"}, {"beta", "beta"},
      {"+3", "00003"},      {"", ""},       {"1.5", "1.5"},       {"+-5", "+-5"}};
  for (const auto& [in, out] : conv) EXPECT_EQ(VersionConv(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> restore = {
      {"l.s.t", "$latest"}, {"00012", "12"}, {"00000", ""}, {"beta", "beta"}};
  for (const auto& [in, out] : restore) EXPECT_EQ(VersionRestore(in), out) << in;
}

TEST(WorkerManagerKeys, NodeAndWorkerAgentKeys) {
  EXPECT_EQ(GenerateNodeETCDKey("node-a", "ns"), "/zd/node/business/vqk/tenant/0/node/ns/node-a");
  EXPECT_EQ(GetWorkerIDByEtcdKey("/zd/workeragent/business/vqk/tenant/0/az1/node1-22770"),
            "node1-22770");
  // The ID is found only with exactly one segment between the tenant part and the ID: none here,
  // and two in the next key, both give an empty string.
  EXPECT_EQ(GetWorkerIDByEtcdKey("/zd/workeragent/business/vqk/tenant/0/node1-22770"), "");
  EXPECT_EQ(GetWorkerIDByEtcdKey("/zd/workeragent/business/vqk/tenant/0/az1/x/node1-22770"), "");
}

TEST(WorkerManagerNamespace, LatchesTheFirstNonEmptyValue) {
  std::string published;
  // The source reads published by reference, so each assignment below changes what it would
  // return. The empty first reading must not be latched, or "ns1" would never be seen.
  NamespaceLatch latch([&] { return published; });
  EXPECT_EQ(latch.Get(), "");
  published = "ns1";
  EXPECT_EQ(latch.Get(), "ns1");
  published = "ns2";
  EXPECT_EQ(latch.Get(), "ns1");

  // Many first callers latch one value.
  std::atomic<int> calls{0};
  // Each call of this source returns a different text, so equal results can only come from one
  // latched value.
  NamespaceLatch racing([&] { return "ns" + std::to_string(calls.fetch_add(1)); });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = racing.Get(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(WorkerManagerRandom, IndexInRangeAndFailingSource) {
  std::vector<int> hits(3);
  // With a uniform source, the chance that one of three values is missing after 300 draws is about
  // 10^-52, so the check on hits is stable.
  for (int i = 0; i < 300; ++i) {
    const int v = GetRandomIndex(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    ++hits[v];
  }
  for (int h : hits) EXPECT_GT(h, 0);
  EXPECT_EQ(GetRandomIndex(1), 0);

  test::support::logging::LogCapture logs;
  EXPECT_EQ(GetRandomIndex(5, [](unsigned char*, int) { return false; }), 0);
  EXPECT_EQ(logs.Count("failed to generate random index"), 1);
  // A draw above the largest multiple of n is drawn again, so the result stays uniform.
  int round = 0;
  // The first draw is four 0xFF bytes, 4294967295 as an unsigned number. That is itself a multiple
  // of 3, and only values below it hit each remainder equally often. The second draw, 00 00 00 04,
  // leaves remainder 1 in either byte order, whereas accepting the first would have given 0.
  auto source = [&](unsigned char* b, int) {
    const unsigned char v = round++ == 0 ? 0xFF : 0x00;
    b[0] = b[1] = b[2] = v;
    b[3] = round == 1 ? 0xFF : 0x04;
    return true;
  };
  EXPECT_EQ(GetRandomIndex(3, source), 1);
  EXPECT_EQ(round, 2);
}

TEST(WorkerManagerConversions, StringToMapAndResourceGroups) {
  // Two layers: the outer result tells whether the text was valid, the inner optional whether
  // there was a map. Empty text is valid but has no map.
  auto none = StringToMap("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = StringToMap(R"({"nvidia.com/gpu": 2})");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->value().at("nvidia.com/gpu"), 2);
  EXPECT_FALSE(StringToMap(R"({"a": "x"})"));
  EXPECT_FALSE(StringToMap("{"));

  common::types::ResourceGroup g;
  g.ResourceStacks = std::vector<common::types::ResourceStack>{{"s1", 1, 1, {}}, {"s2", 1, 1, {}}};
  for (const char* opt : {"default", "spread", "gather"}) {
    g.DeployOption = opt;
    EXPECT_TRUE(ValidateResourceGroup(g)) << opt;
  }
  g.DeployOption = "Spread";
  EXPECT_FALSE(ValidateResourceGroup(g));
  // Back to a valid option, so that the repeated stack name "s1" is the one reason left for the
  // refusal.
  g.DeployOption = "spread";
  g.ResourceStacks->push_back({"s1", 2, 2, {}});
  EXPECT_FALSE(ValidateResourceGroup(g));
}

TEST(WorkerManagerErrors, MadeOnceAndComparable) {
  EXPECT_EQ(&ErrWorkerNotExist(), &ErrWorkerNotExist());
  EXPECT_EQ(ErrWorkerNotExist().Text(), "worker not exist");
  EXPECT_EQ(ErrResourceIsInsufficient().Text(), "resource is insufficient");
  EXPECT_FALSE(ErrGroupNotExist() == ErrGroupAlreadyExist());
  // A copy still compares equal, so callers can test a returned error against the shared object.
  Error returned = ErrFunctionMetadataNotFound();
  EXPECT_EQ(returned, ErrFunctionMetadataNotFound());
}

TEST(WorkerManagerPendingQueue, OrderRemoveAndWaitingPop) {
  PendingQueue q;
  auto a = std::make_shared<cache::ResourceGroupObject>();
  auto b = std::make_shared<cache::ResourceGroupObject>();
  auto twin = std::make_shared<cache::ResourceGroupObject>(*a);  // equal value, other object
  q.Push(a);
  q.PushFront(b);
  q.Remove(twin);  // not queued: nothing happens
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), b);
  EXPECT_EQ(q.Pop(), a);

  std::atomic<bool> popped{false};
  cache::ResourceGroupObjectPtr got;
  // The waiter stores got before it sets popped, and the test reads got only after the join.
  std::thread waiter([&] {
    got = q.Pop();
    popped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(popped.load());
  q.Push(a);
  waiter.join();
  EXPECT_EQ(got, a);
}

TEST(WorkerManagerRequests, HeadersAndRoute) {
  std::vector<common::httpserver::HeaderField> headers = {{"X-Trace-ID", "t1"}};
  common::httpserver::Request r;
  r.headers = headers;
  EXPECT_EQ(GetType(r), "get");
  EXPECT_EQ(GetTraceID(r), "t1");
  EXPECT_EQ(Tenant2Namespace(r), "default");
  EXPECT_FALSE(GetForceDeploy(r));
  headers = {{"x-call-type", "active"}, {"X-Force-Deploy", "True"}};
  r.headers = headers;
  EXPECT_EQ(GetType(r), "active");
  ASSERT_TRUE(GetForceDeploy(r));
  EXPECT_TRUE(*GetForceDeploy(r));
  headers = {{"X-Force-Deploy", "F"}};
  r.headers = headers;
  // The dereference reads the parsed flag, which is false for "F". For "yes", below, the result
  // itself is the failure and holds no flag.
  EXPECT_FALSE(*GetForceDeploy(r));
  headers = {{"X-Force-Deploy", "yes"}};
  r.headers = headers;
  EXPECT_FALSE(GetForceDeploy(r));
}

}  // namespace
}  // namespace taskweave::worker_manager::utils
