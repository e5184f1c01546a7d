/*
 * Creates, reads, lists and deletes the triggers bound to a version or alias of a function. A
 * funcID is parsed into a function name with a version or alias, and Selection reduces the latter
 * two to the one string under which record and publication are kept. The writing operations open a
 * transaction, read and check through it, change record and publication, and commit last, so an
 * early return leaves nothing committed. GetTrigger and GetTriggerList read through the request
 * context without a transaction, and BuildTriggerResponse turns what they find into the model. The
 * two deleters that take a Txn leave the commit to their caller.
 */
#include "pkg/function-repository/service/trigger.h"

#include <openssl/rand.h>

#include <array>

#include "pkg/common/crypto/hex.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/service/http_trigger_spec.h"
#include "pkg/function-repository/service/reference.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/alias_records.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/storage/trigger_records.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;
namespace publish = storage::publish;

// CheckFuncInfo takes the record of this version as proof that the function exists, and looks for
// it whatever version or alias the request names.
constexpr std::string_view kLatestVersion = "$latest";

// A failed step is logged at error level as the step and its error, and handed on unchanged.
tl::unexpected<Error> StepFailed(std::string_view step, Error e) {
  // The text is read before e is moved into the result; after the move it could no longer be
  // relied on.
  GetLogger().Errorf("failed to %s, error: %s", step, e.Text());
  return tl::unexpected<Error>(std::move(e));
}
// A refusal logs its own line first.
tl::unexpected<Error> Refused(const std::string& line, Error e) {
  GetLogger().Errorf("%s", line);
  return tl::unexpected<Error>(std::move(e));
}

// A random (version 4) UUID in lower-case text.
Result<std::string> NewTriggerID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 only on success, so both 0 and -1 end here and the zero-filled array
  // never becomes an id.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("failed to generate trigger id");
  }
  // The high half of byte 6 holds the UUID version and the top two bits of byte 8 the variant. A
  // random 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF, so the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = common::crypto::EncodeHex(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The 32 hex digits are cut at 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12 and a
  // text of 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The alias wins when both are set. The result is empty when neither is: CreateTrigger refuses
// that, while GetTriggerList and DeleteTriggerByFuncID pass it on to storage.
std::string Selection(const FunctionRef& ref) {
  return ref.AliasName.empty() ? ref.Version : ref.AliasName;
}

// Confirms through the caller's transaction that the target exists: first the latest version, then
// the alias if one is named, otherwise the version if one is named. A missing record becomes a
// refusal that names what is missing, while other storage errors keep their own code, so a failed
// read is not reported as a missing function.
Status CheckFuncInfo(storage::Txn& txn, const FunctionRef& ref) {
  auto notFound = [](const Error& e) { return errmsg::Is(e, errmsg::KVNotExist()); };
  auto latest = storage::GetFunctionVersion(txn, ref.FunctionName, kLatestVersion);
  if (!latest) {
    if (!notFound(latest.error())) return StepFailed("get function version", latest.error());
    return Refused(
        common::gofmt::Sprintf("this version [%s] of function [%s] does not exist", kLatestVersion,
                               ref.FunctionName),
        errmsg::New(errmsg::kFunctionVersionNotFound, ref.FunctionName, kLatestVersion).AsError());
  }
  // An alias decides alone: ref.Version is not looked at once AliasName is set, the same
  // precedence as in Selection.
  if (!ref.AliasName.empty()) {
    // AliasNameExist already answers a missing alias with false, so an error here is a failed read
    // and needs no notFound test.
    auto exists = storage::AliasNameExist(txn, ref.FunctionName, ref.AliasName);
    if (!exists) return StepFailed("get alias", exists.error());
    if (!*exists) {
      return Refused(common::gofmt::Sprintf("this alias name [%s] of function [%s] does not exist",
                                            ref.AliasName, ref.FunctionName),
                     errmsg::New(errmsg::kAliasNotFound, utils::RemoveServiceID(ref.FunctionName),
                                 ref.AliasName)
                         .AsError());
    }
    return Ok();
  }
  // A reference with neither version nor alias passes; CreateTrigger stops it later, when
  // Selection comes out empty.
  if (ref.Version.empty()) return Ok();
  auto v = storage::GetFunctionVersion(txn, ref.FunctionName, ref.Version);
  if (!v) {
    if (!notFound(v.error())) return StepFailed("get function version", v.error());
    return Refused(
        common::gofmt::Sprintf("this version [%s] of function [%s] does not exist", ref.Version,
                               ref.FunctionName),
        errmsg::New(errmsg::kFunctionVersionNotFound, ref.FunctionName, ref.Version).AsError());
  }
  return Ok();
}

