// The REST forms of functions: the creation and configuration-update bodies with their checks,
// the version record every function reply carries, the list, get, publish and service replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::function_repository::config {
// A declaration is enough because Validate takes the configuration by reference; users of this
// header need not include the configuration header unless they build or read one.
struct Configs;
}

namespace taskweave::function_repository::model {

using TextMap = std::optional<std::map<std::string, std::string>>;

// Body of a function creation. CheckRules leaves it unchanged, whereas Validate may write to it,
// so code that stores or forwards the worker parameters should read them after Validate has
// succeeded.
struct FunctionCreateRequest {
  std::string Name;
  std::string Runtime;
  // Neither CheckRules nor Validate looks at this number, so it leaves both as the body gave it.
  std::int64_t ReversedConcurrency = 0;
  std::string Description;
  std::string Handler;
  // Validate limits how many entries there are, by the configured LayerMax; it does not look at
  // the texts themselves.
  std::vector<std::string> Layers;
  // The initial 0 lies outside the accepted range, so a body without cpu or memory fails Validate
  // unless the pool type is "custom".
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  // Must not stay 0: CheckRules reports that as a missing value.
  std::int64_t Timeout = 0;
  // An optional map tells an absent key from an empty object: {} gives a present map with no
  // entries, while no key leaves the optional empty.
  TextMap Environment;
  // Values are doubles, so fractional amounts can be held, unlike CPU and Memory, which are whole
  // numbers.
  std::optional<std::map<std::string, double>> CustomResources;
  TextMap Tags;
  // The three worker parameters are texts on purpose of the wire form: "1" decodes, the JSON
  // number 1 is refused. The empty text means not given, which is what lets Validate tell a
  // missing value from an explicit "0".
  std::string MinInstance;
  std::string MaxInstance;
  std::string ConcurrentNum;
  // The exact text "custom" switches off the CPU and memory ranges in Validate; other values, the
  // empty one included, keep them.
  std::string PoolType;
  TextMap HookHandler;
  TextMap ExtendedHandler;
  // Numbers by key, where ExtendedHandler holds texts by key; nothing in the checks of this record
  // ties the keys of the two maps together.
  std::optional<std::map<std::string, std::int64_t>> ExtendedTimeout;
  std::string StorageType;
  std::string CodePath;

  // Const and free of configuration: it covers name, runtime presence, timeout and the lengths of
  // description and handler. Whether the runtime is a known one is left to Validate.
  Status CheckRules() const;
  // The configuration-dependent checks; fills the empty worker parameters with the defaults.
  Status Validate(const config::Configs& cfg);
};
// Links JSON keys to members. A member added to the struct needs a Field entry here as well, or
// the codec has no key for it.
TW_JSON_RECORD(FunctionCreateRequest, Field("name", &FunctionCreateRequest::Name),
               Field("runtime", &FunctionCreateRequest::Runtime),
               Field("reversedConcurrency", &FunctionCreateRequest::ReversedConcurrency),
               Field("description", &FunctionCreateRequest::Description),
               Field("handler", &FunctionCreateRequest::Handler),
               Field("layers", &FunctionCreateRequest::Layers),
               Field("cpu", &FunctionCreateRequest::CPU),
               Field("memory", &FunctionCreateRequest::Memory),
               Field("timeout", &FunctionCreateRequest::Timeout),
               Field("environment", &FunctionCreateRequest::Environment),
               Field("customResources", &FunctionCreateRequest::CustomResources),
               Field("tags", &FunctionCreateRequest::Tags),
               Field("minInstance", &FunctionCreateRequest::MinInstance),
               Field("maxInstance", &FunctionCreateRequest::MaxInstance),
               Field("concurrentNum", &FunctionCreateRequest::ConcurrentNum),
               Field("poolType", &FunctionCreateRequest::PoolType),
               Field("hookHandler", &FunctionCreateRequest::HookHandler),
               Field("extendedHandler", &FunctionCreateRequest::ExtendedHandler),
               Field("extendedTimeout", &FunctionCreateRequest::ExtendedTimeout),
               Field("storageType", &FunctionCreateRequest::StorageType),
               Field("codePath", &FunctionCreateRequest::CodePath))
TW_JSON_EXTERN(FunctionCreateRequest)

struct FunctionUpdateRequest {
  // Carried but not examined by this record's checks; comparing it with a stored revision is up to
  // the caller.
  std::string RevisionID;
  std::string Handler;
  // The same ranges as on creation apply, so an update that leaves cpu or memory out keeps 0 and
  // fails unless the pool type is "custom".
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  // Required on update too: CheckRules rejects 0, so the body has to carry the timeout even if it
  // does not change.
  std::int64_t Timeout = 0;
  TextMap Environment;
  std::optional<std::map<std::string, double>> CustomResources;
  std::vector<std::string> Layers;
  std::string Description;
  // Empty texts are replaced by the configured defaults, not by the function's present values. An
  // update without maxInstance therefore leaves Validate with, for example, "10" when that is the
  // default.
  std::string MinInstance;
  std::string MaxInstance;
  std::string ConcurrentNum;
  std::string PoolType;
  TextMap HookHandler;
  TextMap ExtendedHandler;
  std::optional<std::map<std::string, std::int64_t>> ExtendedTimeout;
  std::string StorageType;
  std::string CodePath;

