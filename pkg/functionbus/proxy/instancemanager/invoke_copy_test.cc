// Large arguments on the invocation road: from the received message to the message sent to the
// callee's runtime they are copied once (a try keeps the invocation's own for a further try),
// and the call itself takes its request over without a copy. Allocations of the argument's size
// are counted in this process; the runtime runs as a child process, and gRPC serialises into
// buffers of its own allocator, so what is counted is the bus's copies.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "core_service.grpc.pb.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"
#include "test/standins/runtime/process.h"
#include "test/support/busharness/bus_harness.h"

namespace {

constexpr std::size_t kLarge = 32u << 20;
std::atomic<bool> counting{false};
std::atomic<int> largeAllocations{0};

// AddressSanitizer owns operator new and delete: the counting replacements are left out there and
// the tests skip.
#if !defined(__SANITIZE_ADDRESS__)
void* Allocate(std::size_t n) {
  if (n >= kLarge && counting.load(std::memory_order_relaxed)) largeAllocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
namespace rt = taskweave::test::standins::runtime;
using runtime_rpc::StreamingMessage;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::BusOptions;
using taskweave::test::support::busharness::TestBus;

constexpr std::size_t kArg = 64u << 20;

// Counts the allocations of at least kLarge bytes made while fn runs.
template <class F>
int LargeAllocations(F fn) {
  largeAllocations.store(0);
  counting.store(true);
  fn();
  counting.store(false);
  return largeAllocations.load();
}

class InvokeCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer owns operator new, so allocations cannot be counted";
#endif
    // Its call results are short: the argument is not echoed back.
    auto proc = rt::StandinProcess::Start(TW_RUNTIME_BIN, {"--result-message", "done"});
    ASSERT_TRUE(proc) << proc.error().Text();
    runtime_ = std::make_unique<rt::StandinProcess>(std::move(*proc));
  }

  TestBus* AddBus(const std::string& node) {
    BusOptions o;
    o.nodeID = node;
    // Moving 64 MiB through two buses and a child process can take seconds on a loaded machine;
    // a call that times out is tried again, which would count as further copies.
    o.callTimeout = std::chrono::seconds(30);
    auto b = cluster_.AddBus(std::move(o));
    EXPECT_TRUE(b) << b.error().Text();
    return *b;
  }
  std::string Port() const { return std::to_string(runtime_->Port()); }

  static core_service::InvokeRequest Invocation(const std::string& callee, const std::string& id) {
    core_service::InvokeRequest req;
    req.set_function("fn");
    req.set_instanceid(callee);
    req.set_requestid(id);
    req.add_args()->set_value(std::string(kArg, 'a'));
    return req;
  }

  BusCluster cluster_;
  std::unique_ptr<rt::StandinProcess> runtime_;
};

TEST_F(InvokeCopyTest, StreamInvocationCopiesItsArgumentOnce) {
  TestBus* bus = AddBus("node-1");
  ASSERT_TRUE(bus->AddInstanceAt("ins-big", "127.0.0.1", Port()));
  StreamingMessage msg;
  msg.set_messageid("m1");
  *msg.mutable_invokereq() = Invocation("ins-big", "req-big");
  std::shared_ptr<StreamingMessage> rsp;
  EXPECT_EQ(LargeAllocations(
                [&] { rsp = bus->Manager().StreamAdaptor("frontend-1", "0", std::move(msg)); }),
            1);
  EXPECT_EQ(rsp->invokersp().code(), 0) << rsp->invokersp().message();
  // The received message gave its argument away rather than a copy of it.
  EXPECT_EQ(msg.invokereq().args_size(), 0);
}

TEST_F(InvokeCopyTest, CallTakesItsRequestOver) {
  TestBus* bus = AddBus("node-1");
  ASSERT_TRUE(bus->AddInstanceAt("ins-big", "127.0.0.1", Port()));
  const std::string runtimeID = "rt-ins-big";
  auto call = [&](bool move) {
    runtime_service::CallRequest req;
    req.set_function("fn");
    req.set_requestid(move ? "moved" : "copied");
    req.add_args()->set_value(std::string(kArg, 'c'));
    Result<runtime_service::CallResponse> rsp = Fail("not called");
    const int copies = LargeAllocations([&] {
      rsp = move ? bus->Streams().Call(runtimeID, std::move(req))
                 : bus->Streams().Call(runtimeID, req);
    });
    EXPECT_TRUE(rsp) << rsp.error().Text();
    if (move) {
      EXPECT_EQ(req.args_size(), 0);
    }
    return copies;
  };
  EXPECT_EQ(call(false), 1);
  EXPECT_EQ(call(true), 0);
}

TEST_F(InvokeCopyTest, CoreInvokeCopiesItsArgumentOnceAfterReadingIt) {
  TestBus* bus = AddBus("node-1");
  ASSERT_TRUE(bus->AddInstanceAt("ins-big", "127.0.0.1", Port()));
  auto stub = core_service::CoreService::NewStub(bus->Channel());
  const core_service::InvokeRequest req = Invocation("ins-big", "req-core-big");
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("src_instance_id", "frontend-127.0.0.1");
  core_service::InvokeResponse rsp;
  // Reading (two allocations, as above) and the one copy into the call; the answer does not
  // wait for the call, so the count waits for the call's answer (the future leaves the store).
  EXPECT_EQ(LargeAllocations([&] {
              ASSERT_TRUE(stub->Invoke(&ctx, req, &rsp).ok());
              const auto end = std::chrono::steady_clock::now() + 20s;
              while (bus->Futures() != 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5ms);
              }
            }),
            2 + 1);
  EXPECT_EQ(rsp.code(), 0) << rsp.message();
}

TEST_F(InvokeCopyTest, ForwardedInvocationCopiesItsArgumentOnceAtTheCalleesBus) {
  TestBus* one = AddBus("node-1");
  TestBus* two = AddBus("node-2");
  ASSERT_TRUE(two->AddInstanceAt("ins-far", "127.0.0.1", Port()));
  auto req = std::make_shared<core_service::InvokeRequest>(Invocation("ins-far", "req-far"));
  Result<core_service::InvokeResponse> rsp = Fail("not called");
  // Node 1 sends the invocation on as it came. Node 2's server reads it (protobuf's parse
  // reserves the argument and grows it once while appending: two allocations), the handler
  // takes the request over, and the try copies it once into the call.
  EXPECT_EQ(LargeAllocations([&] {
              rsp = one->Manager().InvokerInstance({"frontend-1", ""}, std::move(req), true);
            }),
            2 + 1);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->code(), 0) << rsp->message();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