// The FuncID in the answer is rebuilt from the tenant, the function name and the version or alias
// handed in, not echoed from the request. The spec is converted with that same FuncID, so it has
// to be built first. A record without a spec is allowed and leaves info.Spec at its default.
Result<model::TriggerInfo> BuildTriggerResponse(server::Context& ctx, std::string_view fn,
                                                std::string_view versionOrAlias,
                                                const storage::TriggerValue& v) {
  auto t = ctx.GetTenantInfo();
  if (!t) return Fail(std::move(t.error()));
  model::TriggerInfo info;
  info.FuncID = utils::BuildTriggerURN(ctx.Repo().Config().URN, t->BusinessID, t->TenantID,
                                       t->ProductID, fn, versionOrAlias);
  if (v.EtcdSpec) {
    auto spec = v.EtcdSpec->BuildModelSpec(info.FuncID, v.TriggerID, v.TriggerType);
    if (!spec) {
      return StepFailed(common::gofmt::Sprintf("convert %s trigger spec", v.TriggerType),
                        spec.error());
    }
    info.Spec = std::move(*spec);
  }
  info.TriggerID = v.TriggerID;
  info.TriggerType = v.TriggerType;
  info.RevisionID = v.RevisionID;
  info.CreateTime = v.CreateTime;
  info.UpdateTime = v.UpdateTime;
  return info;
}

}  // namespace

// The existence check and the count come before the checks of type and spec, so a request with
// several mistakes is told about a missing function or a full one first. Everything is read and
// written through one transaction, and each refusal returns before the commit.
Result<model::TriggerInfo> CreateTrigger(server::Context& ctx, std::string_view funcID,
                                         std::string_view triggerType,
                                         std::optional<model::HTTPTriggerSpec> spec) {
  auto ref = ParseFunctionInfo(ctx, funcID, "");
  if (!ref) return StepFailed("parse function info", ref.error());
  auto txn = OpenTxn(ctx);
  if (!txn) return StepFailed("open transaction", txn.error());
  if (auto st = CheckFuncInfo(*txn, *ref); !st)
    return StepFailed("check function info", st.error());
  // The empty version asks for the triggers of the whole function, so its versions and aliases
  // share one limit: with 31 stored this one is admitted, with 32 it is refused.
  auto existing = storage::GetTriggerByFunctionNameVersion(*txn, ref->FunctionName, "");
  if (!existing) return StepFailed("get trigger", existing.error());
  if (static_cast<std::int64_t>(existing->size()) >= kMaxTriggersPerFunction) {
    return Refused("trigger count reaches the maximum value",
                   errmsg::New(errmsg::kTriggerNumExceeded, kMaxTriggersPerFunction).AsError());
  }
  if (triggerType != storage::kTriggerTypeHTTP) {
    return Refused("invalid param in request",
                   errmsg::NewParamError("invalid triggerType: %s", triggerType).AsError());
  }
  if (!spec) {
    return Refused("invalid param in request",
                   errmsg::NewParamError("invalid spec in request").AsError());
  }
  auto id = NewTriggerID();
  if (!id) return StepFailed("generate trigger id", id.error());
  // The spec is built with the new trigger's id, so the id has to be generated before it.
  auto stored = CreateHTTPTriggerSpec(*txn, *spec, ref->FunctionName, ref->Version, ref->AliasName,
                                      funcID, *id);
  if (!stored) {
    // An error that carries a code is returned unchanged. One without a code is logged with its
    // text and answered as a parameter error, so the client gets a code and the detail stays in
    // the log.
    if (stored.error().Code()) {
      return StepFailed(common::gofmt::Sprintf("convert %s trigger spec", triggerType),
                        stored.error());
    }
    GetLogger().Errorf("failed to convert %s trigger spec, error: %s", triggerType,
                       stored.error().Text());
    return Fail(errmsg::NewParamError("invalid spec in request").AsError());
  }
  storage::TriggerValue value;
  value.TriggerID = *id;
  value.FuncName = ref->FunctionName;
  value.TriggerType = std::string(triggerType);
  value.RevisionID = utils::GetUTCRevisionID();
  // Copied and not moved, because stored is used again below to build the published form.
  value.EtcdSpec = *stored;
  value.CreateTime = utils::Now();
  value.UpdateTime = utils::Now();
  // Converted before the record is saved, so a spec that has no model form ends the request before
  // SaveTriggerInfo and AddTrigger are reached.
  auto published = (*stored)->BuildModelSpec(funcID, *id, triggerType);
  if (!published) {
    return StepFailed(common::gofmt::Sprintf("convert %s trigger spec", triggerType),
                      published.error());
  }
  const std::string voa = Selection(*ref);
  // CheckFuncInfo lets a reference without version and alias through, so it has to be stopped
  // here, before the empty text is used to save and publish the trigger.
  if (voa.empty()) {
    return Refused("empty version and alias",
                   errmsg::ZdError(kEmptyVersionAndAlias, "empty version and alias").AsError());
  }
  if (auto st = storage::SaveTriggerInfo(*txn, ref->FunctionName, voa, *id, value); !st) {
    return StepFailed("save trigger", st.error());
  }
  if (auto st = publish::AddTrigger(*txn, ref->FunctionName, voa, value, *published); !st) {
    return StepFailed("publish trigger", st.error());
  }
  if (auto st = txn->Commit(); !st) return StepFailed("commit", st.error());
  // The answer comes from the value just saved, without a second read of the store.
  return BuildTriggerResponse(ctx, ref->FunctionName, voa, value);
}

