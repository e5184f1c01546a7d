/*
 * Keeps version records in step with what is derived from them: an index entry for each layer used
 * and a reference count for the package's object. The functions that take a Txn make the writes;
 * creating a version adds the entries and the count, and deleting one releases them as the stored
 * value names them. Status records have functions of their own, so a caller that creates or
 * deletes a version has to call those as well. The functions that take a server context read
 * straight from the store, and the two paged lists share ListPage.
 */
#include "pkg/function-repository/storage/function_version_records.h"

#include <set>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/layer.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/record_support.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::storage {
namespace {

using common::logger::GetLogger;
using record::Logged;
using record::TenantOf;

bool IsNotFound(const Error& e) { return errmsg::Is(e, errmsg::KVNotExist()); }

Error FunctionNotFound(std::string_view functionName) {
  return errmsg::New(errmsg::kFunctionNotFound, utils::RemoveServiceID(functionName)).AsError();
}

// One more reference of the package's object, read in the transaction.
Status AddReference(Txn& txn, const TenantInfo& t, const Package& p) {
  // A package without a bucket or object id, such as one with only a local path, has no object to
  // count.
  if (p.S3Package.BucketID.empty() || p.S3Package.ObjectID.empty()) return Ok();
  const auto key = ObjectRefIndexKeyOf(t, p.S3Package.BucketID, p.S3Package.ObjectID);
  // A missing record means no reference yet, so the first version to use an object stores 1.
  std::uint64_t count = 0;
  if (auto got = ObjectRefIndexGet(txn, key); got) {
    count = got->RefCnt;
  } else if (!IsNotFound(got.error())) {
    return Logged(got, "failed to get object reference index, error: %s");
  }
  if (auto st = ObjectRefIndexPut(txn, key, {count + 1}); !st) {
    return Logged(st, "failed to put object reference index, error: %s");
  }
  return Ok();
}

// One reference less; the record goes at 1, and a stored 0 (never written by the repository)
// is deleted instead of wrapping around.
Status DropReference(Txn& txn, const TenantInfo& t, const Package& p) {
  const auto key = ObjectRefIndexKeyOf(t, p.S3Package.BucketID, p.S3Package.ObjectID);
  auto got = ObjectRefIndexGet(txn, key);
  // A missing count is no failure: AddReference writes none for a package without a bucket or
  // object id, and such a version must still be deletable.
  if (!got) {
    if (IsNotFound(got.error())) return Ok();
    return Logged(got, "failed to get object reference index, error: %s");
  }
  if (got->RefCnt <= 1) {
    if (auto st = ObjectRefIndexDelete(txn, key); !st) {
      return Logged(st, "failed to delete object reference index, error: %s");
    }
    return Ok();
  }
  if (auto st = ObjectRefIndexPut(txn, key, {got->RefCnt - 1}); !st) {
    return Logged(st, "failed to put object reference index, error: %s");
  }
  return Ok();
}

// The index entries and the reference of a stored record, released.
Status ReleaseRecord(Txn& txn, const TenantInfo& t, const FunctionVersionValue& v) {
  // The index keys are rebuilt from the value in the same way CreateFunctionVersion built them.
  // The caller must pass the value as stored, not its replacement, or entries of layers the new
  // value no longer uses would stay behind.
  for (const auto& layer : v.FunctionLayer) {
    const auto key = LayerFunctionIndexKeyOf(t, layer.Name, layer.Version, v.Function.Name,
                                             v.FunctionVersion.Version);
    if (auto st = LayerFunctionIndexDelete(txn, key); !st) {
      return Logged(st, "failed to delete layer function index, error: %s");
    }
  }
  if (auto st = DropReference(txn, t, v.FunctionVersion.Package); !st) {
    return Logged(st, "failed to delete object reference count, error: %s");
  }
  return Ok();
}

// Reads one page of the versions under the prefix, most recently modified first. An empty filter
// is not applied at all, and finding no record gives an empty page, not an error.
Result<FunctionVersionPage> ListPage(server::Context& c, const FunctionVersionKey& prefix,
                                     std::string_view nameFilter, std::string_view versionFilter,
                                     std::int64_t pageIndex, std::int64_t pageSize) {
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto stmt =
      FunctionVersionStream(**kv, c.Ctx(), prefix, {engine::kSortDescend, engine::kSortByMod});
  if (!nameFilter.empty()) {
    stmt.Filter(
        [name = std::string(nameFilter)](const FunctionVersionKey& k, const FunctionVersionValue&) {
          // The name matches anywhere, so "pay" finds both "payment" and "repay"; the version
          // filter below needs the whole text to be equal.
          return k.FunctionName.find(name) != std::string::npos;
        });
  }
  if (!versionFilter.empty()) {
    stmt.Filter([version = std::string(versionFilter)](const FunctionVersionKey& k,
                                                       const FunctionVersionValue&) {
      return k.FunctionVersion == version;
    });
  }
  // The page arguments are checked before the read.
  if (pageIndex != 0 && pageSize == 0) return Fail(errmsg::PageSizeZero().AsError());
  auto page = stmt.ExecuteWithPage(pageIndex, pageSize);
  if (!page) {
    if (IsNotFound(page.error())) return FunctionVersionPage{};
    // A page error stems from the caller's arguments, so it is returned without an error log
    // entry; other failures are logged first.
    if (page.error().Code() == errmsg::kPageInfoError) return Fail(std::move(page.error()));
    GetLogger().Errorf("failed to get function version stream with page, error: %s",
                       page.error().Text());
    return Fail(std::move(page.error()));
  }
  return page;
}

}  // namespace

