/*
 * Creates, updates, deletes and reads layer versions, pairing records in a transactional store
 * with archives in object storage. The two cannot commit together, so a separate mark records an
 * object that no committed record names. Creation sets the mark before the upload and clears it
 * after the commit; deletion sets it inside the transaction and clears it once the object is gone.
 * Changes open a transaction with OpenTxn, while reads and lists go through the context. Replies
 * from both kinds are assembled by BuildLayer, and both list operations end in ListPage.
 */
#include "pkg/function-repository/service/layer.h"

#include <algorithm>
#include <regex>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;
using errmsg::ZdError;

Error Coded(int code, std::string message) { return ZdError(code, std::move(message)).AsError(); }

// Accepts an empty list. Membership is tested before repetition at each position, so a repeated
// runtime that is not allowed is reported as invalid, not as a duplicate. The list operations pass
// a single runtime, for which only the membership test can fail.
Status CheckCompatibleRuntimes(const config::Configs& cfg,
                               const std::vector<std::string>& runtimes) {
  const auto& allowed = cfg.CompatibleRuntimeType;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    if (std::find(allowed.begin(), allowed.end(), runtimes[i]) == allowed.end()) {
      GetLogger().Errorf("compatible runtime %v is invalid", runtimes);
      return Fail(errmsg::New(errmsg::kCompatibleRuntimeInvalid).AsError());
    }
    // Searches only the entries before position i; a result other than the end of that prefix is
    // an earlier copy. For {"a", "b", "a"} the check at i = 2 finds index 0 and fails. At i = 0
    // the prefix is empty, so the first entry can't be a duplicate.
    if (std::find(runtimes.begin(), runtimes.begin() + static_cast<std::ptrdiff_t>(i),
                  runtimes[i]) != runtimes.begin() + static_cast<std::ptrdiff_t>(i)) {
      GetLogger().Errorf("duplicate compatible runtimes %v", runtimes);
      return Fail(errmsg::New(errmsg::kDuplicateCompatibleRuntimes).AsError());
    }
  }
  return Ok();
}

// Picks the number for the version about to be created, reading through the caller's transaction
// so that the choice and the later write belong together. It writes nothing itself: the number is
// taken only when CreateLayer stores the record and commits.
Result<std::int64_t> NextVersion(storage::Txn& txn, std::string_view name) {
  auto sizeAndLatest = storage::GetLayerSizeAndLatestVersion(txn, name);
  if (!sizeAndLatest) {
    // Not found is the normal case of a layer's first version; any other error stops the creation.
    if (!errmsg::Is(sizeAndLatest.error(), errmsg::KVNotExist())) {
      GetLogger().Errorf("failed to get layer latest version: %s", sizeAndLatest.error().Text());
      return Fail(std::move(sizeAndLatest.error()));
    }
    // The tenant's layer limit matters only when a new layer name appears, so layers are counted
    // on this branch alone. With a limit of 1000, a count of 999 lets the new layer in and a count
    // of 1000 refuses it.
    auto count = storage::CountLayerTx(txn);
    if (!count) {
      GetLogger().Errorf("failed to count layer: %s", count.error().Text());
      return Fail(std::move(count.error()));
    }
    if (*count >= kMaxLayersPerTenant) {
      GetLogger().Errorf("max layer size has reached");
      return Fail(errmsg::New(errmsg::kLayerSizeExceeded, *count, kMaxLayersPerTenant).AsError());
    }
    return 1;
  }
  const auto [size, latest] = *sizeAndLatest;
  if (size > kMaxVersionsPerLayer) {
    GetLogger().Errorf("max layer version size has reached");
    return Fail(errmsg::New(errmsg::kVersionSizeExceeded, size, kMaxVersionsPerLayer).AsError());
  }
  // Checked before the addition, so the returned number can reach the maximum but not pass it.
  if (latest >= model::kMaxLayerVersion) {
    GetLogger().Errorf("max layer version num has reached");
    return Fail(errmsg::New(errmsg::kLayerVersionNumExceeded, model::kMaxLayerVersion).AsError());
  }
  // Numbering follows the highest number, not the count: a layer with 2 versions left and latest 5
  // gets version 6.
  return latest + 1;
}

