/*
 * Renews one lease in a loop on a separate task. Each turn makes a single renewal call and then
 * waits one interval; the first call goes out at once. Only the server's answer that the lease
 * does not exist ends the loop from inside, while other errors are logged and the next turn tries
 * again.
 */
#include "pkg/common/etcd3/lease_keeper.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::common::etcd3 {

struct LeaseKeeper::Core {
  EtcdClient client;
  int64_t leaseId = 0;
  std::chrono::milliseconds interval{0};
  std::function<void()> onLost;
  std::atomic<bool> alive{true};

  void Loop(std::stop_token stop);
};

std::unique_ptr<LeaseKeeper> LeaseKeeper::Start(EtcdClient client, int64_t leaseId,
                                                std::chrono::milliseconds interval,
                                                std::function<void()> onLost) {
  auto core = std::make_shared<Core>();
  core->client = std::move(client);
  core->leaseId = leaseId;
  core->interval = interval;
  core->onLost = std::move(onLost);
  std::unique_ptr<LeaseKeeper> k(new LeaseKeeper());
  k->core_ = core;
  k->task_.Start([core](std::stop_token st) { core->Loop(st); });
  return k;
}

bool LeaseKeeper::Alive() const { return core_->alive.load(); }

void LeaseKeeper::Core::Loop(std::stop_token stop) {
  auto& log = common::logger::GetLogger();
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    // Each renewal may take at most one interval, so a slow server cannot stall the next one.
    Context call = Context::WithTimeout(Context::Background(), interval);
    // A stop cancels the context of a renewal in flight instead of leaving it to run to its
    // deadline.
    std::stop_callback cancelOnStop(stop, [call] { call.Cancel(); });
    auto ttl = client.KeepAliveOnce(CreateEtcdCtxInfo(call), leaseId);
    if (!ttl) {
      if (ttl.error().Text() == "etcdserver: requested lease not found") {
        log.Warnf("lease %d is gone, stopped renewing it", leaseId);
        // Cleared before onLost runs, so Alive() is already false inside the handler.
        alive.store(false);
        if (onLost) onLost();
        return;
      }
      if (!stop.stop_requested()) {
        log.Warnf("failed to renew lease %d: %s", leaseId, ttl.error().Text());
      }
    }
    std::unique_lock lock(mu);
    // The predicate is constantly false, so just a stop or the full interval ends the wait. With
    // 10 seconds, a call that runs into its deadline is followed by the next about 20 seconds
    // after it began.
    cv.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace taskweave::common::etcd3
