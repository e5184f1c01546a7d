/*
 * Drives GenericWorkerCache through its calls and checks the books it keeps on workers, resource
 * groups and their etcd records. The fixture wires the cache to an in-memory etcd, a fake clock
 * and a timer service, so the test itself decides when writes fail and how time passes. A group is
 * added as pending, taken from the queue and then put through Place, which applies its reservation
 * while a snapshot holds the cache's lock. Record writes run behind the calls that cause them, so
 * tests call DrainRecordWrites before they look into etcd. Two further tests cover the lock's
 * writer preference and the key texts.
 */
#include "pkg/worker-manager/cache/workercache/workercache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/common/concurrency/clock.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::cache::workercache {
namespace {

using common::types::ResourceStack;
using test::support::Eventually;

// The first two texts, vqk and t1, are the ones Group puts into ResGrpMeta, so instances and
// groups built by these helpers agree on them.
const FunctionKey kFn{"vqk", "t1", "svc", "fn", "1"};

// Builds an idle worker: the free amounts start equal to the totals, so a test can read what was
// taken as the difference from the numbers it passed in.
WorkerInstancePtr Worker(const std::string& id, std::int64_t cpu, std::int64_t mem,
                         std::map<std::string, std::int64_t> custom = {}) {
  auto w = std::make_shared<WorkerInstance>();
  w->WorkerID = id;
  w->DeployNode = "node-" + id;
  w->TotalCPU = w->FreeCPU = cpu;
  w->TotalMem = w->FreeMem = mem;
  // Assignment runs right to left: the free table takes over the argument, then the total table
  // copies the free one. The two stay separate maps, and a later deduction from one leaves the
  // other alone.
  w->TotalCustomResource = w->FreeCustomResource = std::move(custom);
  return w;
}

// Instances share kFn, so those on one worker end up under a single FuncInsRecord entry. With the
// group or stack left empty the worker itself pays for the resources; naming both makes the stack
// pay.
FunctionInstance Instance(const std::string& id, const std::string& worker, Resource r,
                          std::string group = "", std::string stack = "") {
  FunctionInstance i;
  i.InstanceID = id;
  i.WorkerID = worker;
  i.FuncMeta = kFn;
  i.ResourceSpec = std::move(r);
  i.GroupID = std::move(group);
  i.StackID = std::move(stack);
  return i;
}

// Builds a group whose three views of a placement agree: the flat list of stacks, the stack
// objects by ID and the stacks by worker. Stack IDs must be unique across the workers, since a
// second stack with the same ID would replace the first in ScheduledStackObject. Without a
// placement all three stay empty.
ResourceGroupObjectPtr Group(const std::string& id,
                             std::map<std::string, std::vector<ResourceStack>> placement = {}) {
  auto g = std::make_shared<ResourceGroupObject>();
  g->ResGrpMeta = {"vqk", "t1", id};
  g->DeployOption = "spread";
  for (const auto& [w, stacks] : placement) {
    for (const auto& s : stacks) {
      g->ResourceStackList.push_back(s);
      g->ScheduledStackObject[s.ID] = NewResourceStackObject(s, w);
    }
  }
  // The move comes last because the loop above still reads the map through references.
  g->ScheduledStackByWorker = std::move(placement);
  return g;
}

// Members are built in the order they are declared, not in the order of the initialiser list. The
// clock must stand before the timers that refer to it, and the cache comes last, so it is
// destroyed first, while the etcd, timers and counter it uses still exist.
class WorkerCacheTest : public ::testing::Test {
 protected:
  WorkerCacheTest()
      : etcd_(std::make_shared<MemEtcd>()),
        timers_(clock_),
        cache_(etcd_, GenericWorkerCache::Options{&timers_, std::chrono::milliseconds(60000),
                                                  std::chrono::milliseconds(5000),
                                                  [this] { return ++now_; }}) {}

  // Marks a group placed and applies it, as the placement does under its snapshot.
  void Place(const ResourceGroupObjectPtr& g) {
    // The snapshot holds the cache's lock from here to the release, so the state is set and the
    // reservation booked with no other thread in between.
    auto snap = cache_.TakeWorkerSnapshot(g->ResGrpMeta);
    g->GroupState = kGroupStateCreated;
    cache_.ProcessResGrpStateChange(g, false);
    snap.release();
  }

