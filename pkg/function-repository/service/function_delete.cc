/*
 * Deletes a whole function or one version in a single transaction, then removes the package
 * objects this frees. DeleteResponse reads the version records first, makes the record, trigger
 * and publication deletions through the transaction, has CanDelFunctionPackage mark the freed
 * objects, and commits. The records read at the start are what names the objects later. An error
 * before the commit returns without committing, and DeleteFunctionPackage touches the package
 * store only once the commit has succeeded.
 */
#include "pkg/function-repository/service/function_delete.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/service/trigger.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/alias_records.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

// A package object chosen for deletion after the commit.
using ObjectRef = std::pair<std::string, std::string>;  // bucket id, object id

// Hands st back unchanged, so a caller can log and test a step in one condition. The format in
// line must take exactly one string, the error text.
Status LoggedStatus(const Status& st, const char* line) {
  if (!st) GetLogger().Errorf(line, st.error().Text());
  return st;
}

// The first failing step ends the run. The caller then returns without committing, so the steps
// already made through txn are not committed either.
Status DeleteAllFunctions(storage::Txn& txn, std::string_view fn) {
  if (auto st = LoggedStatus(storage::DeleteFunctionVersions(txn, fn),
                             "failed to delete function versions :%s");
      !st) {
    return st;
  }
  if (auto st = LoggedStatus(storage::DeleteFunctionStatuses(txn, fn),
                             "failed to delete function status :%s");
      !st) {
    return st;
  }
  if (auto st = LoggedStatus(storage::DeleteAliasByFunctionName(txn, fn),
                             "failed to delete alias by function name :%s");
      !st) {
    return st;
  }
  return LoggedStatus(DeleteTriggerByFuncName(txn, fn),
                      "failed to delete trigger info by function name, error:%s");
}

Status DeleteFunctionByVersion(storage::Txn& txn, std::string_view fn, std::string_view version) {
  // Read so that an alias created meanwhile fails the commit.
  if (auto n = storage::GetAliasNumByFunctionName(txn, fn); !n) {
    GetLogger().Errorf("failed to get alias num by function name version :%s", n.error().Text());
    return Fail(std::move(n.error()));
  }
  auto routed = storage::AliasRoutingExist(txn, fn, version);
  if (!routed) {
    GetLogger().Errorf("failed to check alias routing :%s", routed.error().Text());
    return Fail(std::move(routed.error()));
  }
  // An alias routing to this version blocks its deletion, and the check stands before the first
  // deletion. The other aliases of the function do not matter here, and unlike the whole-function
  // path this one deletes no alias.
  if (*routed) {
    GetLogger().Errorf(
        "failed to check function alias route info there is other alias list use the version %s",
        version);
    return Fail(errmsg::New(errmsg::kVersionOccupiedByAlias).AsError());
  }
  if (auto st = LoggedStatus(storage::DeleteFunctionVersion(txn, fn, version),
                             "failed to delete function version :%s");
      !st) {
    return st;
  }
  if (auto st = LoggedStatus(storage::DeleteFunctionStatus(txn, fn, version),
                             "failed to delete function status :%s");
      !st) {
    return st;
  }
  return LoggedStatus(DeleteTriggerByFuncNameVersion(txn, fn, version),
                      "failed to delete trigger register info, error: %s");
}

// Marks, in the transaction, the objects the deletion frees: every object of a whole
// function; for one version its object unless another version still refers to it.
Result<std::vector<ObjectRef>> CanDelFunctionPackage(
    storage::Txn& txn, const std::vector<storage::FunctionVersionValue>& records,
    std::string_view version, bool whole) {
  std::vector<ObjectRef> selected;
  // Versions may share a package. When versions 1 and 2 both name the same bucket and object, a
  // whole deletion meets the pair twice but marks and lists it once.
  std::set<ObjectRef> seen;
  for (const auto& r : records) {
    // The records cover the whole function, so for a single version the others are passed over
    // here.
    if (!whole && r.FunctionVersion.Version != version) continue;
    const auto& s3 = r.FunctionVersion.Package.S3Package;
    // Local code has no object.
    if (s3.BucketID.empty() || s3.ObjectID.empty()) continue;
    ObjectRef obj{s3.BucketID, s3.ObjectID};
    if (seen.contains(obj)) continue;
    if (!whole) {
      auto referred = storage::IsObjectReferred(txn, s3.BucketID, s3.ObjectID);
      if (!referred) {
        GetLogger().Errorf("failed to check object referred :%s", referred.error().Text());
        return Fail(std::move(referred.error()));
      }
      // An object still in use is neither marked nor listed, so nothing after the commit will
      // delete it.
      if (*referred) continue;
    }
    // Because the mark commits together with the record deletions, a process that stops right
    // after the commit still leaves a trace of the object to remove.
    if (auto st = storage::AddUncontrolledTx(txn, s3.BucketID, s3.ObjectID); !st) {
      GetLogger().Errorf("failed to add uncontrolled");
      return Fail(std::move(st.error()));
    }
    // The copy into seen must come before the move below, which leaves obj without a dependable
    // value.
    seen.insert(obj);
    selected.push_back(std::move(obj));
  }
  return selected;
}