  // Has no name or runtime rule, as the body carries neither; description and handler keep the
  // limits of creation, 1024 and 64.
  Status CheckRules() const;
  // As the creation's, without the runtime check.
  Status Validate(const config::Configs& cfg);
};
TW_JSON_RECORD(FunctionUpdateRequest, Field("revisionId", &FunctionUpdateRequest::RevisionID),
               Field("handler", &FunctionUpdateRequest::Handler),
               Field("cpu", &FunctionUpdateRequest::CPU),
               Field("memory", &FunctionUpdateRequest::Memory),
               Field("timeout", &FunctionUpdateRequest::Timeout),
               Field("environment", &FunctionUpdateRequest::Environment),
               Field("customResources", &FunctionUpdateRequest::CustomResources),
               Field("layers", &FunctionUpdateRequest::Layers),
               Field("description", &FunctionUpdateRequest::Description),
               Field("minInstance", &FunctionUpdateRequest::MinInstance),
               Field("maxInstance", &FunctionUpdateRequest::MaxInstance),
               Field("concurrentNum", &FunctionUpdateRequest::ConcurrentNum),
               Field("poolType", &FunctionUpdateRequest::PoolType),
               Field("hookHandler", &FunctionUpdateRequest::HookHandler),
               Field("extendedHandler", &FunctionUpdateRequest::ExtendedHandler),
               Field("extendedTimeout", &FunctionUpdateRequest::ExtendedTimeout),
               Field("storageType", &FunctionUpdateRequest::StorageType),
               Field("codePath", &FunctionUpdateRequest::CodePath))
TW_JSON_EXTERN(FunctionUpdateRequest)

struct FunctionLayer {
  // Name, version and order describe one layer of a function; the order is a stored number,
  // separate from the position in the list that holds it.
  std::string Name;
  std::int64_t Version = 0;
  std::int64_t Order = 0;
  // Lets FunctionVersion compare its list of layers; without it the defaulted comparison there
  // would be deleted.
  friend bool operator==(const FunctionLayer&, const FunctionLayer&) = default;
};
TW_JSON_RECORD(FunctionLayer, Field("name", &FunctionLayer::Name),
               Field("version", &FunctionLayer::Version), Field("order", &FunctionLayer::Order))
TW_JSON_EXTERN(FunctionLayer)

// One function version in replies; the embedded date and function records are flat.
struct FunctionVersion {
  // The times in this record are plain texts, so whoever fills it chooses their format and the
  // comparison below is one of characters.
  std::string CreateTime;
  std::string UpdateTime;
  std::string FunctionURN;
  std::string Name;
  std::string TenantID;
  std::string BusinessID;
  std::string ProductID;
  std::int64_t ReversedConcurrency = 0;
  std::string Description;
  TextMap Tag;
  std::string FunctionVersionURN;
  std::string RevisionID;
  std::int64_t CodeSize = 0;
  std::string CodeSha256;
  std::string BucketID;
  std::string ObjectID;
  std::string Handler;
  // Optional, so a reply can tell a missing list from an empty one; the request bodies use a plain
  // vector and cannot.
  std::optional<std::vector<std::string>> Layers;
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  std::string Runtime;
  std::int64_t Timeout = 0;
  std::string VersionNumber;
  std::string VersionDesc;
  TextMap Environment;
  std::optional<std::map<std::string, double>> CustomResources;
  std::int64_t StatefulFlag = 0;
  std::string LastModified;
  std::string Published;
  // Numbers here, whereas the requests carry these three as texts; code that copies from a request
  // has to parse them first.
  std::int64_t MinInstance = 0;
  std::int64_t MaxInstance = 0;
  std::int64_t ConcurrentNum = 0;
  std::optional<std::vector<FunctionLayer>> FuncLayer;
  // Inside this struct the member hides the result type Status, so a method returning that type
  // would have to write it qualified.
  std::string Status;
  std::int64_t InstanceNum = 0;
  // Covers every member, so records that differ only in InstanceNum or a time text are unequal.
  // Resource amounts are doubles and are compared exactly.
  friend bool operator==(const FunctionVersion&, const FunctionVersion&) = default;
};
// Keys are in lower camel case except "Published", whose capital is part of the wire form and is
// pinned by a test.
TW_JSON_RECORD(
    FunctionVersion, Field("createTime", &FunctionVersion::CreateTime),
    Field("updateTime", &FunctionVersion::UpdateTime),
    Field("functionUrn", &FunctionVersion::FunctionURN), Field("name", &FunctionVersion::Name),
    Field("tenantId", &FunctionVersion::TenantID),
    Field("businessId", &FunctionVersion::BusinessID),
    Field("productId", &FunctionVersion::ProductID),
    Field("reversedConcurrency", &FunctionVersion::ReversedConcurrency),
    Field("description", &FunctionVersion::Description), Field("tag", &FunctionVersion::Tag),
    Field("functionVersionUrn", &FunctionVersion::FunctionVersionURN),
    Field("revisionId", &FunctionVersion::RevisionID),
    Field("codeSize", &FunctionVersion::CodeSize),
    Field("codeSha256", &FunctionVersion::CodeSha256),
    Field("bucketId", &FunctionVersion::BucketID), Field("objectId", &FunctionVersion::ObjectID),
    Field("handler", &FunctionVersion::Handler), Field("layers", &FunctionVersion::Layers),
    Field("cpu", &FunctionVersion::CPU), Field("memory", &FunctionVersion::Memory),
    Field("runtime", &FunctionVersion::Runtime), Field("timeout", &FunctionVersion::Timeout),
    Field("versionNumber", &FunctionVersion::VersionNumber),
    Field("versionDesc", &FunctionVersion::VersionDesc),
    Field("environment", &FunctionVersion::Environment),
    Field("customResources", &FunctionVersion::CustomResources),
    Field("statefulFlag", &FunctionVersion::StatefulFlag),
    Field("lastModified", &FunctionVersion::LastModified),
    Field("Published", &FunctionVersion::Published),
    Field("minInstance", &FunctionVersion::MinInstance),
    Field("maxInstance", &FunctionVersion::MaxInstance),
    Field("concurrentNum", &FunctionVersion::ConcurrentNum),
    Field("funcLayer", &FunctionVersion::FuncLayer), Field("status", &FunctionVersion::Status),
    Field("instanceNum", &FunctionVersion::InstanceNum))
TW_JSON_EXTERN(FunctionVersion)

// One version as the single read answers it: the version, its download URL and its creation time.
struct FunctionGetResponse {
  FunctionVersion Version;
  std::string DownloadURL;
  std::string Created;
};
// Embed takes no key, unlike Field: the version's own keys stand in the same object as downloadUrl
// and created, so a new key here must not clash with one of FunctionVersion.
TW_JSON_RECORD(FunctionGetResponse, Embed(&FunctionGetResponse::Version),
               Field("downloadUrl", &FunctionGetResponse::DownloadURL),
               Field("created", &FunctionGetResponse::Created))
TW_JSON_EXTERN(FunctionGetResponse)

// Functions is null when the list could not be read.
struct FunctionListGetResponse {
  std::optional<std::vector<FunctionVersion>> Functions;
  // A number of its own, not derived from the list, so it has to be set even when Functions is
  // null.
  std::int64_t Total = 0;
};
TW_JSON_RECORD(FunctionListGetResponse, Field("functions", &FunctionListGetResponse::Functions),
               Field("total", &FunctionListGetResponse::Total))
TW_JSON_EXTERN(FunctionListGetResponse)

struct FunctionVersionListGetResponse {
  // A plain vector, so this reply has no null state, unlike the function list above; no versions
  // means an empty list.
  std::vector<FunctionVersion> Versions;
  std::int64_t Total = 0;
};
TW_JSON_RECORD(FunctionVersionListGetResponse,
               Field("versions", &FunctionVersionListGetResponse::Versions),
               Field("total", &FunctionVersionListGetResponse::Total))
TW_JSON_EXTERN(FunctionVersionListGetResponse)

struct PublishRequest {
  // The publish body declares no CheckRules or Validate, so limits on these two texts have to be
  // applied by the code that takes the request.
  std::string RevisionID;
  std::string Description;
};
TW_JSON_RECORD(PublishRequest, Field("revisionId", &PublishRequest::RevisionID),
               Field("description", &PublishRequest::Description))
TW_JSON_EXTERN(PublishRequest)

struct PublishResponse {
  // The description comes back under the key versionDesc, although the request names it
  // description.
  std::string RevisionID;
  std::string VersionDesc;
};
TW_JSON_RECORD(PublishResponse, Field("revisionId", &PublishResponse::RevisionID),
               Field("versionDesc", &PublishResponse::VersionDesc))
TW_JSON_EXTERN(PublishResponse)

// FunctionNames is null when the tenant has no function at all.
struct ServiceGetResponse {
  std::int64_t Total = 0;
  std::optional<std::vector<std::string>> FunctionNames;
};
// Both keys start with a capital, unlike those of the other records; a test compares the exact
// output, {"Total":2,"FunctionNames":["a","b"]}.
TW_JSON_RECORD(ServiceGetResponse, Field("Total", &ServiceGetResponse::Total),
               Field("FunctionNames", &ServiceGetResponse::FunctionNames))
TW_JSON_EXTERN(ServiceGetResponse)

// A resolved function reference as operations pass it on; never JSON.
struct FunctionQueryInfo {
  std::string FunctionName;
  // A text, although a record type has the same name; inside this struct the plain name means the
  // member.
  std::string FunctionVersion;
  std::string AliasName;
};

// Filled from a code upload; never JSON.
struct FunctionCodeUploadRequest {
  std::string RevisionID;
  // Signed and starting at 0, so an unset size and an empty upload look the same.
  std::int64_t FileSize = 0;
};

}  // namespace taskweave::function_repository::model