  std::shared_ptr<MemEtcd> etcd_;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_;
  // Time source handed to the cache: each call gives the next whole number, so times differ and
  // grow without a real clock.
  std::atomic<std::int64_t> now_{0};
  GenericWorkerCache cache_;
};

// Runs one list of steps against a single worker and compares its free amounts after each. It then
// checks that the instance record and the log lines follow.
TEST_F(WorkerCacheTest, WorkerAccounting) {
  cache_.AddWorker(Worker("w1", 4000, 8192, {{"nvidia.com/gpu", 2}}));
  cache_.AddWorker(Worker("w1", 1, 1));  // a known ID keeps the stored record
  ASSERT_EQ(cache_.GetWorker("w1")->FreeCPU, 4000);

  struct Step {
    const char* name;
    std::function<void()> act;
    std::int64_t cpu, mem, gpu;
  };
  // w1 has no fpga. Asking for five of them must neither fail the call nor add such an entry to
  // the worker's table, which the loop checks after every step.
  const Resource r{500, 256, {{"nvidia.com/gpu", 1}, {"example.com/fpga", 5}}};
  const FunctionInstance a = Instance("a", "w1", r);
  const FunctionInstance b = Instance("b", "w1", r);
  // The expected figures are running balances, so a row depends on those above it. Adding a gives
  // 4000 - 500 = 3500 CPU, 8192 - 256 = 7936 memory and 2 - 1 = 1 GPU; deleting it restores 4000,
  // 8192 and 2. A plain release then adds once more without a cap at the total: 4500, 8448 and 3.
  const std::vector<Step> steps = {
      {"add a", [&] { cache_.AddInstanceToWorker(a, false); }, 3500, 7936, 1},
      {"add a again takes nothing", [&] { cache_.AddInstanceToWorker(a, false); }, 3500, 7936, 1},
      {"add b pre-allocated", [&] { cache_.AddInstanceToWorker(b, true); }, 3500, 7936, 1},
      {"delete a", [&] { cache_.DelInstanceInWorker(a); }, 4000, 8192, 2},
      {"delete a again while b remains gives nothing", [&] { cache_.DelInstanceInWorker(a); }, 4000,
       8192, 2},
      {"release on the worker", [&] { cache_.ReleaseWorkerResource("w1", r); }, 4500, 8448, 3},
      {"unknown worker changes nothing",
       [&] {
         cache_.ReleaseWorkerResource("nope", r);
         cache_.AddInstanceToWorker(Instance("c", "nope", r), false);
         cache_.DelInstanceInWorker(Instance("c", "nope", r));
       },
       4500, 8448, 3},
      {"acquire under a snapshot",
       [&] {
         auto snap = cache_.TakeWorkerSnapshot({});
         // Called while snap already holds the lock, the way a placement takes resources for the
         // worker it picked. The amounts undo the earlier release: 4500 - 500 = 4000.
         cache_.AcquireWorkerResource("w1", r);
         snap.release();
       },
       4000, 8192, 2},
  };
  for (const Step& s : steps) {
    s.act();
    auto w = cache_.GetWorker("w1");
    EXPECT_EQ(w->FreeCPU, s.cpu) << s.name;
    EXPECT_EQ(w->FreeMem, s.mem) << s.name;
    EXPECT_EQ(w->FreeCustomResource.at("nvidia.com/gpu"), s.gpu) << s.name;
    EXPECT_FALSE(w->FreeCustomResource.contains("example.com/fpga")) << s.name;
  }
  // The pre-allocated b took no resources but is on record all the same, and deleting a removed
  // just its own ID.
  EXPECT_EQ(cache_.GetWorker("w1")->FuncInsRecord.at(kFn), std::set<std::string>{"b"});
  cache_.DelInstanceInWorker(b);
  // When its last instance goes, the function's key goes too, rather than staying with an empty
  // set.
  EXPECT_TRUE(cache_.GetWorker("w1")->FuncInsRecord.empty());

  // The capture starts after the steps, so their log lines do not count towards the exact numbers
  // below.
  test::support::logging::LogCapture logs;
  cache_.DelInstanceInWorker(b);
  EXPECT_EQ(logs.Count("doesn't exist in worker w1"), 1);
  EXPECT_EQ(cache_.GetWorker("missing"), nullptr);
  EXPECT_EQ(logs.Count("worker missing doesn't exist in cache"), 1);
}

// Checks two promises of a snapshot: its workers are copies, and other callers wait for as long as
// it lives.
TEST_F(WorkerCacheTest, SnapshotHoldsTheLockUntilReleased) {
  cache_.AddWorker(Worker("w1", 1000, 1024, {{"nvidia.com/gpu", 1}}));
  std::atomic<bool> got{false};
  // Declared outside the block because it can be joined only after the snapshot is gone; joining
  // inside would wait forever for a reader that waits for the lock.
  std::thread reader;
  {
    auto snap = cache_.TakeWorkerSnapshot({"b", "t", "none"});
    ASSERT_EQ(snap.workers.size(), 1u);
    EXPECT_EQ(snap.group, nullptr);
    snap.workers[0].FreeCustomResource["nvidia.com/gpu"] = 0;  // a copy
    reader = std::thread([&] {
      (void)cache_.GetWorker("w1");
      got = true;
    });
    // Gives the reader time to reach the lock. A slow machine cannot make the check below fail
    // wrongly, because the reader cannot finish while snap lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load());
    // Leaving the scope without calling the release still unlocks.
  }
  reader.join();
  EXPECT_TRUE(got.load());
  // The stored GPU count is still 1 although the snapshot's copy was set to 0.
  EXPECT_EQ(cache_.GetWorker("w1")->FreeCustomResource.at("nvidia.com/gpu"), 1);
}

// While a reader holds the lock and a writer waits, a new reader waits behind the writer.
TEST(WriterPreferringLockTest, WaitingWriterGoesFirst) {
  WriterPreferringLock lock;
  lock.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::thread writer([&] {
    lock.lock();
    writerAt = ++order;
    lock.unlock();
  });
  // The second reader may start only once the writer is counted as waiting; otherwise it could
  // rightly join the first reader and the order would prove nothing.
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 1; }));
  std::thread reader([&] {
    lock.lock_shared();
    readerAt = ++order;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readerAt.load(), 0);  // not let in beside the first reader
  lock.unlock_shared();
  writer.join();
  reader.join();
  // The shared counter gives the order of entry: the writer took 1, the reader that queued behind
  // it took 2.
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(readerAt.load(), 2);
}

