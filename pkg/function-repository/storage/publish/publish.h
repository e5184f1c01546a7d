// What the other modules read of the repository: the denormalised copies under "/zd" of each
// function version's metadata, each alias with its routing weights, each trigger, and the
// trace chain of a function. Every writer and deleter but the trace-chain writer buffers its
// change in the caller's transaction, so a publication becomes visible with the record change
// it reflects and vanishes with a cancelled transaction. Nothing here opens or commits one.
//
// The keys and values are the contract with the frontend, the bus and the worker manager: the
// function metadata is common::metadata::Function written by its own encoder (the readers'
// ParseFunction is its inverse), an alias keeps its member order, a trigger is its published
// spec. Key segments are used unchanged; the prefix forms used for deletion end in "/", so the
// publications of "f" never cover those of "fx".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/trigger.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/storage.h"
#include "pkg/function-repository/storage/trigger.h"

namespace taskweave::function_repository::storage::publish {

// The builders stop at the first empty part (see the key layouts of each).
std::string BuildFunctionRegisterKey(std::string_view businessID, std::string_view tenantID,
                                     std::string_view productID, std::string_view functionName,
                                     std::string_view version);
std::string BuildAliasRegisterKey(std::string_view businessID, std::string_view tenantID,
                                  std::string_view productID, std::string_view functionName,
                                  std::string_view aliasName);
std::string BuildTriggerRegisterKey(std::string_view businessID, std::string_view tenantID,
                                    std::string_view productID, std::string_view functionName,
                                    std::string_view triggerType, std::string_view versionOrAlias,
                                    std::string_view triggerID);
std::string BuildTraceChainRegisterKey(std::string_view functionName, std::string_view businessID,
                                       std::string_view tenantID, std::string_view productID);

struct AliasRoutingEtcd {
  std::string FunctionVersionURN;
  std::int64_t Weight = 0;
  friend bool operator==(const AliasRoutingEtcd&, const AliasRoutingEtcd&) = default;
};
TW_JSON_RECORD(AliasRoutingEtcd, Field("functionVersionUrn", &AliasRoutingEtcd::FunctionVersionURN),
               Field("weight", &AliasRoutingEtcd::Weight))

struct AliasEtcd {
  std::string AliasURN;
  std::string FunctionURN;
  std::string FunctionVersionURN;
  std::string Name;
  std::string FunctionVersion;
  std::string RevisionID;
  std::string Description;
  std::vector<AliasRoutingEtcd> RoutingConfig;
  friend bool operator==(const AliasEtcd&, const AliasEtcd&) = default;
};
TW_JSON_RECORD(AliasEtcd, Field("aliasUrn", &AliasEtcd::AliasURN),
               Field("functionUrn", &AliasEtcd::FunctionURN),
               Field("functionVersionUrn", &AliasEtcd::FunctionVersionURN),
               Field("name", &AliasEtcd::Name),
               Field("functionVersion", &AliasEtcd::FunctionVersion),
               Field("revisionId", &AliasEtcd::RevisionID),
               Field("description", &AliasEtcd::Description),
               Field("routingconfig", &AliasEtcd::RoutingConfig))
TW_JSON_EXTERN(AliasEtcd)

// The published metadata of a version for the request's tenant (a fresh data key each call).
Result<common::metadata::Function> BuildFunctionVersionValue(Txn& txn,
                                                             const FunctionVersionValue& value);

Status SavePublishFuncVersion(Txn& txn, const FunctionVersionValue& value);
void DeletePublishFunction(Txn& txn, std::string_view functionName, std::string_view businessID,
                           std::string_view tenantID, std::string_view productID,
                           std::string_view version);
void DeleteAllPublishFunction(Txn& txn, std::string_view functionName, std::string_view businessID,
                              std::string_view tenantID, std::string_view productID);

Status CreateAliasEtcd(Txn& txn, std::string_view functionName, std::string_view aliasURN,
                       std::string_view functionURN, std::string_view functionVersionURN,
                       std::string_view aliasName, std::string_view functionVersion,
                       std::string_view revisionID, std::string_view description,
                       std::vector<AliasRoutingEtcd> routing);
Status DeleteAliasByFuncNameEtcd(Txn& txn, std::string_view functionName);

Status AddTrigger(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                  const TriggerValue& trigger, const model::HTTPTriggerSpec& publishedSpec);
Status DeleteTrigger(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                     const TriggerValue& trigger);
Status DeleteTriggerByFuncName(Txn& txn, std::string_view functionName);

// Written at once into kv with the store's plain put, outside any transaction.
Status SaveTraceChainInfo(const GeneratedKV* kv, std::string_view businessID,
                          std::string_view tenantID, std::string_view productID,
                          std::string_view functionName, std::string_view chain);
void DeleteTraceChainInfo(Txn& txn, std::string_view functionName, std::string_view businessID,
                          std::string_view tenantID, std::string_view productID);

}  // namespace taskweave::function_repository::storage::publish
