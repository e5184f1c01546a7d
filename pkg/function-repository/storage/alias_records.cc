/*
 * Keeps a function's aliases together with the routing index that tells which versions their
 * weights name. CreateAlias writes both, DeleteAlias removes the record and lets
 * ReleaseAliasRouting settle the index, and DeleteAliasByFunctionName clears both ranges. Keys are
 * built under the tenant taken from the context. Functions that take a Txn leave the commit to the
 * caller, while GetAliasValue and GetAliasesByPage read the store directly.
 */
#include "pkg/function-repository/storage/alias_records.h"

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/record_support.h"

namespace taskweave::function_repository::storage {
namespace {

using common::logger::GetLogger;
using record::Logged;
using record::TenantOf;

bool NotFound(const Error& e) { return errmsg::Is(e, errmsg::KVNotExist()); }

// A read whose not-found answer is false.
template <class R>
Result<bool> Exists(const R& got, std::string_view failure) {
  if (got) return true;
  // Only KVNotExist counts as absence. Other errors stay errors, so a caller does not mistake a
  // failed read for a missing record.
  if (NotFound(got.error())) return false;
  return Logged(got, failure);
}

}  // namespace

Result<bool> IsFuncVersionExist(Txn& txn, std::string_view functionName, std::string_view version) {
  return Exists(GetFunctionVersion(txn, functionName, version),
                "failed to get function version, error: %s");
}

Result<bool> IsAliasNameExist(Txn& txn, std::string_view functionName, std::string_view aliasName) {
  return Exists(GetAlias(txn, functionName, aliasName), "failed to get alias version, error: %s");
}

// Makes the same lookup as IsAliasNameExist; only the logged text differs.
Result<bool> AliasNameExist(Txn& txn, std::string_view functionName, std::string_view aliasName) {
  return Exists(GetAlias(txn, functionName, aliasName),
                "failed to get alias version index, error: %s");
}

// Answers from the index with one key read instead of searching the weights of every alias, so it
// depends on CreateAlias and ReleaseAliasRouting keeping the index in step.
Result<bool> AliasRoutingExist(Txn& txn, std::string_view functionName, std::string_view version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  return Exists(AliasRoutingIndexGet(txn, AliasRoutingIndexKeyOf(*t, functionName, version)),
                "alias failed to get routing index, error: %s");
}

// Does not look for an alias of the same name first; a caller that must not replace one has to
// check beforehand.
Status CreateAlias(Txn& txn, const AliasValue& alias) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = AliasPut(txn, AliasKeyOf(*t, alias.FunctionName, alias.Name), alias); !st) {
    return Logged(st, "alias failed to put entry, error: %s");
  }
  if (alias.RoutingConfig) {
    // Each version named gets an entry whatever its weight, zero included: weights of 80 for v1
    // and 20 for v2 give two entries, both holding this alias's name. An entry holds a single
    // name, so when two aliases name v1 the later put decides which one it shows.
    for (const auto& [version, weight] : *alias.RoutingConfig) {
      (void)weight;
      const auto key = AliasRoutingIndexKeyOf(*t, alias.FunctionName, version);
      if (auto st = AliasRoutingIndexPut(txn, key, {alias.Name}); !st) {
        return Logged(st, "alias failed to put routing index, error: %s");
      }
    }
  }
  return Ok();
}

// Settles the index for versions that the alias stops naming. If aliases a and b both name v1 and
// b is released, the entry is rewritten to hold a; if no other alias names v1, the entry is
// deleted. The caller supplies the versions, and they are not compared with the alias's own
// weights.
Status ReleaseAliasRouting(Txn& txn, std::string_view functionName, std::string_view aliasName,
                           const std::vector<std::string>& versions) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (versions.empty()) return Ok();
  // The stored aliases (this transaction's own writes are not in a range read).
  auto aliases = AliasGetRange(txn, AliasesOf(*t, functionName));
  if (!aliases) return Logged(aliases, "alias failed to get range, error: %s");
  for (const auto& version : versions) {
    // Points into aliases, which stays unchanged during the loop. The first match is enough, as
    // the entry holds one name.
    const AliasValue* remaining = nullptr;
    for (const auto& a : *aliases) {
      // The alias being released must be skipped: the range read still shows its stored record
      // with the old weights, which would keep the entry alive.
      if (a.Value.Name == aliasName || !a.Value.RoutingConfig) continue;
      if (a.Value.RoutingConfig->count(version) != 0) {
        remaining = &a.Value;
        break;
      }
    }
    const auto key = AliasRoutingIndexKeyOf(*t, functionName, version);
    if (remaining != nullptr) {
      if (auto st = AliasRoutingIndexPut(txn, key, {remaining->Name}); !st) {
        return Logged(st, "alias failed to put routing index, error: %s");
      }
    } else if (auto st = AliasRoutingIndexDelete(txn, key); !st) {
      return Logged(st, "alias failed to delete routing index, error: %s");
    }
  }
  return Ok();
}