// Removing a worker touches three things at once: its instances go to the registered handler, a
// group placed partly on it goes back to pending, and that group's stacks on other workers are
// freed.
TEST_F(WorkerCacheTest, DelWorkerHandsOverInstancesAndRequeuesGroups) {
  cache_.AddWorker(Worker("A", 4000, 4096));
  cache_.AddWorker(Worker("B", 4000, 4096));
  std::vector<std::string> handed;
  cache_.RegisterDelInstanceHandler([&](const FunctionKey& k, const std::string& id) {
    handed.push_back(k.FuncName + "/" + id);
  });
  cache_.AddInstanceToWorker(Instance("i1", "A", {100, 100, {}}), false);
  cache_.AddInstanceToWorker(Instance("i2", "A", {100, 100, {}}), false);

  auto other = Group("other");
  ASSERT_TRUE(cache_.AddResourceGroup(other));
  auto g = Group("g1", {{"A", {{"s1", 1000, 1000, {}}}}, {"B", {{"s2", 1000, 1000, {}}}}});
  ASSERT_TRUE(cache_.AddResourceGroup(g));
  // Both groups are taken out in the order they were added, so the queue is empty before the
  // placement. The comparison is by pointer: the queue hands out the stored object itself, which
  // is why later changes show through g.
  ASSERT_EQ(cache_.GetPendingResourceGroup(), other);
  ASSERT_EQ(cache_.GetPendingResourceGroup(), g);
  Place(g);
  EXPECT_EQ(cache_.GetWorker("B")->FreeCPU, 3000);
  // Two instances at 100 and the stack at 1000 leave 4000 - 200 - 1000 = 2800.
  EXPECT_EQ(cache_.GetWorker("A")->FreeCPU, 2800);
  // Queued before the worker goes, so that the position of the returning group can be told: at the
  // tail it would come out after this one.
  auto third = Group("third");
  ASSERT_TRUE(cache_.AddResourceGroup(third));

  cache_.DelWorker("A");
  EXPECT_EQ(handed, (std::vector<std::string>{"fn/i1", "fn/i2"}));
  EXPECT_EQ(cache_.GetWorker("A"), nullptr);
  EXPECT_EQ(g->GroupState, kGroupStatePending);
  EXPECT_TRUE(g->ScheduledStackByWorker.empty());
  EXPECT_EQ(cache_.GetWorker("B")->FreeCPU, 4000);  // given back on the other worker
  EXPECT_TRUE(cache_.GetWorker("B")->ResGrpRecord.empty());
  EXPECT_EQ(cache_.GetPendingResourceGroup(), g);  // at the head, before "third"
  EXPECT_EQ(cache_.GetPendingResourceGroup(), third);
  cache_.DelWorker("A");  // unknown: only logged
}