// Closes the package (removing its temporary file) when the operation ends.
struct PackageCloser {
  std::unique_ptr<pkgstore::Package> pkg;
  ~PackageCloser() {
    // The destructor has no way to report a failed close, so the result is dropped. The body runs
    // before the members are destroyed, so the package is still alive here.
    if (pkg) (void)pkg->Close();
  }
};

// Decodes the archive fully in memory before the package is made from it. The caller owns the
// returned package and has to close it, which CreateLayer does through PackageCloser.
Result<std::unique_ptr<pkgstore::Package>> CreatePackage(server::Context& ctx,
                                                         std::string_view name,
                                                         std::string_view zipFile) {
  // The millisecond time separates the objects of successive versions of one layer: "base" at
  // 1700000000000 gives "base-1700000000000".
  const std::string objectName =
      std::string(name) + "-" + std::to_string(common::timeutil::NowUnixMillisecond());
  auto bytes = common::jsoncodec::Base64Decode(zipFile);
  if (!bytes) {
    GetLogger().Errorf("failed to decode req.ZipFile, %s", bytes.error().Text());
    return Fail(Coded(pkgstore::kTempFileError, "failed to decode req.ZipFile"));
  }
  pkgstore::BytesStream stream(*bytes);
  return ctx.Repo().Packages().packages->NewPackage(ctx, objectName, stream,
                                                    static_cast<std::int64_t>(bytes->size()));
}

// A mark is kept only for a real object (local storage names none).
bool HasObject(std::string_view bucket, std::string_view object) {
  return !bucket.empty() && !object.empty();
}
// Best effort: a failed removal is ignored and leaves the mark in place, without changing the
// outcome of the operation that called it. Callers may pass empty ids, since those are filtered
// out here.
void Unmark(server::Context& ctx, std::string_view bucket, std::string_view object) {
  if (HasObject(bucket, object)) (void)storage::RemoveUncontrolled(ctx, bucket, object);
}

// The reply record. With tolerateURL a failed download URL leaves it empty (after a commit
// nothing may fail); otherwise it fails the reply.
Result<model::Layer> BuildLayer(server::Context& ctx, std::string_view name, std::int64_t version,
                                const storage::LayerValue& v, bool tolerateURL) {
  // Both URNs contain the business, tenant and product ids, so a request without tenant
  // information gets no reply record, whatever tolerateURL says.
  auto t = ctx.GetTenantInfo();
  if (!t) return Fail(std::move(t.error()));
  model::Layer l;
  l.Name = std::string(name);
  l.VersionNumber = version;
  const config::URNConfig& urn = ctx.Repo().Config().URN;
  l.LayerURN = utils::BuildLayerURN(urn, t->BusinessID, t->TenantID, t->ProductID, name);
  l.LayerVersionURN = utils::BuildLayerVersionURN(urn, t->BusinessID, t->TenantID, t->ProductID,
                                                  name, std::to_string(version));
  l.LayerSize = v.Package.S3Package.Size;
  l.LayerSha256 = v.Package.S3Package.Signature;
  l.CreateTime = v.CreateTime;
  l.UpdateTime = v.UpdateTime;
  l.CompatibleRuntimes = v.CompatibleRuntimes;
  l.Description = v.Description;
  l.LicenseInfo = v.LicenseInfo;
  auto url = ctx.Repo().Packages().manager->DownloadURL(v.Package.S3Package.BucketID,
                                                        v.Package.S3Package.ObjectID);
  if (url) {
    l.DownloadURL = std::move(*url);
  } else if (!tolerateURL) {
    return Fail(std::move(url.error()));
  } else {
    GetLogger().Errorf("failed to get download URL:%s", url.error().Text());
  }
  return l;
}