// After the commit: a deleted object loses its mark; a failed deletion keeps it.
void DeleteFunctionPackage(server::Context& ctx, const std::vector<ObjectRef>& objects) {
  for (const auto& [bucket, object] : objects) {
    if (auto st = ctx.Repo().Packages().manager->Delete(bucket, object); !st) {
      GetLogger().Warnf(
          "failed to delete bucket file, bucketId is %s, objectId is %s,err\xEF\xBC\x9A%s", bucket,
          object, st.error().Text());
      continue;
    }
    // The object goes first and its mark second. In the reverse order, a stop between the two
    // would leave an object that no record and no mark points to.
    if (auto st = storage::RemoveUncontrolled(ctx, bucket, object); !st) {
      GetLogger().Warnf("failed to remove uncontrolled package :%s ", st.error().Text());
    }
  }
}

}  // namespace

Status DeleteResponse(server::Context& ctx, const FunctionRef& ref) {
  // Refused before a transaction is opened, so a reference with an alias never reaches the store,
  // even if it names a version too.
  if (!ref.AliasName.empty()) {
    GetLogger().Errorf("invalid qualifier: %s", ref.AliasName);
    return Fail(Error(kInvalidQualifier, "invalid qualifier: " + ref.AliasName));
  }
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  const std::string& fn = ref.FunctionName;
  // Must be read before the deletions below, since CanDelFunctionPackage needs the package
  // references these records hold.
  auto records = storage::GetFunctionVersions(*txn, fn);
  if (!records) {
    GetLogger().Errorf("failed to get function version :%s", records.error().Text());
    return Fail(std::move(records.error()));
  }
  // "$latest" cannot be deleted alone: both "" and "$latest" give true here, while "3" gives false
  // and takes the single-version path.
  const bool whole = ref.Version.empty() || ref.Version == storage::kLatestVersion;
  if (whole) {
    if (auto st = DeleteAllFunctions(*txn, fn); !st) {
      GetLogger().Errorf("failed to delete functions :%s", st.error().Text());
      return st;
    }
    // The publications are addressed by business, tenant and product. Failing this late is
    // harmless to the records, as nothing has been committed.
    auto t = ctx.GetTenantInfo();
    if (!t) return Fail(std::move(t.error()));
    storage::publish::DeleteAllPublishFunction(*txn, fn, t->BusinessID, t->TenantID, t->ProductID);
    storage::publish::DeleteTraceChainInfo(*txn, fn, t->BusinessID, t->TenantID, t->ProductID);
    if (auto st = storage::publish::DeleteAliasByFuncNameEtcd(*txn, fn); !st) {
      GetLogger().Errorf("failed to delete alias by function name :%s", st.error().Text());
      return st;
    }
  } else {
    auto st = DeleteFunctionByVersion(*txn, fn, ref.Version);
    if (!st) {
      GetLogger().Errorf("failed to delete publishings :%s", st.error().Text());
      return st;
    }
    auto t = ctx.GetTenantInfo();
    if (!t) return Fail(std::move(t.error()));
    storage::publish::DeletePublishFunction(*txn, fn, t->BusinessID, t->TenantID, t->ProductID,
                                            ref.Version);
  }
  // For a whole function the version argument has no effect, and the records of all its versions
  // are looked at.
  auto objects = CanDelFunctionPackage(*txn, *records, ref.Version, whole);
  if (!objects) {
    GetLogger().Errorf("failed to check function package :%s", objects.error().Text());
    return Fail(std::move(objects.error()));
  }
  if (auto st = txn->Commit(); !st) {
    GetLogger().Errorf("failed to commit delete function :%s", st.error().Text());
    // The store takes a bounded number of operations in one transaction; a deletion is one
    // transaction so that no reader sees a function half gone.
    if (errmsg::Is(st.error(), errmsg::TransactionTooLarge())) {
      // Only the size error is turned into a parameter error, which tells the user how to proceed
      // and names the function without its service id. Other commit errors are returned as they
      // are.
      return Fail(errmsg::NewParamError(
                      "function [%s] has too many versions to be deleted at once, delete some of "
                      "its versions first",
                      utils::RemoveServiceID(fn))
                      .AsError());
    }
    return st;
  }
  // Must follow the commit: objects deleted earlier would be missing for records that survive a
  // failed commit. The reply is a success even if an object could not be deleted.
  DeleteFunctionPackage(ctx, *objects);
  return Ok();
}

}  // namespace taskweave::function_repository::service