// Follows one group from pending through created to deleted, and checks at each stage who pays for
// what.
TEST_F(WorkerCacheTest, GroupStatesAndReservations) {
  cache_.AddWorker(Worker("A", 4000, 4096, {{"nvidia.com/gpu", 2}}));
  auto g = Group("g1", {{"A", {{"s1", 2000, 1024, {{"nvidia.com/gpu", 1}}}}}});
  ASSERT_TRUE(cache_.AddResourceGroup(g));
  EXPECT_FALSE(cache_.AddResourceGroup(Group("g1")));
  EXPECT_EQ(cache_.PendingGroups(), 1u);
  EXPECT_EQ(g->GroupState, kGroupStatePending);
  (void)cache_.GetPendingResourceGroup();

  Place(g);
  EXPECT_EQ(g->GroupState, kGroupStateCreated);
  // A second reservation would leave 0 CPU and 0 GPUs instead of the 2000 and 1 expected below.
  Place(g);  // reserved once only
  // This is the stored record and not a copy: the later checks read new balances through the same
  // pointer.
  auto a = cache_.GetWorker("A");
  EXPECT_EQ(a->FreeCPU, 2000);
  EXPECT_EQ(a->FreeCustomResource.at("nvidia.com/gpu"), 1);

  // An instance of the group's stack draws on the stack, not on the worker.
  const FunctionInstance ins =
      Instance("i1", "A", {500, 100, {{"example.com/fpga", 1}}}, "g1", "s1");
  cache_.AddInstanceToWorker(ins, false);
  auto stack = g->ScheduledStackObject.at("s1");
  EXPECT_EQ(stack->FreeResource.CPU, 1500);
  // A stack, unlike a worker, opens an entry for a custom resource it lacks, starting from zero: 0
  // - 1 = -1. Deleting the instance brings it back to 0.
  EXPECT_EQ(stack->FreeResource.CustomResource.at("example.com/fpga"), -1);
  EXPECT_EQ(stack->CustomResources.count("example.com/fpga"), 0u);  // the stack's own table
  EXPECT_EQ(a->FreeCPU, 2000);
  EXPECT_TRUE(g->InstanceMap.contains("i1"));
  cache_.DelInstanceInWorker(ins);
  EXPECT_FALSE(g->InstanceMap.contains("i1"));  // the group forgets a deleted instance
  EXPECT_EQ(stack->FreeResource.CPU, 2000);
  EXPECT_EQ(stack->FreeResource.CustomResource.at("example.com/fpga"), 0);
  // A group but no stack: the worker pays.
  cache_.AddInstanceToWorker(Instance("i2", "A", {300, 0, {}}, "g1"), false);
  EXPECT_EQ(a->FreeCPU, 1700);

  test::support::logging::LogCapture logs;
  // Neither an unknown stack nor an unknown group stops the caller; each is logged once.
  cache_.ReleaseGroupResource({"vqk", "t1", "g1"}, "nostack", {1, 1, {}});
  cache_.ReleaseGroupResource({"vqk", "t1", "nogroup"}, "s1", {1, 1, {}});
  EXPECT_EQ(logs.Count("stack nostack in group g1 is not scheduled or not exist"), 1);
  EXPECT_EQ(logs.Count("group nogroup not exist"), 1);

  // Deleting gives the reservation back; a pending group leaves the queue.
  EXPECT_TRUE(cache_.DelResourceGroup({"vqk", "t1", "g1"}));
  EXPECT_FALSE(cache_.DelResourceGroup({"vqk", "t1", "g1"}));
  // The stack's 2000 comes back to 1700 and gives 3700. The missing 300 still belongs to i2, which
  // was never deleted.
  EXPECT_EQ(a->FreeCPU, 3700);
  EXPECT_EQ(a->FreeCustomResource.at("nvidia.com/gpu"), 2);
  auto pending = Group("p");
  ASSERT_TRUE(cache_.AddResourceGroup(pending));
  ASSERT_TRUE(cache_.DelResourceGroup(pending->ResGrpMeta));
  EXPECT_EQ(cache_.PendingGroups(), 0u);
}