// Shared tail of both list operations: the caller supplies a statement with its own filters, and
// this adds the runtime filter, runs one page and converts the records. noneMessage lets each
// caller word the not-found error its own way under the same code.
Result<model::LayerList> ListPage(server::Context& ctx, storage::LayerPrepareStmt& stmt,
                                  std::string_view compatibleRuntime, std::int64_t pageIndex,
                                  std::int64_t pageSize, std::string_view noneMessage) {
  if (!compatibleRuntime.empty()) {
    // The lambda owns a copy of the runtime because it runs later, when the statement is executed.
    // A record without a runtime list never matches.
    stmt.Filter([rt = std::string(compatibleRuntime)](const storage::LayerKey&,
                                                      const storage::LayerValue& v) {
      return v.CompatibleRuntimes &&
             std::find(v.CompatibleRuntimes->begin(), v.CompatibleRuntimes->end(), rt) !=
                 v.CompatibleRuntimes->end();
    });
  }
  auto page = stmt.ExecuteWithPage(pageIndex, pageSize);
  if (!page) {
    if (errmsg::Is(page.error(), errmsg::KVNotExist())) {
      return Fail(Coded(kLayerVersionNotExist, std::string(noneMessage)));
    }
    GetLogger().Errorf("failed to execute with page: %s", page.error().Text());
    return Fail(std::move(page.error()));
  }
  model::LayerList list;
  // The total comes from the page result, not from the number of records converted below.
  list.Total = page->Total;
  list.LayerVersions.reserve(page->Tuples.size());
  for (const auto& tuple : page->Tuples) {
    // The URL is not optional in lists: one record whose download URL can't be produced fails the
    // whole page.
    auto l = BuildLayer(ctx, tuple.Key.LayerName, tuple.Key.LayerVersion, tuple.Value, false);
    if (!l) {
      GetLogger().Errorf("failed to build layer: %s", l.error().Text());
      return Fail(std::move(l.error()));
    }
    list.LayerVersions.push_back(std::move(*l));
  }
  return list;
}

}  // namespace

Status CheckLayerName(std::string_view name) {
  // Compiled once, on the first call, and reused afterwards. One leading character plus up to 255
  // more allows 1 to 256 characters; an empty name and "_a" are both refused.
  static const std::regex kName("^[A-Za-z0-9][A-Za-z0-9_-]{0,255}$");
  if (!std::regex_match(name.begin(), name.end(), kName)) {
    return Fail(errmsg::NewParamError("invalid layer name: %s", name).AsError());
  }
  return Ok();
}