// Takes two reads: the id leads to the function name and the version or alias, and only with these
// can the record be fetched. A failed lookup keeps the error storage gave, without the
// trigger-not-found refusal that DeleteTriggerByID makes.
Result<model::TriggerInfo> GetTrigger(server::Context& ctx, std::string_view triggerID) {
  auto where = storage::GetFunctionInfoByTriggerID(ctx, triggerID);
  if (!where) return StepFailed("get function info of trigger", where.error());
  auto value = storage::GetTriggerInfoByTriggerID(ctx, where->FunctionName, where->VersionOrAlias,
                                                  triggerID);
  if (!value) return StepFailed("get trigger", value.error());
  return BuildTriggerResponse(ctx, where->FunctionName, where->VersionOrAlias, *value);
}

Result<model::TriggerListGetResponse> GetTriggerList(server::Context& ctx, std::int64_t pageIndex,
                                                     std::int64_t pageSize,
                                                     std::string_view funcID) {
  auto ref = ParseFunctionInfo(ctx, funcID, "");
  if (!ref) return StepFailed("parse function info", ref.error());
  model::TriggerListGetResponse out;
  auto page =
      storage::GetTriggerInfoList(ctx, ref->FunctionName, Selection(*ref), pageIndex, pageSize);
  if (!page) {
    if (errmsg::Is(page.error(), errmsg::KVNotExist())) return out;
    // A page that storage rejects gets its own log line, but the error and its code go out as they
    // are.
    if (page.error().Code() == errmsg::kPageInfoError)
      return Refused("invalid page info", page.error());
    return StepFailed("get trigger list", page.error());
  }
  out.Triggers.emplace();  // a page past the matches is an empty list, no match at all null
  for (const auto& t : *page) {
    // Each entry is built with the version or alias of its own record, so its FuncID says what it
    // is bound to even when the request named neither. One entry that fails to convert fails the
    // whole list.
    auto info = BuildTriggerResponse(ctx, ref->FunctionName, t.VersionOrAlias, t.Value);
    if (!info) return Fail(std::move(info.error()));
    out.Triggers->push_back(std::move(*info));
  }
  out.Total = static_cast<std::int64_t>(out.Triggers->size());
  return out;
}

