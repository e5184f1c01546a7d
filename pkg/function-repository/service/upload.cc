/*
 * Replaces the code package of a stored function version with one read from a byte stream. The
 * package is taken in first; then the record is read in a transaction, its revision compared, the
 * new object uploaded, and record and publication switched and committed. A stored mark names the
 * new object meanwhile, so an interrupted request leaves a trace for the clean-up, and MarkGuard
 * lifts it at the end. Only after the commit is the previous object deleted and the package's
 * temporary file handed to the analysis. The installed analysis is process-wide state behind a
 * mutex.
 */
#include "pkg/function-repository/service/upload.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/service/function.h"
#include "pkg/function-repository/service/trace_chain.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

std::mutex gAnalysisMu;
PackageAnalysis gAnalysis;

// The parts a background analysis keeps: a copy of the configuration and shares of the stores.
class OwnParts final : public server::Parts {
 public:
  // Config and Packages return references into this object, so they hold only while it lives; the
  // background job keeps it alive through the shared_ptr it captures.
  explicit OwnParts(const server::Parts& from)
      : config_(from.Config()), store_(from.Store()), packages_(from.Packages()) {}
  const config::Configs& Config() const override { return config_; }
  std::shared_ptr<const storage::GeneratedKV> Store() const override { return store_; }
  const pkgstore::Components& Packages() const override { return packages_; }

 private:
  config::Configs config_;
  std::shared_ptr<const storage::GeneratedKV> store_;
  pkgstore::Components packages_;
};

// The line serves as the format and must hold one %s for the error text. The error is copied, so
// the failed result stays usable for the caller.
template <class R>
tl::unexpected<Error> Logged(const R& failed, std::string_view line) {
  GetLogger().Errorf(line, failed.error().Text());
  return tl::unexpected<Error>(failed.error());
}

// Appends the time in milliseconds, so uploads of one function at different milliseconds get
// different names. If RemoveServiceID leaves hello and the clock stands 1.5 seconds after its
// epoch, the name is hello-1500.
std::string ObjectName(std::string_view functionName) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(utils::Now().time_since_epoch())
          .count();
  return utils::RemoveServiceID(functionName) + "-" + std::to_string(ms);
}

// Removes the new object's mark when the request ends, unless the object must stay marked
// (a failed rollback leaves it to the clean-up).
struct MarkGuard {
  server::Context& ctx;
  std::string bucket, object;
  // True only while a stored mark is to be lifted at the end: it is set once AddUncontrolled has
  // succeeded and cleared again when a rollback fails.
  bool active = false;
  ~MarkGuard() {
    if (!active) return;
    if (auto st = storage::RemoveUncontrolled(ctx, bucket, object); !st) {
      GetLogger().Warnf("failed to remove uncontrolled :%s", st.error().Text());
    }
  }
};

// Closes the package on every way out, early errors included. It is declared before the uploader
// that is built on the package, and locals are destroyed in reverse order, so the package outlives
// the uploader.
struct PackageCloser {
  std::unique_ptr<pkgstore::Package> pkg;
  ~PackageCloser() {
    if (pkg) (void)pkg->Close();
  }
};