// Runs the cheap checks first, so a bad runtime or a reached limit is refused before the archive
// is decoded or uploaded. The transaction stays open across the upload, because the version number
// chosen in it is used for the record written afterwards.
Result<model::Layer> CreateLayer(server::Context& ctx, std::string_view name,
                                 std::string_view zipFile,
                                 const std::vector<std::string>& compatibleRuntimes,
                                 std::string_view description, std::string_view licenseInfo) {
  if (auto st = CheckCompatibleRuntimes(ctx.Repo().Config(), compatibleRuntimes); !st)
    return Fail(st.error());
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto version = NextVersion(*txn, name);
  if (!version) return Fail(std::move(version.error()));

  auto pkg = CreatePackage(ctx, name, zipFile);
  if (!pkg) return Fail(std::move(pkg.error()));
  // Declared before the uploader, which is built on this package: locals are destroyed in reverse
  // order, so the uploader goes first and the package is closed after it. Each return from here on
  // closes the package.
  PackageCloser closer{std::move(*pkg)};
  auto uploader = ctx.Repo().Packages().uploaders->NewUploader(ctx, *closer.pkg);
  if (!uploader) return Fail(std::move(uploader.error()));
  const std::string bucket = (*uploader)->BucketID();
  const std::string object = (*uploader)->ObjectID();
  if (HasObject(bucket, object)) {
    // Written through the context, not through the open transaction, so the mark does not depend
    // on that transaction's commit. It has to come before the upload; otherwise an interruption
    // between the two would leave an object that nothing records.
    if (auto st = storage::AddUncontrolled(ctx, bucket, object); !st) {
      GetLogger().Errorf("failed to add uncontrolled: %s", st.error().Text());
      return Fail(st.error());
    }
  }
  if (auto st = (*uploader)->Upload(); !st) {
    Unmark(ctx, bucket, object);
    return Fail(st.error());
  }

  storage::LayerValue value;
  value.Package.StorageType = "s3";
  // Filled by position: signature, size, bucket, object. BuildLayer later returns the first two as
  // LayerSha256 and LayerSize.
  value.Package.S3Package = {closer.pkg->Signature(), closer.pkg->Size(), bucket, object};
  value.CompatibleRuntimes = compatibleRuntimes;
  value.Description = std::string(description);
  value.LicenseInfo = std::string(licenseInfo);
  value.CreateTime = utils::Now();
  // This time doubles as the token that UpdateLayer compares before it accepts a change.
  value.UpdateTime = utils::Now();

  // A failed write and a failed commit both end up in the same status, so the cleanup below covers
  // either one.
  Status written = storage::CreateLayer(*txn, name, *version, value);
  if (!written) {
    GetLogger().Errorf("failed to create layer: %s", written.error().Text());
  } else if (written = txn->Commit(); !written) {
    GetLogger().Errorf("failed to commit transaction: %s", written.error().Text());
  }
  if (!written) {
    // The mark is cleared only if the uploaded object was really rolled back. If the rollback
    // fails, the mark stays as the record of an object that no layer names.
    if ((*uploader)->Rollback()) Unmark(ctx, bucket, object);
    return Fail(written.error());
  }
  // The committed record now names the object, so the mark has to go; before the commit this would
  // have been too early.
  Unmark(ctx, bucket, object);
  // The layer is already committed, so a missing download URL is tolerated instead of making the
  // creation look failed.
  auto reply = BuildLayer(ctx, name, *version, value, true);
  if (!reply) GetLogger().Errorf("failed to build layer");
  return reply;
}

Result<model::Layer> UpdateLayer(server::Context& ctx, std::string_view name,
                                 std::string_view description, std::string_view licenseInfo,
                                 common::jsoncodec::Time lastUpdateTime, std::int64_t version) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto value = storage::GetLayerVersionTx(*txn, name, version);
  if (!value) {
    GetLogger().Errorf("failed to get layer latest version: %s", value.error().Text());
    return Fail(std::move(value.error()));
  }
  // Optimistic concurrency check: the caller sends back the update time it last read. If two
  // callers both read time T and the first one commits, the stored time moves on and the second,
  // still sending T, is refused instead of overwriting the first change.
  if (value->UpdateTime != lastUpdateTime) {
    GetLogger().Errorf("check updateTime error, a concurrent update may happen");
    return Fail(Coded(errmsg::kRevisionIDError, "last update time is not the same"));
  }
  // Both texts are replaced outright, so an empty argument clears the stored one. The archive,
  // runtimes and creation time stay as they were read.
  value->Description = std::string(description);
  value->LicenseInfo = std::string(licenseInfo);
  value->UpdateTime = utils::Now();
  if (auto st = storage::UpdateLayer(*txn, name, version, *value); !st) {
    GetLogger().Errorf("failed to update layer: %s", st.error().Text());
    return Fail(st.error());
  }
  if (auto st = txn->Commit(); !st) {
    GetLogger().Errorf("failed to commit: %s", st.error().Text());
    return Fail(st.error());
  }
  auto reply = BuildLayer(ctx, name, version, *value, true);
  if (!reply) GetLogger().Errorf("failed to build layer: %s", reply.error().Text());
  return reply;
}