// Writes the record, its layer index entries and its object reference. The put does not look for
// an existing record: overwriting one here would leave its old entries in place and count its
// object again, so a replacement goes through UpdateFunctionVersion. After a failure part of the
// writes may already be in the transaction, which must then not be committed.
Status CreateFunctionVersion(Txn& txn, const FunctionVersionValue& value) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  const std::string& name = value.Function.Name;
  const std::string& version = value.FunctionVersion.Version;
  if (auto st = FunctionVersionPut(txn, FunctionVersionKeyOf(*t, name, version), value); !st) {
    return Logged(st, "failed to put function version, error: %s");
  }
  for (const auto& layer : value.FunctionLayer) {
    const auto key = LayerFunctionIndexKeyOf(*t, layer.Name, layer.Version, name, version);
    if (auto st = LayerFunctionIndexPut(txn, key, {}); !st) {
      return Logged(st, "failed to put layer function index, error: %s");
    }
  }
  if (auto st = AddReference(txn, *t, value.FunctionVersion.Package); !st) {
    return Logged(st, "failed to add object reference count, error: %s");
  }
  return Ok();
}

// Removes one version with its index entries and reference, but not its status record. A version
// that does not exist comes back as the store's not-found error, noted only at debug level, so
// that callers can tell it from a real failure.
Status DeleteFunctionVersion(Txn& txn, std::string_view functionName, std::string_view version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  const auto key = FunctionVersionKeyOf(*t, functionName, version);
  // The stored value is read first because only it tells which layers and which object have to be
  // released.
  auto stored = FunctionVersionGet(txn, key);
  if (!stored) {
    GetLogger().Debugf("failed to get function version, error: %s", stored.error().Text());
    return Fail(std::move(stored.error()));
  }
  if (auto st = ReleaseRecord(txn, *t, *stored); !st) return st;
  if (auto st = FunctionVersionDelete(txn, key); !st) {
    return Logged(st, "failed to delete function version, error: %s");
  }
  return Ok();
}