// Readers of a group (the REST API's group query) get their own copy: the stored group changes
// under the write lock meanwhile. Run under ThreadSanitizer, a shared object shows as a race.
TEST_F(WorkerCacheTest, GroupReadersGetACopy) {
  cache_.AddWorker(Worker("A", 4000, 4096));
  auto g = Group("g1", {{"A", {{"s1", 100, 100, {}}}}});
  ASSERT_TRUE(cache_.AddResourceGroup(g));
  std::atomic<bool> done{false};
  // A jthread joins in its destructor. It is declared after g and done, so it has ended before
  // they are destroyed, provided done is set first.
  std::jthread reader([&] {
    while (!done.load()) {
      auto got = cache_.GetResourceGroup(g->ResGrpMeta);
      ASSERT_NE(got, nullptr);
      EXPECT_NE(got, g);
      EXPECT_TRUE(got->GroupState == kGroupStatePending || got->GroupState == kGroupStateCreated)
          << got->GroupState;
      EXPECT_EQ(got->ResourceStackList.size(), 1u);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The snapshot lives for one turn of the loop, so the lock is free for a moment between turns
    // and the reader gets its chance. The writes to g must stay inside that life.
    auto snap = cache_.TakeWorkerSnapshot(g->ResGrpMeta);
    g->GroupState = i % 2 == 0 ? kGroupStateCreated : kGroupStatePending;
    g->ResourceStackList = {{"s1", 100 + i, 100, {}}};
  }
  done = true;
}

TEST_F(WorkerCacheTest, RecordsFollowTheGroupsInOrder) {
  auto g =
      Group("g1", {{"A", {{"s1", 2000, 1024, {{"nvidia.com/gpu", 1}}}, {"s2", 500, 256, {}}}}});
  cache_.AddWorker(Worker("A", 8000, 8192, {{"nvidia.com/gpu", 2}}));
  ASSERT_TRUE(cache_.AddResourceGroup(g));
  (void)cache_.GetPendingResourceGroup();
  Place(g);
  // The record is written behind the call, so reading etcd without this wait could find the older
  // pending text or none.
  cache_.DrainRecordWrites();
  std::ifstream golden(std::string(WORKERCACHE_TESTDATA_DIR) + "/group_record.json");
  std::stringstream want;
  want << golden.rdbuf();
  // The stored text has no newline at its end, while a text file usually has, so trailing ones are
  // cut before the exact comparison.
  std::string wantText = want.str();
  while (!wantText.empty() && wantText.back() == '\n') wantText.pop_back();
  EXPECT_EQ(etcd_->Value("/zd/resourcegroup/business/vqk/tenant/t1/g1"), wantText);

  // Deleting g1 leaves g10 alone; a delete right after a put never leaves the record.
  ASSERT_TRUE(cache_.AddResourceGroup(Group("g10")));
  cache_.DrainRecordWrites();
  // There is no drain between the add and the delete, so both writes are under way together. If
  // they could overtake each other, one of the 20 rounds might leave the record behind.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(cache_.AddResourceGroup(Group("flip")));
    ASSERT_TRUE(cache_.DelResourceGroup({"vqk", "t1", "flip"}));
  }
  ASSERT_TRUE(cache_.DelResourceGroup({"vqk", "t1", "g1"}));
  cache_.DrainRecordWrites();
  EXPECT_FALSE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/g1"));
  EXPECT_FALSE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/flip"));
  EXPECT_TRUE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/g10"));
}

// Breaks etcd at chosen moments to leave four kinds of failed write, then steps the clock to show
// when and how they are repeated.
TEST_F(WorkerCacheTest, FailedWritesAreRetriedOnTheTimer) {
  etcd_->fail = true;
  ASSERT_TRUE(cache_.AddResourceGroup(Group("a")));  // put fails
  ASSERT_TRUE(cache_.AddResourceGroup(Group("b")));  // put fails ...
  cache_.DrainRecordWrites();
  ASSERT_TRUE(cache_.DelResourceGroup({"vqk", "t1", "b"}));  // ... then its delete fails too
  ASSERT_TRUE(cache_.AddResourceGroup(Group("x-y")));        // an ID with "-" is retried as well
  ASSERT_TRUE(cache_.AddResourceGroup(Group("gone")));
  cache_.DrainRecordWrites();
  etcd_->fail = false;
  ASSERT_TRUE(cache_.DelResourceGroup({"vqk", "t1", "gone"}));  // put failed, delete succeeds
  cache_.DrainRecordWrites();
  // The four are a, b, x-y and gone. Two failures of b count once, and gone stays listed although
  // its delete got through; the pass below clears it without writing the deleted group back.
  EXPECT_EQ(cache_.FailedRecords(), 4u);

  etcd_->fail = true;
  // The order of the checks matters here: the etcd read fails first even though the stop signal is
  // missing too, and that is reported only once etcd answers.
  EXPECT_EQ(cache_.SyncCache(std::nullopt).error().Text(), "etcd is down");
  etcd_->fail = false;
  EXPECT_EQ(cache_.SyncCache(std::nullopt).error().Text(), "stop ch is nil");
  common::concurrency::StopSignal stop;
  ASSERT_TRUE(cache_.SyncCache(stop));
  timers_.RunDue();  // the first pass runs at once
  // The pass merely starts the writes; the count drops when they have finished.
  cache_.DrainRecordWrites();
  EXPECT_EQ(cache_.FailedRecords(), 0u);
  EXPECT_TRUE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/a"));
  EXPECT_TRUE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/x-y"));
  EXPECT_FALSE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/b"));
  EXPECT_FALSE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/gone"));

  // The next pass comes 60 s after the last one.
  etcd_->fail = true;
  ASSERT_TRUE(cache_.AddResourceGroup(Group("late")));
  cache_.DrainRecordWrites();
  // etcd works again before the clock moves, so at 59 s nothing but the interval holds the write
  // back. One more second makes 60 and the pass runs.
  etcd_->fail = false;
  clock_.Advance(std::chrono::seconds(59));
  timers_.RunDue();
  cache_.DrainRecordWrites();
  EXPECT_EQ(cache_.FailedRecords(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  timers_.RunDue();
  cache_.DrainRecordWrites();
  EXPECT_EQ(cache_.FailedRecords(), 0u);
  EXPECT_TRUE(etcd_->Has("/zd/resourcegroup/business/vqk/tenant/t1/late"));
  stop.Stop();
}

// Fills etcd directly and lets a cache that knows only the workers rebuild its groups from it.
// Records that cannot be used are logged and skipped, and the sync still succeeds.
TEST_F(WorkerCacheTest, SyncCacheRebuildsGroups) {
  cache_.AddWorker(Worker("A", 4000, 4096));
  cache_.AddWorker(Worker("B", 4000, 4096));
  // The placement is spliced in right after the stacks array, so it must be empty or begin with a
  // comma to keep the JSON valid.
  auto record = [](std::string state, std::string placement) {
    return R"({"id":"x","deployOption":"spread","groupState":")" + state +
           R"(","resourceStacks":[{"id":"s1","cpu":1000,"mem":512},{"id":"s2","cpu":1000,"mem":512}])" +
           placement + "}";
  };
  etcd_->kv["/zd/resourcegroup/business/vqk/tenant/t1/ok"] = record(
      "created",
      R"(,"scheduledStacks":{"A":[{"id":"s1","cpu":1000,"mem":512}],"B":[{"id":"s2","cpu":1000,"mem":512}]})");
  // Its second worker is gone: the reservation taken on A is given back, the group waits.
  etcd_->kv["/zd/resourcegroup/business/vqk/tenant/t1/lost"] = record(
      "created",
      R"(,"scheduledStacks":{"A":[{"id":"s1","cpu":1000,"mem":512}],"Z":[{"id":"s2","cpu":1000,"mem":512}]})");
  etcd_->kv["/zd/resourcegroup/business/vqk/tenant/t1/wait"] = record("pending", "");
  etcd_->kv["/zd/resourcegroup/business/vqk/tenant/t1/bad"] = "{";
  // One path segment too many, so the key names no group.
  etcd_->kv["/zd/resourcegroup/business/vqk/tenant/t1/extra/seg"] = record("pending", "");
  test::support::logging::LogCapture logs;
  common::concurrency::StopSignal stop;
  ASSERT_TRUE(cache_.SyncCache(stop));
  auto ok = cache_.GetResourceGroup({"vqk", "t1", "ok"});
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GroupState, kGroupStateCreated);
  EXPECT_EQ(ok->ScheduledStackObject.at("s2")->WorkerID, "B");
  // Only the stack of "ok" remains booked: 4000 - 1000 = 3000. Had the one of "lost" not been
  // returned, A would show 2000.
  EXPECT_EQ(cache_.GetWorker("A")->FreeCPU, 3000);
  EXPECT_EQ(cache_.GetWorker("B")->FreeCPU, 3000);
  auto lost = cache_.GetResourceGroup({"vqk", "t1", "lost"});
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->GroupState, kGroupStatePending);
  EXPECT_EQ(cache_.GetResourceGroup({"vqk", "t1", "bad"}), nullptr);
  EXPECT_EQ(logs.Count("failed to unmarshal resource group {"), 1);
  EXPECT_EQ(
      logs.Count(
          "invalid etcd key for resource group /zd/resourcegroup/business/vqk/tenant/t1/extra/seg"),
      1);
  EXPECT_EQ(cache_.PendingGroups(), 2u);  // "lost" and "wait", at the tail in key order
  EXPECT_EQ(cache_.GetPendingResourceGroup()->ResGrpMeta.GroupID, "lost");
  EXPECT_EQ(cache_.GetPendingResourceGroup()->ResGrpMeta.GroupID, "wait");
  stop.Stop();
}

TEST(ResourceGroupKeys, TextsAndParse) {
  const ResGrpMeta m{"b", "tenant1", "g"};
  EXPECT_EQ(ToString(m), "b-tenant1-g");
  // Of a seven-letter tenant the first and last three letters stay. One as short as five letters
  // is hidden whole, and the four stars do not tell the length.
  EXPECT_EQ(ToAnonymousString(m), "b-ten****nt1-g");
  EXPECT_EQ(ToAnonymousString({"b", "short", "g"}), "b-****-g");
  EXPECT_EQ(ResourceGroupKey(m), "/zd/resourcegroup/business/b/tenant/tenant1/g");
  EXPECT_EQ(GetResGrpMetaByEtcdKey("/zd/resourcegroup/business/b/tenant/t/g"),
            (ResGrpMeta{"b", "t", "g"}));
  // A key that does not fit yields an empty value instead of an error, so callers must compare
  // against that.
  EXPECT_EQ(GetResGrpMetaByEtcdKey("/zd/resourcegroup/business/b/tenant/t/g/x"), ResGrpMeta{});
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::workercache
