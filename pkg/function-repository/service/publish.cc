/*
 * Publishes the current "$latest" record of a function as a new numbered version. PublishFunction
 * checks the caller's revision, raises the version counter and writes the numbered record, its
 * status and the publish data in one transaction. CheckFunctionVersion is a separate limit check
 * that PublishFunction does not call.
 */
#include "pkg/function-repository/service/publish.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

constexpr int kVersionNumExceeded = 4110;
constexpr int kDuplicatePublish = 4114;

Error Coded(int code, std::string text) { return Error(code, std::move(text)); }

// "$latest" unchanged since the newest publication is refused.
Status CheckRepublish(storage::Txn& txn, const storage::FunctionVersionValue& latest,
                      std::string_view revisionID) {
  // A counter of 0 means nothing has been published yet, so there is no earlier version to compare
  // with.
  if (latest.Function.Version <= 0) return Ok();
  auto newest = storage::GetFunctionVersion(txn, latest.Function.Name,
                                            std::to_string(latest.Function.Version));
  if (!newest) {
    // The counter can name a version whose record no longer exists; publishing is then allowed.
    if (errmsg::Is(newest.error(), errmsg::KVNotExist())) return Ok();
    return Fail(Coded(errmsg::kFunctionNotFound,
                      "failed to get function version: " + newest.error().Text()));
  }
  // A numbered record is a copy of "$latest" and keeps its revision id, so equal ids mean no new
  // revision since that publication.
  if (newest->FunctionVersion.RevisionID == revisionID) {
    return Fail(Coded(kDuplicatePublish, "duplicate publish"));
  }
  return Ok();
}

}  // namespace

Status CheckFunctionVersion(server::Context& ctx, std::string_view functionName) {
  auto count = storage::GetFunctionVersionSizeByName(ctx, functionName);
  if (!count) {
    return Fail(Coded(errmsg::kFunctionVersionNotFound,
                      "failed to get function versions size: " + count.error().Text()));
  }
  // The count is cast to unsigned for the comparison with the configured limit.
  if (static_cast<std::uint64_t>(*count) > ctx.Repo().Config().Function.VersionMax) {
    return Fail(Coded(
        kVersionNumExceeded,
        common::gofmt::Sprintf("the number of existing function versions is greater than the set "
                               "value: %d",
                               *count)));
  }
  return Ok();
}

Result<model::PublishResponse> PublishFunction(server::Context& ctx, std::string_view functionName,
                                               std::string_view revisionID,
                                               std::string_view description) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto latest = storage::GetFunctionVersion(*txn, functionName, storage::kLatestVersion);
  if (!latest) return Fail(Coded(errmsg::kFunctionNotFound, "failed to get function version"));
  // The caller has to name the revision it means to publish; if "$latest" has changed since, the
  // request is refused.
  if (latest->FunctionVersion.RevisionID != revisionID) {
    return Fail(Coded(errmsg::kRevisionIDError, "revisionId is non latest version"));
  }
  if (auto st = CheckRepublish(*txn, *latest, revisionID); !st) return Fail(st.error());
  // Only code in object storage is published as a numbered version: local code lives on as
  // "$latest" alone (its creation and update publish it).
  const auto& s3 = latest->FunctionVersion.Package.S3Package;
  if (s3.BucketID.empty() && s3.ObjectID.empty()) {
    return Fail(Error("empty function version's bucket info"));
  }
  // The counter is raised on "$latest" before the copy is made, so both records agree: with a
  // counter of 3, "$latest" is stored with 4 and the new record becomes version "4".
  latest->Function.Version += 1;
  if (auto st = storage::UpdateFunctionVersion(*txn, *latest); !st) {
    return Fail(Error("failed to update function version"));
  }
  // A separate copy, so the version string, description and publish time set below don't touch
  // "$latest".
  storage::FunctionVersionValue numbered = *latest;
  numbered.FunctionVersion.Version = std::to_string(latest->Function.Version);
  numbered.FunctionVersion.Description = std::string(description);
  numbered.FunctionVersion.PublishTime = utils::NowTimeF();
  if (auto st = storage::CreateFunctionVersion(*txn, numbered); !st) return Fail(st.error());
  if (auto st = storage::CreateFunctionStatus(*txn, functionName, numbered.FunctionVersion.Version);
      !st) {
    return Fail(st.error());
  }
  if (auto st = storage::publish::SavePublishFuncVersion(*txn, numbered); !st) {
    return Fail(st.error());
  }
  // Commit comes last, so a failure in any write above returns without committing a part of the
  // publication.
  if (auto st = txn->Commit(); !st) return Fail(st.error());
  return model::PublishResponse{latest->FunctionVersion.RevisionID,
                                latest->FunctionVersion.Description};
}

}  // namespace taskweave::function_repository::service