// The record is not read here, so the caller must collect the versions its routing names before
// calling; a version left out keeps its index entry.
Status DeleteAlias(Txn& txn, std::string_view functionName, std::string_view aliasName,
                   const std::vector<std::string>& versions) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = AliasDelete(txn, AliasKeyOf(*t, functionName, aliasName)); !st) {
    return Logged(st, "alias failed to delete, error: %s");
  }
  return ReleaseAliasRouting(txn, functionName, aliasName, versions);
}

// With every alias of the function gone no index entry can pass to another alias, so both ranges
// are cleared without ReleaseAliasRouting.
Status DeleteAliasByFunctionName(Txn& txn, std::string_view functionName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = AliasDeleteRange(txn, AliasesOf(*t, functionName)); !st) {
    return Logged(st, "alias failed to delete range, error: %s");
  }
  if (auto st = AliasRoutingIndexDeleteRange(txn, AliasRoutingsOf(*t, functionName)); !st) {
    return Logged(st, "alias failed to delete routing index range, error: %s");
  }
  return Ok();
}

Result<std::int64_t> GetAliasNumByFunctionName(Txn& txn, std::string_view functionName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  // A range read leaves out this transaction's own writes: with 3 aliases stored and a fourth just
  // put, the count is 3.
  auto all = AliasGetRange(txn, AliasesOf(*t, functionName));
  if (!all) return Logged(all, "alias failed to get range, error: %s");
  return static_cast<std::int64_t>(all->size());
}

Result<AliasValue> GetAlias(Txn& txn, std::string_view functionName, std::string_view aliasName) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto got = AliasGet(txn, AliasKeyOf(*t, functionName, aliasName));
  // Logged at debug level only, since a missing alias is an ordinary answer for the existence
  // checks above. The error is returned unchanged so that they can recognise it.
  if (!got) GetLogger().Debugf("failed to get alias, error: %s", got.error().Text());
  return got;
}

Result<AliasValue> GetAliasValue(server::Context& c, std::string_view functionName,
                                 std::string_view aliasName) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto got = AliasGet(**kv, c.Ctx(), AliasKeyOf(*t, functionName, aliasName));
  if (!got) GetLogger().Debugf("alias get failed, error: %s", got.error().Text());
  return got;
}

Result<std::vector<AliasValue>> GetAliasesByPage(server::Context& c, std::string_view functionName,
                                                 std::int64_t pageIndex, std::int64_t pageSize) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  // A page beyond the first needs a size: index 2 with size 0 is refused before the store is read,
  // while index 0 with size 0 goes on to ExecuteWithPage.
  if (pageIndex != 0 && pageSize == 0) return Fail(errmsg::PageSizeZero().AsError());
  // The order by modification, latest first, is part of the stream, so pages follow the last
  // change and not the alias name.
  auto page = AliasStream(**kv, c.Ctx(), AliasesOf(*t, functionName),
                          {engine::kSortDescend, engine::kSortByMod})
                  .ExecuteWithPage(pageIndex, pageSize);
  if (!page) {
    // No alias at all is an empty list, not an error. A rejected page goes back without a log
    // line, and other failures are logged.
    if (NotFound(page.error())) return std::vector<AliasValue>{};
    if (page.error().Code() == errmsg::kPageInfoError) return Fail(std::move(page.error()));
    return Logged(page, " failed to get aliases from stream, error: %s");
  }
  std::vector<AliasValue> out;
  out.reserve(page->Tuples.size());
  for (auto& a : page->Tuples) out.push_back(std::move(a.Value));
  return out;
}

}  // namespace taskweave::function_repository::storage
