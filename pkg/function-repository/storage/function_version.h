// The FunctionVersion table (slot 7): one record per function version, the working copy
// "$latest" and each published number. Its time stamps (CreateTime, UpdateTime, PublishTime)
// are texts of the repository's own form, "YYYY-MM-DD hh:mm:ss.mmm UTC", not points in time.
// Stored values keep the field names as JSON keys: records already in etcd carry them.
//
// A Put with an empty version writes the key that is also the prefix of all the function's
// versions; the record logic never does that.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

// What belongs to the function as a whole.
struct Function {
  std::string Name;
  std::int64_t ReversedConcurrency = 0;
  std::int64_t Version = 0;  // the most recently published number; 0 before the first
  std::string Description;
  std::optional<std::map<std::string, std::string>> Tag;
  std::string CreateTime;
  std::string UpdateTime;
  friend bool operator==(const Function&, const Function&) = default;
};
TW_JSON_RECORD(Function, Field("Name", &Function::Name),
               Field("ReversedConcurrency", &Function::ReversedConcurrency),
               Field("Version", &Function::Version), Field("Description", &Function::Description),
               Field("Tag", &Function::Tag), Field("CreateTime", &Function::CreateTime),
               Field("UpdateTime", &Function::UpdateTime))

// A package in object storage: the SHA-256 of the ZIP file in lower-case hex, its size, and
// where it lies.
struct S3Package {
  std::string Signature;
  std::int64_t Size = 0;
  std::string BucketID;
  std::string ObjectID;
  friend bool operator==(const S3Package&, const S3Package&) = default;
};
TW_JSON_RECORD(S3Package, Field("Signature", &S3Package::Signature),
               Field("Size", &S3Package::Size), Field("BucketID", &S3Package::BucketID),
               Field("ObjectID", &S3Package::ObjectID))

// A package on the repository's host.
struct LocalPackage {
  std::string CodePath;
  friend bool operator==(const LocalPackage&, const LocalPackage&) = default;
};
TW_JSON_RECORD(LocalPackage, Field("CodePath", &LocalPackage::CodePath))

// Where a version's code is: StorageType "s3" or "local", then the fields of the two embedded
// records, flat in the "Package" object.
struct Package {
  std::string StorageType;
  storage::S3Package S3Package;
  storage::LocalPackage LocalPackage;
  friend bool operator==(const Package&, const Package&) = default;
};
TW_JSON_RECORD(Package, Field("StorageType", &Package::StorageType), Embed(&Package::S3Package),
               Embed(&Package::LocalPackage))

// A version's code and settings.
struct FunctionVersion {
  storage::Package Package;
  std::string RevisionID;
  std::string Handler;
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  std::string Runtime;
  std::int64_t Timeout = 0;
  std::string Version;      // "$latest" or the published number, as the key's
  std::string Environment;  // enciphered JSON object of the variables; empty when none
  std::string CustomResources;
  std::string Description;
  std::int64_t StatefulFlag = 0;
  std::string PublishTime;
  std::int64_t MinInstance = 0;
  std::int64_t MaxInstance = 0;
  std::int64_t ConcurrentNum = 0;
  std::string Status;  // not kept current here: the status record holds the live value
  std::int64_t InstanceNum = 0;
  std::optional<std::map<std::string, std::string>> HookHandler;
  std::optional<std::map<std::string, std::string>> ExtendedHandler;
  std::optional<std::map<std::string, std::int64_t>> ExtendedTimeout;
  friend bool operator==(const FunctionVersion&, const FunctionVersion&) = default;
};
TW_JSON_RECORD(FunctionVersion, Field("Package", &FunctionVersion::Package),
               Field("RevisionID", &FunctionVersion::RevisionID),
               Field("Handler", &FunctionVersion::Handler), Field("CPU", &FunctionVersion::CPU),
               Field("Memory", &FunctionVersion::Memory),
               Field("Runtime", &FunctionVersion::Runtime),
               Field("Timeout", &FunctionVersion::Timeout),
               Field("Version", &FunctionVersion::Version),
               Field("Environment", &FunctionVersion::Environment),
               Field("CustomResources", &FunctionVersion::CustomResources),
               Field("Description", &FunctionVersion::Description),
               Field("StatefulFlag", &FunctionVersion::StatefulFlag),
               Field("PublishTime", &FunctionVersion::PublishTime),
               Field("MinInstance", &FunctionVersion::MinInstance),
               Field("MaxInstance", &FunctionVersion::MaxInstance),
               Field("ConcurrentNum", &FunctionVersion::ConcurrentNum),
               Field("Status", &FunctionVersion::Status),
               Field("InstanceNum", &FunctionVersion::InstanceNum),
               Field("HookHandler", &FunctionVersion::HookHandler),
               Field("ExtendedHandler", &FunctionVersion::ExtendedHandler),
               Field("ExtendedTimeout", &FunctionVersion::ExtendedTimeout))

// One layer a version uses, in the order the API gave (Order counts from 0).
struct FunctionLayer {
  std::string Name;
  std::int64_t Version = 0;
  std::int64_t Order = 0;
  friend bool operator==(const FunctionLayer&, const FunctionLayer&) = default;
};
TW_JSON_RECORD(FunctionLayer, Field("Name", &FunctionLayer::Name),
               Field("Version", &FunctionLayer::Version), Field("Order", &FunctionLayer::Order))

struct FunctionVersionValue {
  storage::Function Function;
  storage::FunctionVersion FunctionVersion;
  std::vector<storage::FunctionLayer> FunctionLayer;  // null reads as empty
  friend bool operator==(const FunctionVersionValue&, const FunctionVersionValue&) = default;
};
TW_JSON_RECORD(FunctionVersionValue, Field("Function", &FunctionVersionValue::Function),
               Field("FunctionVersion", &FunctionVersionValue::FunctionVersion),
               Field("FunctionLayer", &FunctionVersionValue::FunctionLayer))
TW_JSON_EXTERN(FunctionVersionValue)

TW_REPO_KIND(FunctionVersion, kFunctionVersionSlot)

// The key of one version of a function.
FunctionVersionKey FunctionVersionKeyOf(const TenantInfo& t, std::string_view functionName,
                                        std::string_view version);
// The prefix of every version of one function.
FunctionVersionKey FunctionVersionsOf(const TenantInfo& t, std::string_view functionName);
// The prefix of every function of a tenant (with an empty product id: of every product).
FunctionVersionKey FunctionsOfTenant(const TenantInfo& t);
// The status key of one version, and the prefix of every status record of a function.
FunctionStatusKey FunctionStatusKeyOf(const TenantInfo& t, std::string_view functionName,
                                      std::string_view version);
FunctionStatusKey FunctionStatusesOf(const TenantInfo& t, std::string_view functionName);

// One version read outside a transaction, with the live Status and InstanceNum of its status
// record in place of the stored ones; a missing status record (122001) leaves them as stored,
// any other failure of either read fails the read.
Result<FunctionVersionValue> FunctionVersionGetWithStatus(const GeneratedKV& kv,
                                                          const engine::Context& ctx,
                                                          const FunctionVersionKey& key);

}  // namespace taskweave::function_repository::storage
