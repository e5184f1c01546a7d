/*
 * Creates, updates, deletes, reads and lists the aliases of a function, where an alias names one
 * version and may spread traffic over several by weight. The writing operations and GetAlias open
 * a transaction, do their checks and record changes through it, and commit last, so an early error
 * return never reaches Commit. Create and update also write a second form of the alias for etcd
 * watchers in that same transaction. Responses are built after the commit from the record in hand,
 * with the tenant taken from the request context.
 */
#include "pkg/function-repository/service/alias.h"

#include <algorithm>

#include "pkg/common/logger/log.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/alias_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;
namespace publish = storage::publish;

constexpr std::string_view kLatest = "$latest";

// Logs the failure and hands back a copy of its error, which converts to a Status or to a Result
// of whatever type the caller returns. line is a format string that must hold exactly one %s.
template <class R>
tl::unexpected<Error> LoggedFailure(const R& failed, std::string_view line) {
  GetLogger().Errorf(line, failed.error().Text());
  return tl::unexpected<Error>(failed.error());
}

// An empty version is looked up as "$latest", though the not-found error still carries the version
// as the caller gave it. A failed lookup is logged and returned as its own error, distinct from
// not found.
Status CheckFuncVersion(storage::Txn& txn, std::string_view fn, std::string_view version) {
  auto exists = storage::IsFuncVersionExist(txn, fn, version.empty() ? kLatest : version);
  if (!exists) return LoggedFailure(exists, "failed to check function version, error: %s");
  if (!*exists) return Fail(errmsg::New(errmsg::kFunctionVersionNotFound, fn, version).AsError());
  return Ok();
}

Status CheckAliasName(storage::Txn& txn, std::string_view fn, std::string_view name) {
  auto exists = storage::IsAliasNameExist(txn, fn, name);
  if (!exists) return LoggedFailure(exists, "failed to check alias name, error: %s");
  if (*exists) return Fail(errmsg::New(errmsg::kAliasNameExist).AsError());
  return Ok();
}

// Runs before the new alias is written, hence ">=": with a limit of 10, nine stored aliases let
// one more in and ten refuse it.
Status CheckFunctionAliasNum(storage::Txn& txn, std::string_view fn) {
  auto count = storage::GetAliasNumByFunctionName(txn, fn);
  if (!count) {
    return LoggedFailure(count, "failed to get alias num by function name version, error: %s");
  }
  const std::uint64_t max = txn.GetCtx().Repo().Config().Function.AliasMax;
  if (static_cast<std::uint64_t>(*count) >= max) {
    return Fail(errmsg::New(errmsg::kAliasNumExceeded, max).AsError());
  }
  return Ok();
}

// Each routed version must exist and the weights must add up to exactly 100: 70 and 30 pass, 70
// and 20 fail. A null or empty routing sums to 0 and is refused too, so callers for whom routing
// is optional have to skip this check.
Status CheckRoutingConfig(storage::Txn& txn, std::string_view fn, const model::RoutingConfig& r) {
  std::int64_t sum = 0;
  if (r) {
    for (const auto& [version, weight] : *r) {
      // The caller sees version-not-found whatever made the check fail; the cause of a failed
      // lookup is in the log line that CheckFuncVersion wrote.
      if (!CheckFuncVersion(txn, fn, version)) {
        return Fail(errmsg::New(errmsg::kFunctionVersionNotFound, fn, version).AsError());
      }
      sum += weight;
    }
  }
  if (sum != 100) return Fail(errmsg::New(errmsg::kTotalRoutingWeightNot100).AsError());
  return Ok();
}

// Returns the stored alias only if the caller's revision ID equals the stored one, which saves
// UpdateAlias a second read.
Result<storage::AliasValue> CheckRevisionID(storage::Txn& txn, std::string_view fn,
                                            std::string_view name, std::string_view revisionID) {
  auto stored = storage::GetAlias(txn, fn, name);
  if (!stored) {
    if (errmsg::Is(stored.error(), errmsg::KVNotExist())) {
      // The lookup uses fn as given, while the message shows it as RemoveServiceID leaves it.
      return Fail(errmsg::New(errmsg::kAliasNotFound, utils::RemoveServiceID(fn), name).AsError());
    }
    return LoggedFailure(stored, "failed to get alias, error: %s");
  }
  if (stored->RevisionID != revisionID)
    return Fail(errmsg::New(errmsg::kRevisionIDError).AsError());
  return stored;
}

