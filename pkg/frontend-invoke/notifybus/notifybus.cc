/*
 * Tells the bus on this node where the frontend listens, and retries until that works or is no
 * longer wanted. DiscoverFrontend records the address, then loops over Attempt, which gets a
 * channel from GetNotifyBusClient and makes the gRPC call. A generation number and a condition
 * variable, both tied to mu_, let a newer discovery or Stop end an older loop's wait. The
 * functions at the end hold an atomic pointer to the notifier in use.
 */
#include "pkg/frontend-invoke/notifybus/notifybus.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <stop_token>

#include "bus_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::notifybus {

using common::logger::GetLogger;

Notifier::Notifier(Settings settings) : settings_(std::move(settings)) {
  common::concurrency::ElasticExecutor::Options opts;
  opts.shards = 1;
  opts.keepAlive = std::chrono::milliseconds(5000);
  tasks_ = std::make_unique<common::concurrency::ElasticExecutor>(opts);
}

// The tasks capture this, so they must be joined before the members they use are destroyed.
Notifier::~Notifier() { Stop(); }

void Notifier::Stop() {
  if (stop_.Stop()) {
    // Notifying under the lock means a loop that has checked its condition but not yet gone to
    // sleep cannot miss the wake-up. The waiters must be woken before the pool is joined below.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  tasks_->Stop();
}

void Notifier::DiscoverFrontendAsync(std::string nodeName, std::string busAddress) {
  (void)tasks_->Submit([this, nodeName = std::move(nodeName), busAddress = std::move(busAddress)] {
    DiscoverFrontend(nodeName, busAddress);
  });
}

void Notifier::DiscoverFrontend(const std::string& nodeName, const std::string& busAddress) {
  auto& log = GetLogger();
  log.Debugf("get bus address from ETCD, %s", busAddress);
  if (nodeName != settings_.nodeID) {
    log.Debugf("the node %s of the bus is not the current node(%s), %s", nodeName, settings_.nodeID,
               busAddress);
    return;
  }
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    address_ = busAddress;
    // Each accepted discovery takes a new number. If one with gen 1 is waiting and another raises
    // generation_ to 2, the first wakes and returns. A call already in flight is not interrupted
    // by this; its loop notices at the next wait.
    gen = ++generation_;
    changed_.notify_all();
  }
  auto backoff = settings_.backoffInitial;
  while (!stop_.Stopped()) {
    if (Attempt(busAddress)) return;
    std::unique_lock lock(mu_);
    // The result is the condition's value: true means replaced or stopping, false that the
    // back-off ran out and another attempt is due.
    if (changed_.wait_for(lock, stop_.Token(), backoff,
                          [&] { return generation_ != gen || stop_.Stopped(); })) {
      return;
    }
    if (stop_.Stopped()) return;
    // With the default settings the waits are 1, 2, 4, 8, 16 and then 30 seconds.
    backoff = std::min(backoff * 2, settings_.backoffMax);
  }
}

bool Notifier::Attempt(const std::string& address) {
  auto& log = GetLogger();
  bus_service::DiscoverFrontendRequest req;
  req.set_frontendip(settings_.frontendIP);
  req.set_frontendport(settings_.frontendPort);
  auto channel = GetNotifyBusClient(address);
  if (!channel) {
    log.Errorf("failed to get bus client, %s", channel.error().Text());
    return false;
  }
  auto stub = bus_service::BusService::NewStub(*channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + settings_.callTimeout);
  bus_service::DiscoverFrontendResponse rsp;
  ::grpc::Status st;
  {
    // Stop cancels a call in flight.
    std::stop_callback cancel(stop_.Token(), [&ctx] { ctx.TryCancel(); });
    // The callback refers to ctx and is removed at the end of this block, while ctx still exists.
    st = stub->DiscoverFrontend(&ctx, req, &rsp);
  }
  // A stop during the call is not logged as a failure; the caller's loop sees the stop and ends.
  if (stop_.Stopped()) return false;
  log.Debugf("send notify to connect frontend, %s %s", req.frontendip(), req.frontendport());
  if (!st.ok()) {
    log.Errorf("fail to notify to connect %s",
               common::gofmt::GrpcErrorText(st.error_code(), st.error_message()));
    return false;
  }
  return true;
}

Result<std::shared_ptr<::grpc::Channel>> Notifier::GetNotifyBusClient(const std::string& address) {
  auto& log = GetLogger();
  log.Debugf("select bus: %s", address);
  auto option = common::grpcconn::BuildSecurityDialOption(settings_.tls);
  if (!option) return Fail(option.error());
  {
    std::lock_guard lock(mu_);
    // The lock is released again before dialling, so two callers may dial at once; the later one
    // to finish replaces the kept channel.
    if (kept_ && keptAddress_ == address) return kept_;
  }
  ::grpc::ChannelArguments args;
  option->ApplyTo(args);
  auto creds = option->credentials ? option->credentials : ::grpc::InsecureChannelCredentials();
  auto channel = common::grpcutil::DialBlocking(address, creds, args, settings_.dialTimeout);
  if (!channel) {
    log.Errorf("failed to build connection %s", channel.error().Text());
    return Fail(channel.error());
  }
  // Declared before the lock guard and therefore destroyed after it, so if this was the last
  // reference, the old channel is torn down without mu_ held.
  std::shared_ptr<::grpc::Channel> replaced;
  std::lock_guard lock(mu_);
  replaced = std::exchange(kept_, *channel);  // the old connection closes with its last user
  keptAddress_ = address;
  return kept_;
}

// Passing our own node ID always satisfies the node check. This runs on the caller's thread, may
// block through the retries, and supersedes any discovery still waiting.
void Notifier::ReconnectionFrontend() {
  std::string address = RememberedAddress();
  GetLogger().Debugf("notify bus to reconnect frontend, %s", address);
  DiscoverFrontend(settings_.nodeID, address);
}

std::shared_ptr<::grpc::Channel> Notifier::KeptChannel() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::string Notifier::RememberedAddress() const {
  std::lock_guard lock(mu_);
  return address_;
}

namespace {
std::atomic<Notifier*> current{nullptr};
}  // namespace

void Init(Settings settings) {
  if (current.load(std::memory_order_acquire) == nullptr) Use(new Notifier(std::move(settings)));
}

// Installs the notifier only if none is set; otherwise the current one stays and the argument is
// ignored.
void Use(Notifier* notifier) {
  Notifier* expected = nullptr;
  current.compare_exchange_strong(expected, notifier, std::memory_order_acq_rel);
}

void Clear(const Notifier* notifier) {
  // The cast only matches the atomic's type; the pointer is compared, and a different notifier in
  // use is left in place.
  Notifier* expected = const_cast<Notifier*>(notifier);
  current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

Notifier* Get() { return current.load(std::memory_order_acquire); }

}  // namespace taskweave::frontend_invoke::notifybus
