// Records of the bucket settings of StrixClient (client.h): object versioning, tags, request
// payment and asynchronous fetch jobs; the access policy (JSON text passed through untouched),
// the CORS rules and the fetch policy. The XML documents come from the generic encoder, the
// fetch-job and fetch-policy bodies are JSON. Inputs are only read by the operations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/xml.h"

namespace taskweave::strix {

// Passed through unchanged in both directions.
using VersioningStatusType = std::string;
using PayerType = std::string;
using FetchPolicyStatusType = std::string;

struct BucketVersioningConfiguration {
  VersioningStatusType Status;
};
TW_XML_RECORD(BucketVersioningConfiguration, AnyRoot("VersioningConfiguration"),
              Field("Status", &BucketVersioningConfiguration::Status))

struct SetBucketVersioningInput : BucketVersioningConfiguration, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketVersioningOutput : BaseModel, BucketVersioningConfiguration {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct Tag {
  std::string Key;
  std::string Value;
};
TW_XML_RECORD(Tag, AnyRoot("Tag"), Field("Key", &Tag::Key), Field("Value", &Tag::Value))

struct BucketTagging {
  std::vector<Tag> Tags;
};
TW_XML_RECORD(BucketTagging, AnyRoot("Tagging"), Field("TagSet>Tag", &BucketTagging::Tags))

struct SetBucketTaggingInput : BucketTagging, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketTaggingOutput : BaseModel, BucketTagging {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct BucketPayer {
  PayerType Payer;
};
TW_XML_RECORD(BucketPayer, AnyRoot("RequestPaymentConfiguration"),
              Field("Payer", &BucketPayer::Payer))

struct SetBucketRequestPaymentInput : BucketPayer, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketRequestPaymentOutput : BaseModel, BucketPayer {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// A job that makes the service fetch URL into the bucket. Written as JSON in field order;
// Bucket and URL always, the others only when set.
struct SetBucketFetchJobInput : ISerializable {
  std::string Bucket;
  std::string URL;
  std::string Host;
  std::string Key;
  std::string Md5;
  std::string CallBackURL;
  std::string CallBackBody;
  std::string CallBackBodyType;
  std::string CallBackHost;
  std::string FileType;
  bool IgnoreSameKey = false;
  // Sent as "x-strix-meta-" + the lower-cased name, or the lower-cased name when it starts with
  // "x-strix-"; empty values are left out. The caller's map is not changed.
  std::map<std::string, std::string> ObjectHeaders;
  std::string Etag;
  std::string TrustName;
  Result<Serialized> trans(bool isStrix) override;
};

struct SetBucketFetchJobResponse {
  std::string ID;
  std::int64_t Wait = 0;
};

struct SetBucketFetchJobOutput : BaseModel, SetBucketFetchJobResponse {
  taskweave::Status decodeJsonBody(std::string_view body) override;
};

struct GetBucketFetchJobInput : ISerializable {
  std::string Bucket;
  std::string JobID;
  Result<Serialized> trans(bool isStrix) override;
};

struct JobResponse {
  std::string Bucket;
  std::string URL;
  std::string Host;
  std::string Key;
  std::string Md5;
  std::string CallBackURL;
  std::string CallBackBody;
  std::string CallBackBodyType;
  std::string CallBackHost;
  std::string FileType;
  bool IgnoreSameKey = false;
};

struct GetBucketFetchJobResponse {
  std::string Err;
  std::string Code;
  std::string Status;
  JobResponse Job;
};

struct GetBucketFetchJobOutput : BaseModel, GetBucketFetchJobResponse {
  taskweave::Status decodeJsonBody(std::string_view body) override;
};

// The fetch-job object headers as sent.
std::map<std::string, std::string> normalizeFetchJobHeaders(
    const std::map<std::string, std::string>& headers);

struct SetBucketPolicyInput : ISerializable {
  std::string Bucket;
  std::string Policy;  // sent byte for byte
  Result<Serialized> trans(bool isStrix) override;
};

// The answer body is kept as it is, whatever it holds.
struct GetBucketPolicyOutput : BaseModel {
  std::string Policy;
  taskweave::Status decodeJsonBody(std::string_view body) override;
};
// The raw reading of a policy answer: the whole body into Policy.
void parseBucketPolicyOutput(GetBucketPolicyOutput& output, std::string_view body);

struct CorsRule {
  std::string ID;
  std::vector<std::string> AllowedOrigin;
  std::vector<std::string> AllowedMethod;
  std::vector<std::string> AllowedHeader;
  std::int64_t MaxAgeSeconds = 0;
  std::vector<std::string> ExposeHeader;
};
TW_XML_RECORD(CorsRule, AnyRoot("CORSRule"), Field("ID", &CorsRule::ID, xml::kOmitEmpty),
              Field("AllowedOrigin", &CorsRule::AllowedOrigin),
              Field("AllowedMethod", &CorsRule::AllowedMethod),
              Field("AllowedHeader", &CorsRule::AllowedHeader),
              Field("MaxAgeSeconds", &CorsRule::MaxAgeSeconds),
              Field("ExposeHeader", &CorsRule::ExposeHeader))

struct BucketCors {
  std::vector<CorsRule> CorsRules;
};
TW_XML_RECORD(BucketCors, AnyRoot("CORSConfiguration"), Field("CORSRule", &BucketCors::CorsRules))

struct SetBucketCorsInput : BucketCors, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketCorsOutput : BaseModel, BucketCors {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct SetBucketFetchPolicyInput : ISerializable {
  std::string Bucket;
  FetchPolicyStatusType Status;
  std::string Agency;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketFetchPolicyInput : ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct DeleteBucketFetchPolicyInput : ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

struct FetchResponse {
  FetchPolicyStatusType Status;
  std::string Agency;
};

struct GetBucketFetchPolicyOutput : BaseModel {
  strix::FetchResponse FetchResponse;
  taskweave::Status decodeJsonBody(std::string_view body) override;
};

// {"fetch":{"Bucket":...,"status":...,"agency":...}}, with the JSON writer's escapes.
Result<std::string> convertFetchPolicyToJSON(std::string_view bucket, std::string_view status,
                                             std::string_view agency);

}  // namespace taskweave::strix