Result<model::AliasResponse> BuildAliasResponse(server::Context& ctx,
                                                const storage::AliasValue& a) {
  auto t = ctx.GetTenantInfo();
  if (!t) return LoggedFailure(t, "failed to get tenant info, error: %s");
  // The fields are filled by position, so this order must follow the declaration of AliasResponse.
  return model::AliasResponse{
      utils::BuildAliasURN(ctx.Repo().Config().URN, t->BusinessID, t->TenantID, t->ProductID,
                           a.FunctionName, a.Name),
      a.Name,
      a.FunctionVersion,
      a.Description,
      a.RevisionID,
      a.RoutingConfig};
}

// Writes the watchers' form of the alias, in which versions appear as full URNs: with a function
// URN of "F", version "2" at weight 30 becomes {"F:2", 30}. It only adds to the caller's
// transaction; the caller commits.
Status PublishAlias(storage::Txn& txn, const storage::AliasValue& a) {
  auto t = txn.GetCtx().GetTenantInfo();
  if (!t) {
    GetLogger().Errorf("failed to get tenant info, error: %s", t.error().Text());
    GetLogger().Errorf("failed to build alias for etcd watch, error: %s", t.error().Text());
    return Fail(std::move(t.error()));
  }
  const std::string fURN = utils::BuildFunctionURN(txn.GetCtx().Repo().Config().URN, t->BusinessID,
                                                   t->TenantID, t->ProductID, a.FunctionName);
  std::vector<publish::AliasRoutingEtcd> routing;
  // A null routing is published as an empty list.
  if (a.RoutingConfig) {
    for (const auto& [version, weight] : *a.RoutingConfig) {
      routing.push_back({fURN + ":" + version, weight});
    }
  }
  auto st = publish::CreateAliasEtcd(txn, a.FunctionName, fURN + ":" + a.Name, fURN,
                                     fURN + ":" + a.FunctionVersion, a.Name, a.FunctionVersion,
                                     a.RevisionID, a.Description, std::move(routing));
  if (!st) return LoggedFailure(st, "failed to save aliasEtcd, error: %s");
  return Ok();
}

// Lists just the version names, without weights; a null routing gives an empty list.
std::vector<std::string> RoutedVersions(const model::RoutingConfig& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& [version, weight] : *r) out.push_back(version);
  }
  return out;
}

}  // namespace

Result<model::AliasResponse> CreateAlias(server::Context& ctx, std::string_view fn,
                                         std::string_view name, std::string_view version,
                                         std::string_view description,
                                         const model::RoutingConfig& routing) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  if (auto st = CheckFuncVersion(*txn, fn, version); !st) return Fail(st.error());
  if (auto st = CheckAliasName(*txn, fn, name); !st) return Fail(st.error());
  if (auto st = CheckFunctionAliasNum(*txn, fn); !st) return Fail(st.error());
  // Unlike in UpdateAlias, this check is unconditional, so an alias cannot be created without a
  // routing whose weights total 100.
  if (auto st = CheckRoutingConfig(*txn, fn, routing); !st) {
    return LoggedFailure(st, "failed to check routing configuration, error: %s");
  }
  storage::AliasValue a;
  a.Name = std::string(name);
  a.FunctionName = std::string(fn);
  a.FunctionVersion = std::string(version);
  a.RevisionID = utils::GetUTCRevisionID();
  a.Description = std::string(description);
  a.RoutingConfig = routing;
  a.CreateTime = utils::Now();
  a.UpdateTime = utils::Now();
  // Record and published form go into one transaction, so that watchers are not told of an alias
  // that was never stored.
  if (auto st = storage::CreateAlias(*txn, a); !st)
    return LoggedFailure(st, "failed to save alias, error: %s");
  if (auto st = PublishAlias(*txn, a); !st) return Fail(st.error());
  if (auto st = txn->Commit(); !st) {
    return LoggedFailure(st, "failed to commit create alias transaction, error: %s");
  }
  return BuildAliasResponse(ctx, a);
}

