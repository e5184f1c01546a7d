/*
 * Keeps a trigger's record, its id index entry and its claimed resource id in step. Saving puts
 * the record and the index entry first and then lets the settings object claim the resource id;
 * deleting reads the stored value first, because that value names what has to be freed. The
 * functions taking a Txn work in several steps and do not undo earlier ones, so the caller must
 * not commit after an error. They hand on the storage error for an absent key, while the two
 * lookups by id that take a server::Context turn it into trigger errors of their own.
 */
#include "pkg/function-repository/storage/trigger_records.h"

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/record_support.h"

namespace taskweave::function_repository::storage {
namespace {

using common::logger::GetLogger;
using record::Logged;
using record::TenantOf;

// Separates a missing key, which several callers treat as an ordinary answer, from a real storage
// failure.
bool Absent(const Error& e) { return errmsg::Is(e, errmsg::KVNotExist()); }

}  // namespace

// The ids come from the caller because the stored settings do not hold them. The list is
// positional and must follow the field order of model::HTTPTriggerSpec, whose shared part is the
// inner braces. AppSecret goes out as stored, still enciphered.
Result<model::HTTPTriggerSpec> HTTPTriggerEtcdSpec::BuildModelSpec(
    std::string_view funcID, std::string_view triggerID, std::string_view triggerType) const {
  return model::HTTPTriggerSpec{
      {std::string(funcID), std::string(triggerID), std::string(triggerType)},
      HTTPMethod,
      ResourceID,
      AuthFlag,
      AuthAlgorithm,
      TriggerURL,
      AppID,
      AppSecret};
}

// Claims the resource id by looking for its index entry and putting one if there is none. The
// entry is empty and does not say who holds it, so saving the same trigger again while its id is
// still claimed fails as well.
Status HTTPTriggerEtcdSpec::Save(Txn& txn, std::string_view functionName,
                                 std::string_view versionOrAlias) const {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  const auto key = FunctionResourceIDIndexKeyOf(*t, functionName, versionOrAlias, ResourceID);
  auto got = FunctionResourceIDIndexGet(txn, key);
  if (got) return Fail(errmsg::NewParamError("the functionID and resourceID exists").AsError());
  // Absence is the good case here; another error must not pass for a free id.
  if (!Absent(got.error()))
    return Logged(got, "failed to get function resource ID index, error: %s");
  if (auto st = FunctionResourceIDIndexPut(txn, key, {}); !st) {
    return Logged(st, "failed to save function resource ID index, error: %s");
  }
  return Ok();
}

// With an empty versionOrAlias this object's own ResourceID plays no part: the claims of the whole
// function go, including those of other triggers.
Status HTTPTriggerEtcdSpec::Delete(Txn& txn, std::string_view functionName,
                                   std::string_view versionOrAlias) const {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto st =
      versionOrAlias.empty()
          ? FunctionResourceIDIndexDeleteRange(txn, ResourceIDsOf(*t, functionName))
          : FunctionResourceIDIndexDelete(
                txn, FunctionResourceIDIndexKeyOf(*t, functionName, versionOrAlias, ResourceID));
  if (!st) return Logged(st, "failed to delete function resource ID index, error: %s");
  return Ok();
}

// The keys are built from the triggerID argument, but DeleteTriggerByFunctionNameVersion finds the
// index entry through value.TriggerID. The two must be equal, or that deletion misses the entry.
Status SaveTriggerInfo(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                       std::string_view triggerID, const TriggerValue& value) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = TriggerPut(txn, TriggerKeyOf(*t, functionName, versionOrAlias, triggerID), value);
      !st) {
    return Logged(st, "failed to save trigger info, error: %s");
  }
  // Holds the rest of the trigger's key: "id-1" leads to function "f" and version "1", which
  // together with the id address the record.
  const TriggerFunctionIndexValue index{std::string(functionName), std::string(versionOrAlias)};
  if (auto st = TriggerFunctionIndexPut(txn, TriggerFunctionIndexKeyOf(*t, triggerID), index);
      !st) {
    return Logged(st, "failed to save trigger function index, error: %s");
  }
  if (!value.EtcdSpec) return Ok();
  // A taken resource id is noticed here, after both puts above, so the transaction must be dropped
  // for them to have no effect.
  return value.EtcdSpec->Save(txn, functionName, versionOrAlias);
}

Result<TriggerValue> GetTriggerInfo(Txn& txn, std::string_view functionName,
                                    std::string_view versionOrAlias, std::string_view triggerID) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto got = TriggerGet(txn, TriggerKeyOf(*t, functionName, versionOrAlias, triggerID));
  // Logged at debug level and returned unchanged, so that callers such as DeleteTrigger can still
  // recognise an absent key.
  if (!got) GetLogger().Debugf("failed to get trigger info, error: %s", got.error().Text());
  return got;
}

Result<TriggerFunctionIndexValue> GetFunctionInfo(Txn& txn, std::string_view triggerID) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto got = TriggerFunctionIndexGet(txn, TriggerFunctionIndexKeyOf(*t, triggerID));
  if (!got)
    GetLogger().Debugf("failed to get trigger function index, error: %s", got.error().Text());
  return got;
}