// The switch to the new object inside the transaction. An unreferenced previous object is only
// marked here (true: delete it after the commit), so a failed commit never leaves a record
// naming a deleted object, and a crash before the deletion leaves it to the clean-up.
Result<bool> SwitchRecord(storage::Txn& txn, const storage::FunctionVersionValue& value,
                          const storage::S3Package& previous) {
  if (auto st = storage::UpdateFunctionVersion(txn, value); !st) {
    return Logged(st, "failed to update function version :%s");
  }
  if (auto st = storage::publish::SavePublishFuncVersion(txn, value); !st) {
    return Logged(st, "failed to savePublishFuncVersion :%s");
  }
  // A version that had no package before has empty ids and nothing to free.
  if (!previous.BucketID.empty() && !previous.ObjectID.empty()) {
    auto referred = storage::IsObjectReferred(txn, previous.BucketID, previous.ObjectID);
    // Only a definite answer that nothing refers to the object leads to its deletion. When the
    // check itself fails the object is kept and the switch goes on, since a leftover object does
    // less harm than a record without its code.
    if (!referred) {
      GetLogger().Warnf("failed to check object referred :%s", referred.error().Text());
    } else if (!*referred) {
      if (auto st = storage::AddUncontrolledTx(txn, previous.BucketID, previous.ObjectID); !st) {
        return Fail(st.error());
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes effect for uploads that have not yet copied the analysis; one already copied runs on. An
// empty function brings back the default.
void SetPackageAnalysis(PackageAnalysis analysis) {
  std::lock_guard lock(gAnalysisMu);
  gAnalysis = std::move(analysis);
}

Result<model::FunctionVersion> GetUploadFunctionCodeResponse(
    server::Context& ctx, const model::FunctionQueryInfo& ref,
    const model::FunctionCodeUploadRequest& req, pkgstore::ByteStream& code) {
  const std::string objectName = ObjectName(ref.FunctionName);
  PackageCloser closer;
  {
    // Built before the transaction opens, so the time spent on the incoming stream does not
    // lengthen the transaction.
    auto pkg = ctx.Repo().Packages().packages->NewPackage(ctx, objectName, code, req.FileSize);
    if (!pkg) return Logged(pkg, "failed to new package :%s");
    closer.pkg = std::move(*pkg);
  }
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto value = storage::GetFunctionVersion(*txn, ref.FunctionName, ref.FunctionVersion);
  if (!value) return Logged(value, "failed to get function name by function name and version :%s");
  // A request based on another revision of the record is refused here, before anything is marked
  // or uploaded.
  if (value->FunctionVersion.RevisionID != req.RevisionID) {
    return Fail(errmsg::New(errmsg::kRevisionIDError).AsError());
  }
  auto uploader = ctx.Repo().Packages().uploaders->NewUploader(ctx, *closer.pkg);
  if (!uploader) return Logged(uploader, "failed to new uploader :%s");
  auto& up = **uploader;
  MarkGuard mark{ctx, up.BucketID(), up.ObjectID()};
  if (!mark.bucket.empty() && !mark.object.empty()) {
    // Written through the context and not the transaction, so the mark is already stored while the
    // upload runs and remains if the transaction is never committed.
    if (auto st = storage::AddUncontrolled(ctx, mark.bucket, mark.object); !st) {
      return Logged(st, "failed to add uncontrolled :%s");
    }
    mark.active = true;
  }
  if (auto st = up.Upload(); !st) {
    GetLogger().Errorf("failed to upload function package :%s", st.error().Text());
    // A store that failed to answer may still have kept the object: it is deleted again, and
    // when that fails too the mark stays for the clean-up.
    const bool rolledBack = static_cast<bool>(up.Rollback());
    mark.active = mark.active && rolledBack;
    return Logged(st, "failed to upload :%s");
  }
  auto& s3 = value->FunctionVersion.Package.S3Package;
  // A copy, because s3 refers into value and the lines below overwrite the ids needed to free the
  // old object.
  const storage::S3Package previous = s3;
  s3.Signature = closer.pkg->Signature();
  s3.Size = closer.pkg->Size();
  s3.BucketID = up.BucketID();
  s3.ObjectID = up.ObjectID();
  auto switched = SwitchRecord(*txn, *value, previous);
  // The commit is tried only after a successful switch, and both kinds of failure end up in st, so
  // one rollback below serves them.
  Status st = switched ? txn->Commit() : Fail(switched.error());
  if (switched && !st) GetLogger().Errorf("failed to commit upload info :%s", st.error().Text());
  if (!st) {
    GetLogger().Errorf("failed to get upload function code :%s", st.error().Text());
    // A failed rollback keeps the mark, so the clean-up frees the object later.
    const bool rolledBack = static_cast<bool>(up.Rollback());
    mark.active = mark.active && rolledBack;
    return Fail(st.error());
  }
  // The record names the new object by now. A failed deletion is therefore only logged, and the
  // old object's mark is removed only once the object is gone; otherwise the clean-up still finds
  // it.
  if (*switched) {
    if (auto del = ctx.Repo().Packages().manager->Delete(previous.BucketID, previous.ObjectID);
        !del) {
      GetLogger().Errorf("failed to delete function package ：%s", del.error().Text());
    } else if (auto rm = storage::RemoveUncontrolled(ctx, previous.BucketID, previous.ObjectID);
               !rm) {
      GetLogger().Warnf("failed to remove uncontrolled :%s", rm.error().Text());
    }
  }
  auto tenant = ctx.GetTenantInfo();
  if (!tenant) return Logged(tenant, "failed to get tenant info: %s");
  std::string path = closer.pkg->Move();
  PackageAnalysis analysis;
  {
    // Copied under the lock and called after its release, so a long analysis does not block
    // SetPackageAnalysis or other uploads.
    std::lock_guard lock(gAnalysisMu);
    analysis = gAnalysis;
  }
  if (analysis) {
    // Runs on the request's own thread, so it can use ctx.Repo() directly, where the background
    // job needs OwnParts.
    analysis(ctx.Repo(), *tenant, *value, std::move(path));
  } else if (!common::concurrency::ElasticExecutor::Default().Submit(
                 [parts = std::make_shared<const OwnParts>(ctx.Repo()), tenant = *tenant,
                  value = *value, path]() mutable {
                   GeneratingTraceChain(*parts, tenant, value, std::move(path));
                 })) {
    // The job captured a copy of path, so the name is still at hand when the executor refuses the
    // job, and the temporary file is removed here.
    if (!path.empty()) ::unlink(path.c_str());
  }
  return BuildFunctionVersionModel(
      ctx.Repo().Config().URN,
      storage::FunctionVersionKeyOf(*tenant, value->Function.Name, value->FunctionVersion.Version),
      *value);
}

}  // namespace taskweave::function_repository::service