// Removes all versions of a layer in one transaction, then their objects. The versions are read up
// front because their bucket and object ids are still needed after the records are gone.
Status DeleteLayer(server::Context& ctx, std::string_view name) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto versions = storage::GetLayerTx(*txn, name);
  if (!versions) {
    GetLogger().Errorf("failed to get layer: %s", versions.error().Text());
    return Fail(std::move(versions.error()));
  }
  auto used = storage::IsLayerUsed(*txn, name);
  if (!used) {
    GetLogger().Errorf("failed to check is layer used: %s", used.error().Text());
    return Fail(std::move(used.error()));
  }
  // One use of the layer blocks the deletion of all its versions; the count is passed into the
  // error.
  if (*used != 0) {
    GetLogger().Errorf("layer is still in used");
    return Fail(errmsg::New(errmsg::kLayerVersionBound, *used).AsError());
  }
  for (const auto& v : *versions) {
    const auto& s3 = v.Value.Package.S3Package;
    if (!HasObject(s3.BucketID, s3.ObjectID)) continue;
    // Marked in the same transaction that removes the records, so both take effect together: an
    // aborted deletion leaves no mark on an object still in use.
    if (auto st = storage::AddUncontrolledTx(*txn, s3.BucketID, s3.ObjectID); !st) {
      GetLogger().Errorf("failed to add uncontrolled: %s", st.error().Text());
      return st;
    }
  }
  if (auto st = storage::DeleteLayer(*txn, name); !st) {
    GetLogger().Errorf("failed to delete layer: %s", st.error().Text());
    return st;
  }
  if (auto st = txn->Commit(); !st) {
    GetLogger().Errorf("failed to commit: %s", st.error().Text());
    return st;
  }
  // Objects go only after the commit, since deleting them earlier could leave live records without
  // an archive. A failed object deletion keeps its mark and does not fail the call, because the
  // layer itself is already gone.
  for (const auto& v : *versions) {
    const auto& s3 = v.Value.Package.S3Package;
    if (ctx.Repo().Packages().manager->Delete(s3.BucketID, s3.ObjectID)) {
      Unmark(ctx, s3.BucketID, s3.ObjectID);
    }
  }
  return Ok();
}

// Follows the same order as DeleteLayer for a single version: check use, mark, remove the record,
// commit, delete the object. The version is looked up as given; 0 is not turned into the latest
// here.
Status DeleteLayerVersion(server::Context& ctx, std::string_view name, std::int64_t version) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto value = storage::GetLayerVersionTx(*txn, name, version);
  if (!value) {
    if (errmsg::Is(value.error(), errmsg::KVNotExist())) {
      return Fail(Coded(
          kLayerVersionNotExist,
          common::gofmt::Sprintf("this version [%d] of layer [%s] does not exist", version, name)));
    }
    GetLogger().Errorf("failed to get layer version: %s", value.error().Text());
    return Fail(std::move(value.error()));
  }
  auto used = storage::IsLayerVersionUsed(*txn, name, version);
  if (!used) {
    GetLogger().Errorf("failed to check is layer used failed: %s", used.error().Text());
    return Fail(std::move(used.error()));
  }
  if (*used) {
    GetLogger().Errorf("layer is still in used");
    return Fail(errmsg::New(errmsg::kLayerVersionBound, version).AsError());
  }
  // Refers into the local value, not into the store, so the ids remain usable after the record has
  // been deleted.
  const auto& s3 = value->Package.S3Package;
  if (HasObject(s3.BucketID, s3.ObjectID)) {
    if (auto st = storage::AddUncontrolledTx(*txn, s3.BucketID, s3.ObjectID); !st) {
      GetLogger().Errorf("failed to add uncontrolled: %s", st.error().Text());
      return st;
    }
  }
  if (auto st = storage::DeleteLayerVersion(*txn, name, version); !st) {
    GetLogger().Errorf("failed to delete layer: %s", st.error().Text());
    return st;
  }
  if (auto st = txn->Commit(); !st) {
    GetLogger().Errorf("failed to commit: %s", st.error().Text());
    return st;
  }
  if (ctx.Repo().Packages().manager->Delete(s3.BucketID, s3.ObjectID)) {
    Unmark(ctx, s3.BucketID, s3.ObjectID);
  }
  return Ok();
}