// Reads the record before deleting it: the resource id to free is known from the stored settings
// alone, and a missing trigger is reported instead of passing as deleted.
Status DeleteTrigger(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                     std::string_view triggerID) {
  auto value = GetTriggerInfo(txn, functionName, versionOrAlias, triggerID);
  if (!value) {
    // A missing trigger is returned as it is, without the error log used for other failures.
    if (Absent(value.error())) return Fail(std::move(value.error()));
    return Logged(value, "failed to get trigger info, error: %s");
  }
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = TriggerDelete(txn, TriggerKeyOf(*t, functionName, versionOrAlias, triggerID));
      !st) {
    return Logged(st, "failed to delete trigger info, error: %s");
  }
  if (auto st = TriggerFunctionIndexDelete(txn, TriggerFunctionIndexKeyOf(*t, triggerID)); !st) {
    return Logged(st, "failed to delete trigger function index, error: %s");
  }
  if (!value->EtcdSpec) return Ok();
  return value->EtcdSpec->Delete(txn, functionName, versionOrAlias);
}

Result<std::vector<TriggerAt>> GetTriggerByFunctionNameVersion(Txn& txn,
                                                               std::string_view functionName,
                                                               std::string_view versionOrAlias) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto all = TriggerGetRange(txn, TriggersOf(*t, functionName, versionOrAlias));
  if (!all) return Logged(all, "failed to get trigger list, error: %s");
  std::vector<TriggerAt> out;
  out.reserve(all->size());
  // The version or alias is taken from the key since TriggerValue has no field for it; with an
  // empty versionOrAlias the results can come from several.
  for (auto& tr : *all) out.push_back({tr.Key.VersionOrAlias, std::move(tr.Value)});
  return out;
}

// Lists the triggers first, since their values supply the index keys and resource ids, and removes
// the records last under the same prefix.
Status DeleteTriggerByFunctionNameVersion(Txn& txn, std::string_view functionName,
                                          std::string_view versionOrAlias) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  const auto prefix = TriggersOf(*t, functionName, versionOrAlias);
  auto all = TriggerGetRange(txn, prefix);
  if (!all) return Logged(all, "failed to get trigger list, error: %s");
  for (const auto& tr : *all) {
    if (auto st =
            TriggerFunctionIndexDelete(txn, TriggerFunctionIndexKeyOf(*t, tr.Value.TriggerID));
        !st) {
      return Logged(st, "failed to delete trigger function index, error: %s");
    }
    if (tr.Value.EtcdSpec) {
      // The version is passed on as given. When it is empty, the first trigger with settings frees
      // the function's whole range, and later rounds delete a range that is already empty, which
      // has to succeed.
      if (auto st = tr.Value.EtcdSpec->Delete(txn, functionName, versionOrAlias); !st) {
        return Logged(st, "failed to delete trigger related, error: %s");
      }
    }
  }
  return TriggerDeleteRange(txn, prefix);
}

// Looks up the same key that HTTPTriggerEtcdSpec::Save claims, so true means a save with this
// resource id would be refused. Empty parts are rejected first because such a key would not name a
// single resource id.
Result<bool> CheckResourceIDExist(Txn& txn, std::string_view functionName,
                                  std::string_view versionOrAlias, std::string_view resourceID) {
  if (versionOrAlias.empty()) return Fail(errmsg::VersionOrAliasEmpty().AsError());
  if (resourceID.empty()) return Fail(errmsg::ResourceIDEmpty().AsError());
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto got = FunctionResourceIDIndexGet(
      txn, FunctionResourceIDIndexKeyOf(*t, functionName, versionOrAlias, resourceID));
  if (got) return true;
  if (Absent(got.error())) return false;
  return Logged(got, "failed to get function resource id index, error: %s");
}

Result<TriggerFunctionIndexValue> GetFunctionInfoByTriggerID(server::Context& c,
                                                             std::string_view triggerID) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto got = TriggerFunctionIndexGet(**kv, c.Ctx(), TriggerFunctionIndexKeyOf(*t, triggerID));
  if (!got) {
    // Only an absent entry becomes "not found"; other failures keep their own error, so an outage
    // does not look like an unknown trigger.
    if (Absent(got.error()))
      return Fail(errmsg::New(errmsg::kTriggerNotFound, triggerID).AsError());
    return Logged(got, "failed to get trigger function index, error: %s");
  }
  return got;
}

Result<TriggerValue> GetTriggerInfoByTriggerID(server::Context& c, std::string_view functionName,
                                               std::string_view versionOrAlias,
                                               std::string_view triggerID) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto got = TriggerGet(**kv, c.Ctx(), TriggerKeyOf(*t, functionName, versionOrAlias, triggerID));
  if (!got) {
    // Uses another code than GetFunctionInfoByTriggerID, which lets a caller tell a missing record
    // from a missing index entry.
    if (Absent(got.error()))
      return Fail(errmsg::New(errmsg::kTriggerIDNotFound, triggerID).AsError());
    return Logged(got, "failed to get trigger info, error: %s");
  }
  return got;
}

// Pages count from 1: with three triggers and a size of 2, page 1 holds the two newest and page 2
// the remaining one. A function without triggers gives the absent-key error, not an empty list.
Result<std::vector<TriggerAt>> GetTriggerInfoList(server::Context& c, std::string_view functionName,
                                                  std::string_view versionOrAlias,
                                                  std::int64_t pageIndex, std::int64_t pageSize) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  // The order is by last modification, so saving an old trigger again moves it to the front.
  auto page = TriggerStream(**kv, c.Ctx(), TriggersOf(*t, functionName, versionOrAlias),
                            {engine::kSortDescend, engine::kSortByMod})
                  .ExecuteWithPage(pageIndex, pageSize);
  if (!page) {
    GetLogger().Debugf("failed to execute trigger stream with page, error: %s",
                       page.error().Text());
    return Fail(std::move(page.error()));
  }
  std::vector<TriggerAt> out;
  out.reserve(page->Tuples.size());
  for (auto& tr : page->Tuples) out.push_back({tr.Key.VersionOrAlias, std::move(tr.Value)});
  return out;
}

}  // namespace taskweave::function_repository::storage
