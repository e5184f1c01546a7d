#include "pkg/common/etcd3/lease_keeper.h"

#include "pkg/common/logger/log.h"

namespace taskweave::common::etcd3 {

std::unique_ptr<LeaseKeeper> LeaseKeeper::Start(EtcdClient client, int64_t leaseId,
                                                std::chrono::milliseconds interval) {
  std::unique_ptr<LeaseKeeper> k(new LeaseKeeper());
  k->client_ = std::move(client);
  k->leaseId_ = leaseId;
  k->interval_ = interval;
  k->task_ = std::jthread([raw = k.get()](std::stop_token st) { raw->Loop(st); });
  return k;
}

void LeaseKeeper::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    cv_.notify_all();
    task_.join();
  }
}

void LeaseKeeper::Loop(std::stop_token stop) {
  auto& log = common::logger::GetLogger();
  while (!stop.stop_requested()) {
    // Each renewal may take at most one interval, so a slow server cannot stall the next one.
    Context call = Context::WithTimeout(Context::Background(), interval_);
    std::stop_callback cancelOnStop(stop, [call] { call.Cancel(); });
    auto ttl = client_.KeepAliveOnce(CreateEtcdCtxInfo(call), leaseId_);
    if (!ttl) {
      if (ttl.error().Text() == "etcdserver: requested lease not found") {
        log.Warnf("lease %d is gone, stopped renewing it", leaseId_);
        alive_.store(false);
        return;
      }
      if (!stop.stop_requested()) {
        log.Warnf("failed to renew lease %d: %s", leaseId_, ttl.error().Text());
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace taskweave::common::etcd3