// Replaces a version by deleting the stored one and creating the new one, which moves the layer
// entries and the reference to what the new value names. The status record is not touched, so the
// live status survives an update.
Status UpdateFunctionVersion(Txn& txn, const FunctionVersionValue& value) {
  if (auto st = DeleteFunctionVersion(txn, value.Function.Name, value.FunctionVersion.Version);
      !st) {
    if (IsNotFound(st.error())) return st;
    return Logged(st, "failed to delete function version, error: %s");
  }
  // The order matters when the object stays the same: a count of 1 is deleted above and then
  // written again as 1. This needs the transaction's reads to see its own earlier writes;
  // otherwise the count would become 2.
  if (auto st = CreateFunctionVersion(txn, value); !st) {
    return Logged(st, "failed to create function version, error: %s");
  }
  return Ok();
}

// Removes all versions of a function, releasing each one's entries and reference before the range
// goes. Status records are left to DeleteFunctionStatuses.
Status DeleteFunctionVersions(Txn& txn, std::string_view functionName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto all = FunctionVersionGetRange(txn, FunctionVersionsOf(*t, functionName));
  if (!all) return Logged(all, "failed to get function version from range, error: %s");
  // Versions may share an object, so the releases run one after another, each reading the count
  // the last one left: with two versions, 2 becomes 1 and then the count is deleted.
  for (const auto& v : *all) {
    if (auto st = ReleaseRecord(txn, *t, v.Value); !st) return st;
  }
  if (auto st = FunctionVersionDeleteRange(txn, FunctionVersionsOf(*t, functionName)); !st) {
    return Logged(st, "failed to delete function version from range, error: %s");
  }
  return Ok();
}

// Puts the starting status in place, overwriting any record already at the key.
// CreateFunctionVersion does not do this itself.
Status CreateFunctionStatus(Txn& txn, std::string_view functionName, std::string_view version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = FunctionStatusPut(txn, FunctionStatusKeyOf(*t, functionName, version),
                                  {"unavailable", 0});
      !st) {
    return Logged(st, "failed to put function status, error: %s");
  }
  return Ok();
}

Status DeleteFunctionStatus(Txn& txn, std::string_view functionName, std::string_view version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = FunctionStatusDelete(txn, FunctionStatusKeyOf(*t, functionName, version)); !st) {
    return Logged(st, "failed to delete function status, error: %s");
  }
  return Ok();
}

Status DeleteFunctionStatuses(Txn& txn, std::string_view functionName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = FunctionStatusDeleteRange(txn, FunctionStatusesOf(*t, functionName)); !st) {
    return Logged(st, "failed to delete function status from range, error: %s");
  }
  return Ok();
}

// Reads one version inside the transaction; an empty version means the working copy. Status and
// InstanceNum are the stored ones, not the live ones, and a missing record comes back as the
// store's not-found error, not as FunctionNotFound.
Result<FunctionVersionValue> GetFunctionVersion(Txn& txn, std::string_view functionName,
                                                std::string_view version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto v = FunctionVersionGet(
      txn, FunctionVersionKeyOf(*t, functionName, version.empty() ? kLatestVersion : version));
  if (!v) GetLogger().Debugf("failed to get function version, error: %s", v.error().Text());
  return v;
}

Result<std::vector<FunctionVersionValue>> GetFunctionVersions(Txn& txn,
                                                              std::string_view functionName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto all = FunctionVersionGetRange(txn, FunctionVersionsOf(*t, functionName));
  if (!all) return Logged(all, "failed to get function version from range, error: %s");
  // A function exists only through its version records, so an empty range means that there is no
  // such function.
  if (all->empty()) return Fail(FunctionNotFound(functionName));
  std::vector<FunctionVersionValue> out;
  out.reserve(all->size());
  for (auto& v : *all) out.push_back(std::move(v.Value));
  return out;
}