// Merges the request into the stored alias. The version is always replaced, whereas an empty
// description or a null or empty routing means "keep what is stored"; neither can be cleared
// through this call.
Result<model::AliasResponse> UpdateAlias(server::Context& ctx, std::string_view fn,
                                         std::string_view name, std::string_view version,
                                         std::string_view description, std::string_view revisionID,
                                         const model::RoutingConfig& routing) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto stored = CheckRevisionID(*txn, fn, name, revisionID);
  if (!stored) return LoggedFailure(stored, "failed to check alias, error: %s");
  if (auto st = CheckFuncVersion(*txn, fn, version); !st) return Fail(st.error());
  const bool newRouting = routing && !routing->empty();
  if (newRouting) {
    if (auto st = CheckRoutingConfig(*txn, fn, routing); !st) {
      return LoggedFailure(st, "failed to check routing configuration, error: %s");
    }
  }
  // Starting from a copy keeps the name and creation time, and leaves the old routing in stored
  // for the comparison below.
  storage::AliasValue merged = *stored;
  merged.FunctionVersion = std::string(version);
  if (!description.empty()) merged.Description = std::string(description);
  if (newRouting) merged.RoutingConfig = routing;
  merged.UpdateTime = utils::Now();
  // The same storage call as for a new alias writes the merged record under the existing name.
  if (auto st = storage::CreateAlias(*txn, merged); !st) {
    return LoggedFailure(st, "failed to save alias, error: %s");
  }
  if (newRouting) {
    std::vector<std::string> dropped;
    // Finds versions that the old routing named and the new one does not: from {1: 70, 2: 30} to
    // {2: 50, 3: 50}, only version 1 is released. A version whose weight alone changed stays out
    // of the list.
    for (const auto& v : RoutedVersions(stored->RoutingConfig)) {
      if (merged.RoutingConfig->count(v) == 0) dropped.push_back(v);
    }
    if (!dropped.empty()) {
      if (auto st = storage::ReleaseAliasRouting(*txn, fn, name, dropped); !st) {
        return LoggedFailure(st, "failed to save alias, error: %s");
      }
    }
  }
  // Publishes merged rather than the request's values, so watchers also get the fields that were
  // kept.
  if (auto st = PublishAlias(*txn, merged); !st) return Fail(st.error());
  if (auto st = txn->Commit(); !st) {
    return LoggedFailure(st, "failed to commit update alias transaction, error: %s");
  }
  return BuildAliasResponse(ctx, merged);
}

Status DeleteAlias(server::Context& ctx, std::string_view fn, std::string_view name) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  // The record is read before it is deleted because its routing tells storage::DeleteAlias which
  // versions the alias was tied to.
  auto stored = storage::GetAlias(*txn, fn, name);
  if (!stored) return LoggedFailure(stored, " failed to get alias, error: %s");
  if (auto st = storage::DeleteAlias(*txn, fn, name, RoutedVersions(stored->RoutingConfig)); !st) {
    return st;
  }
  auto t = ctx.GetTenantInfo();
  if (!t) return Fail(std::move(t.error()));
  // The register key is built from the tenant, function and alias name, and its deletion joins the
  // same transaction, to be committed along with the record's.
  txn->Delete(publish::BuildAliasRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn, name));
  if (auto st = txn->Commit(); !st) {
    return LoggedFailure(st, "failed to commit delete alias transaction, error: %s");
  }
  return Ok();
}

Result<model::AliasResponse> GetAlias(server::Context& ctx, std::string_view fn,
                                      std::string_view name) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto stored = storage::GetAlias(*txn, fn, name);
  if (!stored) {
    if (errmsg::Is(stored.error(), errmsg::KVNotExist())) {
      return Fail(errmsg::New(errmsg::kAliasNotFound, utils::RemoveServiceID(fn), name).AsError());
    }
    return LoggedFailure(stored, "failed to get alias, error: %s");
  }
  // Even this read commits, and a failed commit fails the call although the alias was already
  // read.
  if (auto st = txn->Commit(); !st) {
    return LoggedFailure(st, "failed to commit get alias transaction, error: %s");
  }
  return BuildAliasResponse(ctx, *stored);
}

// Reads through the request context without opening a transaction here. One alias whose response
// cannot be built fails the whole list instead of being left out.
Result<model::AliasListQueryResponse> GetAliaseList(server::Context& ctx, std::string_view fn,
                                                    std::int64_t pageIndex, std::int64_t pageSize) {
  auto page = storage::GetAliasesByPage(ctx, fn, pageIndex, pageSize);
  if (!page) return LoggedFailure(page, "failed to get alias list, error: %s");
  model::AliasListQueryResponse out;
  for (const auto& a : *page) {
    auto r = BuildAliasResponse(ctx, a);
    if (!r) return LoggedFailure(r, "failed to build aliases response, error: %s");
    out.Aliases.push_back(std::move(*r));
  }
  // Counted from the entries just built, so Total equals the length of Aliases in this reply.
  out.Total = static_cast<std::int64_t>(out.Aliases.size());
  return out;
}

}  // namespace taskweave::function_repository::service
