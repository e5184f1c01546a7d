// The request and reply records of the repository's function and service operations. Every
// request record begins with the identity Header (never in JSON); the JSON bodies are written
// in field order with every field, an absent list or map as null. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/admin/model/model.h"

namespace taskweave::admin::model {

using StringMap = std::optional<std::map<std::string, std::string>>;
using FloatMap = std::optional<std::map<std::string, double>>;
using IntMap = std::optional<std::map<std::string, Int>>;
using StringList = std::optional<std::vector<std::string>>;

// Numbers start at 0, strings empty and the optional lists and maps without a value, so with only
// Name set to "f" the body begins {"name":"f","runtime":"","reversedConcurrency":0 and carries
// "layers":null.
struct CreateFunctionRequest {
  Header Head;
  std::string Name;
  std::string Runtime;
  std::int64_t ReversedConcurrency = 0;
  std::string Description;
  std::string Handler;
  // No value and an empty list are two states: the first is written as null, so test for a value
  // before reading.
  StringList Layers;
  std::uint64_t CPU = 0;
  std::uint64_t Memory = 0;
  std::uint64_t Timeout = 0;
  StringMap Environment;
  FloatMap CustomResources;
  // The key is "tags" here, while a Function answers with "tag".
  StringMap Tags;
  // Text here, though the Function record in model.h holds the instance limits and the concurrency
  // as integers; a conversion is needed to compare the two.
  std::string MinInstance;
  std::string MaxInstance;
  std::string ConcurrentNum;
  std::string PoolType;
  StringMap HookHandler;
  StringMap ExtendedHandler;
  IntMap ExtendedTimeout;
  std::string StorageType;
  std::string CodePath;
};
// A member takes part in the JSON only through its entry here. Head has none, and a new member
// left out of the list would be dropped without a compile error.
TW_JSON_RECORD(CreateFunctionRequest, Field("name", &CreateFunctionRequest::Name),
               Field("runtime", &CreateFunctionRequest::Runtime),
               Field("reversedConcurrency", &CreateFunctionRequest::ReversedConcurrency),
               Field("description", &CreateFunctionRequest::Description),
               Field("handler", &CreateFunctionRequest::Handler),
               Field("layers", &CreateFunctionRequest::Layers),
               Field("cpu", &CreateFunctionRequest::CPU),
               Field("memory", &CreateFunctionRequest::Memory),
               Field("timeout", &CreateFunctionRequest::Timeout),
               Field("environment", &CreateFunctionRequest::Environment),
               Field("customResources", &CreateFunctionRequest::CustomResources),
               Field("tags", &CreateFunctionRequest::Tags),
               Field("minInstance", &CreateFunctionRequest::MinInstance),
               Field("maxInstance", &CreateFunctionRequest::MaxInstance),
               Field("concurrentNum", &CreateFunctionRequest::ConcurrentNum),
               Field("poolType", &CreateFunctionRequest::PoolType),
               Field("hookHandler", &CreateFunctionRequest::HookHandler),
               Field("extendedHandler", &CreateFunctionRequest::ExtendedHandler),
               Field("extendedTimeout", &CreateFunctionRequest::ExtendedTimeout),
               Field("storageType", &CreateFunctionRequest::StorageType),
               Field("codePath", &CreateFunctionRequest::CodePath))

struct UpdateFunctionRequest {
  Header Head;
  // Names the function to change but has no JSON entry, so setting it does not put it in the body;
  // whoever sends the request must pass it another way.
  std::string FunctionURN;
  std::string RevisionID;
  std::string Handler;
  std::uint64_t CPU = 0;
  std::uint64_t Memory = 0;
  std::uint64_t Timeout = 0;
  StringMap Environment;
  FloatMap CustomResources;
  StringList Layers;
  std::string Description;
  std::string MinInstance;
  std::string MaxInstance;
  std::string ConcurrentNum;
  std::string PoolType;
  StringMap HookHandler;
  StringMap ExtendedHandler;
  IntMap ExtendedTimeout;
  std::string StorageType;
  std::string CodePath;
};
// There is no entry for name, runtime, tags or reversedConcurrency, so an update body cannot carry
// them. Since unset fields are still written, a record with only Handler filled sends cpu, memory
// and timeout as 0 rather than leaving them out.
TW_JSON_RECORD(UpdateFunctionRequest, Field("revisionId", &UpdateFunctionRequest::RevisionID),
               Field("handler", &UpdateFunctionRequest::Handler),
               Field("cpu", &UpdateFunctionRequest::CPU),
               Field("memory", &UpdateFunctionRequest::Memory),
               Field("timeout", &UpdateFunctionRequest::Timeout),
               Field("environment", &UpdateFunctionRequest::Environment),
               Field("customResources", &UpdateFunctionRequest::CustomResources),
               Field("layers", &UpdateFunctionRequest::Layers),
               Field("description", &UpdateFunctionRequest::Description),
               Field("minInstance", &UpdateFunctionRequest::MinInstance),
               Field("maxInstance", &UpdateFunctionRequest::MaxInstance),
               Field("concurrentNum", &UpdateFunctionRequest::ConcurrentNum),
               Field("poolType", &UpdateFunctionRequest::PoolType),
               Field("hookHandler", &UpdateFunctionRequest::HookHandler),
               Field("extendedHandler", &UpdateFunctionRequest::ExtendedHandler),
               Field("extendedTimeout", &UpdateFunctionRequest::ExtendedTimeout),
               Field("storageType", &UpdateFunctionRequest::StorageType),
               Field("codePath", &UpdateFunctionRequest::CodePath))

struct UploadFunctionRequest {
  // This record has no JSON mapping, so its members do not become a body through the record
  // writer.
  Header Head;
  std::string URN;
  std::string Digest;  // the package size in bytes, decimal
  std::string Path;
  std::string FileID;
  std::string RevisionID;
};

struct GetFunctionRequest {
  Header Head;
  std::string FuncURN;
  std::string Version;  // "qualifier"
};

struct DeleteFunctionRequest {
  Header Head;
  std::string URN;
  std::string Version;
};

struct PublishFunctionRequest {
  Header Head;
  // Kept out of the JSON as in UpdateFunctionRequest; the body holds two keys, for example
  // {"revisionId":"r7","versionDesc":"first"}.
  std::string FunctionURN;
  std::string RevisionID;   // "revisionId"
  std::string Description;  // "versionDesc"
};
TW_JSON_RECORD(PublishFunctionRequest, Field("revisionId", &PublishFunctionRequest::RevisionID),
               Field("versionDesc", &PublishFunctionRequest::Description))

struct GetFunctionListRequest {
  Header Head;
  std::string Name;
  std::string Version;
  // Paging values stay text, so nothing in this record ensures that they are numbers.
  std::string PageIndex;
  std::string PageSize;
};

struct GetFunctionVersionsRequest {
  Header Head;
  std::string FunctionURN;
  std::string PageIndex;
  std::string PageSize;
};

struct GetServiceRequest {
  Header Head;
  std::string URN;
};

// Has no members, so a delete has no data to hand back.
struct DeleteFunctionResponse {};

// The repository's whole reply body, written back compacted.
struct GetFunctionListResponse {
  // Raw JSON instead of typed members, so keys that this code does not know are kept.
  common::jsoncodec::RawMessage Body;
};

// Index and size are strings, the total a number, as in
// {"pageIndex":"1","pageSize":"10","total":25}.
struct PageInfo {
  std::string PageIndex;
  std::string PageSize;
  std::uint64_t Total = 0;
};
TW_JSON_RECORD(PageInfo, Field("pageIndex", &PageInfo::PageIndex),
               Field("pageSize", &PageInfo::PageSize), Field("total", &PageInfo::Total))

struct GetFunctionVersionsResponse {
  // Each element is written flat: the function's fields followed by downloadUrl and created, with
  // no nested object for Func.
  std::optional<std::vector<GetFunctionResponse>> Functions;
  PageInfo Page;
};
TW_JSON_RECORD(GetFunctionVersionsResponse,
               Field("functions", &GetFunctionVersionsResponse::Functions),
               Field("pageInfo", &GetFunctionVersionsResponse::Page))

using GetServiceResponse = CommonResult;

}  // namespace taskweave::admin::model