// Tells whether any version of the tenant still uses the object, judged by the reference count
// alone. Empty ids give false before the tenant is looked up, since AddReference never counts
// them.
Result<bool> IsObjectReferred(Txn& txn, std::string_view bucketID, std::string_view objectID) {
  if (bucketID.empty() || objectID.empty()) return false;
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto got = ObjectRefIndexGet(txn, ObjectRefIndexKeyOf(*t, bucketID, objectID));
  if (!got) {
    if (IsNotFound(got.error())) return false;
    return Logged(got, "failed to get object reference index, error: %s");
  }
  return got->RefCnt != 0;
}

// Counts the version records of a function, the working copy included: "$latest" with two
// published versions gives 3.
Result<std::int64_t> GetFunctionVersionSizeByName(server::Context& c,
                                                  std::string_view functionName) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto n = FunctionVersionCount(**kv, c.Ctx(), FunctionVersionsOf(*t, functionName));
  if (!n) return Logged(n, "failed to count function version, error: %s");
  return n;
}

// Lists version records, not functions: without a version filter, a function with three versions
// can fill three entries. Filtering by "$latest" gives at most one entry per function.
Result<FunctionVersionPage> GetFunctionList(server::Context& c, std::string_view nameFilter,
                                            std::string_view versionFilter, std::int64_t pageIndex,
                                            std::int64_t pageSize) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  return ListPage(c, FunctionsOfTenant(*t), nameFilter, versionFilter, pageIndex, pageSize);
}

Result<FunctionVersionPage> GetFunctionVersionList(server::Context& c,
                                                   std::string_view functionName,
                                                   std::int64_t pageIndex, std::int64_t pageSize) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  return ListPage(c, FunctionVersionsOf(*t, functionName), {}, {}, pageIndex, pageSize);
}

// Reads one version with its live status. Unlike GetFunctionVersion it does not turn an empty
// version into the working copy, and it reports a missing version as FunctionNotFound.
Result<FunctionVersionValue> GetFunctionByFunctionNameAndVersion(server::Context& c,
                                                                 std::string_view functionName,
                                                                 std::string_view version) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  const auto key = FunctionVersionKeyOf(*t, functionName, version);
  auto value = FunctionVersionGet(**kv, c.Ctx(), key);
  if (!value) {
    if (IsNotFound(value.error())) return Fail(FunctionNotFound(functionName));
    return Logged(value, "failed to get function version, error: %s");
  }
  auto status = FunctionStatusGet(**kv, c.Ctx(), FunctionStatusKey{key});
  if (status) {
    value->FunctionVersion.Status = std::move(status->Status);
    value->FunctionVersion.InstanceNum = status->InstanceNum;
  } else if (IsNotFound(status.error())) {
    // Without a status record the version counts as unavailable, whatever Status was stored with
    // it; InstanceNum keeps its stored value. FunctionVersionGetWithStatus differs here, as it
    // leaves both as stored.
    value->FunctionVersion.Status = "unavailable";
  } else {
    return Logged(status, "failed to get function version, error: %s");
  }
  return value;
}

// Gives the distinct function names that start with the prefix, in sorted order. A tenant without
// any version record gives nullopt, while records of which none match give an empty list, so
// callers can tell the two apart.
Result<std::optional<std::vector<std::string>>> GetFunctionNamesByServiceID(
    server::Context& c, std::string_view prefix) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto all = FunctionVersionStream(**kv, c.Ctx(), FunctionsOfTenant(*t), {}).Execute();
  if (!all) {
    if (IsNotFound(all.error())) return std::nullopt;
    return Logged(all, "failed to execute function version stream, error: %s");
  }
  // The stream yields one entry per version, and the set reduces them to one per function:
  // "$latest" and "1" of the same function add its name once.
  std::set<std::string, std::less<>> names;
  for (const auto& v : *all) {
    // A name shorter than the prefix does not match, and an empty prefix matches every name.
    if (v.Key.FunctionName.compare(0, prefix.size(), prefix) == 0) names.insert(v.Key.FunctionName);
  }
  return std::optional<std::vector<std::string>>(std::in_place, names.begin(), names.end());
}

}  // namespace taskweave::function_repository::storage