Result<model::TriggerInfo> UpdateTrigger(server::Context&, std::string_view triggerType) {
  return Fail(
      errmsg::NewParamError("update function not found, triggerType: %s", triggerType).AsError());
}

Status DeleteTriggerByID(server::Context& ctx, std::string_view triggerID) {
  auto txn = OpenTxn(ctx);
  if (!txn) return StepFailed("open transaction", txn.error());
  auto where = storage::GetFunctionInfo(*txn, triggerID);
  if (!where) {
    // Only a missing entry for the id means that the trigger is unknown. Once it is found, a
    // failure to read the record itself is handed on as the storage error.
    if (errmsg::Is(where.error(), errmsg::KVNotExist())) {
      return Refused(common::gofmt::Sprintf("this triggerid [%s] does not exist", triggerID),
                     errmsg::New(errmsg::kTriggerNotFound, triggerID).AsError());
    }
    return StepFailed("get function info of trigger", where.error());
  }
  // Read before the record is deleted, because publish::DeleteTrigger below takes the whole stored
  // value and not just the id.
  auto value = storage::GetTriggerInfo(*txn, where->FunctionName, where->VersionOrAlias, triggerID);
  if (!value) return StepFailed("get trigger", value.error());
  if (auto st = storage::DeleteTrigger(*txn, where->FunctionName, where->VersionOrAlias, triggerID);
      !st) {
    return StepFailed("delete trigger", st.error());
  }
  if (auto st = publish::DeleteTrigger(*txn, where->FunctionName, where->VersionOrAlias, *value);
      !st) {
    return StepFailed("delete trigger publication", st.error());
  }
  if (auto st = txn->Commit(); !st) return StepFailed("commit", st.error());
  return Ok();
}

// CheckFuncInfo is not called, so triggers can be removed without the version or alias they name
// being looked up.
Status DeleteTriggerByFuncID(server::Context& ctx, std::string_view funcID) {
  auto txn = OpenTxn(ctx);
  if (!txn) return StepFailed("open transaction", txn.error());
  auto ref = ParseFunctionInfo(ctx, funcID, "");
  if (!ref) return StepFailed("parse function info", ref.error());
  // The steps inside have logged their own failure, so the error is returned without a second log
  // line.
  if (auto st = DeleteTriggerByFuncNameVersion(*txn, ref->FunctionName, Selection(*ref)); !st) {
    return st;
  }
  if (auto st = txn->Commit(); !st) return StepFailed("commit", st.error());
  return Ok();
}

// The triggers are read first because their publications are removed one by one from the stored
// values, which the storage delete does not hand back. No triggers is a success with nothing to
// unpublish. Nothing is committed here, so after an error the caller must not commit the half-done
// work.
Status DeleteTriggerByFuncNameVersion(storage::Txn& txn, std::string_view fn,
                                      std::string_view versionOrAlias) {
  auto triggers = storage::GetTriggerByFunctionNameVersion(txn, fn, versionOrAlias);
  if (!triggers) return StepFailed("get trigger", triggers.error());
  if (auto st = storage::DeleteTriggerByFunctionNameVersion(txn, fn, versionOrAlias); !st) {
    return StepFailed("delete triggers", st.error());
  }
  for (const auto& t : *triggers) {
    // The publication is addressed by the version or alias of the record and not by the argument,
    // which matters when the argument is empty and the records belong to several.
    if (auto st = publish::DeleteTrigger(txn, fn, t.VersionOrAlias, t.Value); !st) {
      return StepFailed("delete trigger publication", st.error());
    }
  }
  return Ok();
}

// Publications are removed by function name in one call, so the triggers need not be read first as
// in DeleteTriggerByFuncNameVersion. The empty version in the storage call then extends the delete
// to the whole function. The caller commits.
Status DeleteTriggerByFuncName(storage::Txn& txn, std::string_view fn) {
  if (auto st = publish::DeleteTriggerByFuncName(txn, fn); !st) {
    GetLogger().Errorf("failed to delete trigger publications, error: %s", st.error().Text());
    return st;
  }
  if (auto st = storage::DeleteTriggerByFunctionNameVersion(txn, fn, ""); !st) {
    GetLogger().Errorf("failed to delete triggers, error: %s", st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace taskweave::function_repository::service
