// Records the admin routes share: the identity header record every request record begins
// with, the repository's reply envelope, and the function version as the admin answers it.
// Plain values; safe to read from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::model {

inline constexpr std::string_view kTwJsonPackage = "model";
using common::jsoncodec::Int;

// The identity headers of a request (never part of a JSON body).
struct Header {
  std::string TenantID;    // "X-Tenant-Id", required
  std::string BusinessID;  // "X-Business-Id", required
  std::string ProductID;   // "X-Product-Id"
  std::string TraceID;     // "X-Trace-Id", required

  // The four headers the repository client sends.
  std::map<std::string, std::string> GetHeaderMap() const;
};

// Binds the headers (names matched without regard to case, the first value taken) and checks
// the required ones with the request validator.
Result<Header> BindHeader(const common::httpserver::Request& request);

// The repository's reply envelope.
struct CommonResult {
  Int Code = 0;
  std::string Message;
  common::jsoncodec::RawMessage Result;
};
TW_JSON_RECORD(CommonResult, Field("code", &CommonResult::Code),
               Field("message", &CommonResult::Message), Field("result", &CommonResult::Result))

struct Layer {
  std::string Name;
  Int Version = 0;
  Int Order = 0;
};
TW_JSON_RECORD(Layer, Field("name", &Layer::Name), Field("version", &Layer::Version),
               Field("order", &Layer::Order))

// A function version as the admin service answers it; absent lists and maps are null.
struct Function {
  std::string ID;
  std::string CreateTime;
  std::string UpdateTime;
  std::string FunctionURN;
  std::string FunctionName;
  std::string TenantID;
  std::string BusinessID;
  std::string ProductID;
  Int ReversedConcurrency = 0;
  std::string Description;
  std::optional<std::map<std::string, std::string>> Tag;
  std::string FunctionVersionURN;
  std::string RevisionID;
  std::int64_t CodeSize = 0;
  std::string CodeSha256;
  std::string BucketID;
  std::string ObjectID;
  std::string Handler;
  std::optional<std::vector<std::string>> Layers;
  Int CPU = 0;
  Int Memory = 0;
  std::string Runtime;
  Int Timeout = 0;
  std::string VersionNumber;
  std::string VersionDesc;
  std::optional<std::map<std::string, std::string>> Environment;
  std::optional<std::map<std::string, double>> CustomResources;
  Int StatefulFlag = 0;
  std::string LastModified;
  std::string Published;
  Int MinInstance = 0;
  Int MaxInstance = 0;
  Int ConcurrentNum = 0;
  std::optional<std::vector<Layer>> FuncLayer;
  std::string Status;
  Int InstanceNum = 0;
};
TW_JSON_RECORD(
    Function, Field("id", &Function::ID), Field("createTime", &Function::CreateTime),
    Field("updateTime", &Function::UpdateTime), Field("functionUrn", &Function::FunctionURN),
    Field("name", &Function::FunctionName), Field("tenantId", &Function::TenantID),
    Field("businessId", &Function::BusinessID), Field("productId", &Function::ProductID),
    Field("reversedConcurrency", &Function::ReversedConcurrency),
    Field("description", &Function::Description), Field("tag", &Function::Tag),
    Field("functionVersionUrn", &Function::FunctionVersionURN),
    Field("revisionId", &Function::RevisionID), Field("codeSize", &Function::CodeSize),
    Field("codeSha256", &Function::CodeSha256), Field("bucketId", &Function::BucketID),
    Field("objectId", &Function::ObjectID), Field("handler", &Function::Handler),
    Field("layers", &Function::Layers), Field("cpu", &Function::CPU),
    Field("memory", &Function::Memory), Field("runtime", &Function::Runtime),
    Field("timeout", &Function::Timeout), Field("versionNumber", &Function::VersionNumber),
    Field("versionDesc", &Function::VersionDesc), Field("environment", &Function::Environment),
    Field("customResources", &Function::CustomResources),
    Field("statefulFlag", &Function::StatefulFlag), Field("lastModified", &Function::LastModified),
    Field("Published", &Function::Published), Field("minInstance", &Function::MinInstance),
    Field("maxInstance", &Function::MaxInstance), Field("concurrentNum", &Function::ConcurrentNum),
    Field("funcLayer", &Function::FuncLayer), Field("status", &Function::Status),
    Field("instanceNum", &Function::InstanceNum))

// The reply of the function operations: the function's fields, then "downloadUrl" and
// "created".
struct GetFunctionResponse {
  Function Func;
  std::string DownloadURL;
  std::string Created;
};
TW_JSON_RECORD(GetFunctionResponse, Embed(&GetFunctionResponse::Func),
               Field("downloadUrl", &GetFunctionResponse::DownloadURL),
               Field("created", &GetFunctionResponse::Created))

// Reads a repository reply body: the envelope's "result" into the record, then "id" set to the
// function version URN and an empty "lastModified" set to "created". The envelope's code and
// message are not examined.
Result<GetFunctionResponse> DecodeGetFunctionResponse(std::string_view body);

// {"code":0,"message":"SUCCESS","function":{...}}.
std::string EncodeGetFunctionResponse(const GetFunctionResponse& response);

// A path value as one segment of a back-end URL: every byte but letters, digits and
// "-._~:@$" percent-encoded, so that it can add no segment, query or fragment.
std::string PathSegment(std::string_view value);

// A synchronous invocation as sent to the frontend.
struct InvokeRequest {
  Header Head;
  std::string LogType;    // "X-Log-Type"
  std::string StateKey;   // "X-State-Key"
  std::string NodeLabel;  // "X-Node-Label"
  std::string URN;        // the function URN once built
  std::string Version;
  common::jsoncodec::RawMessage Body;
};

// The function's result as the frontend returned it, and its "X-Log-Result".
struct InvokeResponse {
  std::string Body;
  std::string LogResult;
};

}  // namespace taskweave::admin::model
