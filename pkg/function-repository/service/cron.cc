/*
 * Frees package objects that no record names any more, and repeats this on a timer. CRON makes a
 * pass in the calling thread, arms a timer once the pass has ended, and sleeps until the timer or
 * the stop signal wakes it. A pass takes the list of marks and asks for each, in a transaction
 * opened for the mark's tenant, whether the object is still named. The object goes before its
 * mark, so a failure between the two leaves the mark for a later pass.
 */
#include "pkg/function-repository/service/cron.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/layer.h"
#include "pkg/function-repository/storage/storage.h"
#include "pkg/function-repository/storage/uncontrolled.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

// The context of background work done for one tenant.
class TenantContext final : public server::Context {
 public:
  // Keeps a reference to parts, which must outlive this context; the tenant is held by value.
  TenantContext(const server::Parts& parts, server::TenantInfo t)
      : parts_(parts), tenant_(std::move(t)) {}
  common::etcd3::Context Ctx() const override { return common::etcd3::Context::Background(); }
  server::RouterCtx* RouterContext() const override { return nullptr; }
  void InitResourceInfo(server::ResourceInfo) override {}
  void InitTenantInfo(server::TenantInfo t) override { tenant_ = std::move(t); }
  server::ResourceInfo GetResourceInfo() const override { return {}; }
  Result<server::TenantInfo> GetTenantInfo() const override { return tenant_; }
  const server::Parts& Repo() const override { return parts_; }

 private:
  const server::Parts& parts_;
  server::TenantInfo tenant_;
};

// Whether a version record or a layer of the tenant still names the object.
Result<bool> StillReferred(const server::Parts& parts, const storage::UncontrolledObjectKey& k) {
  // The tenant comes from the mark itself, since no request stands behind the clean-up. The
  // transaction only serves reads and is not committed here.
  TenantContext ctx(parts, server::TenantInfo{k.BusinessID, k.TenantID, k.ProductID});
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto referred = storage::IsObjectReferred(*txn, k.BucketID, k.ObjectID);
  // An error or a positive answer is final; the layers are read only when no version names the
  // object.
  if (!referred || *referred) return referred;
  auto layers = storage::LayerGetRange(*txn, storage::LayersOfTenant(ctx.GetTenantInfo().value()));
  if (!layers) return Fail(std::move(layers.error()));
  for (const auto& l : *layers) {
    const auto& p = l.Value.Package.S3Package;
    // Both parts must match: the same object ID in another bucket is a different object.
    if (p.BucketID == k.BucketID && p.ObjectID == k.ObjectID) return true;
  }
  return false;
}

}  // namespace

void DeleteUncontrolledPackages(const server::Parts& parts) {
  const auto store = parts.Store();
  auto list = storage::GetUncontrolledList(store.get());
  // Without the list there is nothing to work on, so the pass ends and the marks wait for the next
  // one.
  if (!list) {
    GetLogger().Warnf("failed to get uncontrolled list: %s", list.error().Text());
    return;
  }
  for (const auto& item : *list) {
    const auto& k = item.Key;
    auto referred = StillReferred(parts, k);
    // An unanswered check must not count as unreferenced: the object and its mark both stay, and
    // the loop goes on with the next mark.
    if (!referred) {
      GetLogger().Warnf("failed to check object referred :%s", referred.error().Text());
      continue;
    }
    if (!*referred) {
      if (auto st = parts.Packages().manager->Delete(k.BucketID, k.ObjectID); !st) {
        GetLogger().Warnf(
            "failed to delete package from uncontrolled list, bucketID: %s, objectID: %s",
            k.BucketID, k.ObjectID);
        continue;
      }
    }
    // Reached after a deletion and also for an object still in use, which loses just its mark.
    if (auto st = storage::RemoveUncontrolledByKey(store.get(), k.BusinessID, k.TenantID,
                                                   k.ProductID, k.BucketID, k.ObjectID);
        !st) {
      GetLogger().Warnf("failed to remove uncontrolled by key: %s", st.error().Text());
      continue;
    }
    GetLogger().Debugf(
        "delete uncontrolled package {BusinessID:%s TenantID:%s ProductID:%s "
        "BucketID:%s ObjectID:%s} successfully",
        k.BusinessID, k.TenantID, k.ProductID, k.BucketID, k.ObjectID);
  }
}

void CRON(common::concurrency::StopSignal stop, CronOptions options) {
  auto& timers = *options.timers;
  const std::function<void()> run =
      options.run ? options.run : [parts = options.parts] { DeleteUncontrolledPackages(*parts); };
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    void Fire() {
      {
        std::lock_guard lock(mu);
        due = true;
      }
      cv.notify_all();
    }
  };
  // Shared with the timer and stop callbacks, so one that fires late still finds a live mutex and
  // condition variable.
  auto wake = std::make_shared<Wake>();
  std::stop_callback onStop(stop.Token(), [wake] { wake->Fire(); });
  while (!stop.Stopped()) {
    run();
    {
      // Clears the wake-up of the previous round before the new timer is armed; clearing it
      // afterwards could lose a timer that fires at once.
      std::lock_guard lock(wake->mu);
      wake->due = false;
    }
    const auto timer = timers.After(
        std::chrono::duration_cast<common::concurrency::Clock::Duration>(options.interval),
        [wake] { wake->Fire(); });
    std::unique_lock lock(wake->mu);
    // The stop state is tested besides due because the reset above may have erased a wake-up that
    // came from the stop signal during the run.
    wake->cv.wait(lock, [&] { return wake->due || stop.Stopped(); });
    lock.unlock();
    // After a stop the timer may still be pending; after a normal wake-up it has already fired.
    timer.Stop();
  }
  GetLogger().Warnf("received termination signal to shutdown");
}

}  // namespace taskweave::function_repository::service