Result<model::Layer> GetLayerVersion(server::Context& ctx, std::string_view name,
                                     std::int64_t version, bool tolerateURL) {
  storage::LayerValue value;
  if (version != 0) {
    auto v = storage::GetLayerVersion(ctx, name, version);
    if (!v) {
      if (errmsg::Is(v.error(), errmsg::KVNotExist())) {
        return Fail(Coded(kLayerVersionNotExist,
                          common::gofmt::Sprintf("this version [%d] of layer [%s] does not exist",
                                                 version, name)));
      }
      GetLogger().Errorf("failed to get layer version: %s", v.error().Text());
      return Fail(std::move(v.error()));
    }
    value = std::move(*v);
  } else {
    auto latest = storage::GetLayerLatestVersion(ctx, name);
    if (!latest) {
      if (errmsg::Is(latest.error(), errmsg::KVNotExist())) {
        return Fail(Coded(kLayerVersionNotExist, "can not find this layer"));
      }
      GetLogger().Errorf("failed to get layer latest version: %s", latest.error().Text());
      return Fail(std::move(latest.error()));
    }
    value = std::move(latest->first);
    // Replaces the requested 0 with the number found, so the reply and its version URN carry the
    // real version.
    version = latest->second;
  }
  auto reply = BuildLayer(ctx, name, version, value, tolerateURL);
  if (!reply) GetLogger().Errorf("failed to build layer: %s", reply.error().Text());
  return reply;
}

Result<model::LayerList> GetLayerList(server::Context& ctx, std::string_view layerName,
                                      std::int64_t layerVersion, std::string_view compatibleRuntime,
                                      std::int64_t ownerFlag, std::int64_t pageIndex,
                                      std::int64_t pageSize) {
  if (!compatibleRuntime.empty()) {
    if (auto st = CheckCompatibleRuntimes(ctx.Repo().Config(), {std::string(compatibleRuntime)});
        !st) {
      return Fail(st.error());
    }
  }
  // Only owner flag 1 is supported; any other value is refused before the store is read.
  if (ownerFlag != 1) {
    return Fail(errmsg::NewParamError("ownerflag %v is not implemented", ownerFlag).AsError());
  }
  auto stmt = storage::GetLayerStream(ctx, "");
  if (!stmt) {
    GetLogger().Errorf("failed to get stream: %s", stmt.error().Text());
    return Fail(std::move(stmt.error()));
  }
  if (!layerName.empty()) {
    stmt->Filter(
        [n = std::string(layerName)](const storage::LayerKey& k, const storage::LayerValue&) {
          // Matches part of a name, not just the whole: "base" also finds "my-base-2". All filters
          // have to be added before ListPage executes the statement.
          return k.LayerName.find(n) != std::string::npos;
        });
  }
  // 0 means no version filter, so all versions pass.
  if (layerVersion != 0) {
    stmt->Filter([layerVersion](const storage::LayerKey& k, const storage::LayerValue&) {
      return k.LayerVersion == layerVersion;
    });
  }
  return ListPage(ctx, *stmt, compatibleRuntime, pageIndex, pageSize, "the layer does not exist");
}

Result<model::LayerList> GetLayerVersionList(server::Context& ctx, std::string_view layerName,
                                             std::string_view compatibleRuntime,
                                             std::int64_t pageIndex, std::int64_t pageSize) {
  if (!compatibleRuntime.empty()) {
    if (auto st = CheckCompatibleRuntimes(ctx.Repo().Config(), {std::string(compatibleRuntime)});
        !st) {
      return Fail(st.error());
    }
  }
  // The layer name goes to the stream itself, so no name filter is added, unlike the substring
  // search in GetLayerList.
  auto stmt = storage::GetLayerStream(ctx, layerName);
  if (!stmt) {
    GetLogger().Errorf("failed to get stream: %s", stmt.error().Text());
    return Fail(std::move(stmt.error()));
  }
  return ListPage(ctx, *stmt, compatibleRuntime, pageIndex, pageSize,
                  "this layer version does not exist");
}

}  // namespace taskweave::function_repository::service
