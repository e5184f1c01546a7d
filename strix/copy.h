// Records of CopyObject and SetObjectMetadata (client.h): a server-side copy of an object and a
// change of an existing object's properties and user metadata in place. Both are PUT requests
// whose meaning lies in their headers. Inputs belong to the caller and are only read.
#pragma once

#include <map>
#include <string>

#include "strix/bucket.h"
#include "strix/model.h"
#include "strix/object.h"
#include "strix/pipeline.h"
#include "strix/sse.h"
#include "strix/types.h"
#include "strix/util.h"
#include "strix/xml.h"

namespace taskweave::strix {

// "REPLACE", "COPY", "REPLACE_NEW", ...: passed through unchanged.
using MetadataDirectiveType = std::string;

// ObjectOperationInput's Bucket and Key name the destination, its other fields the new object.
struct CopyObjectInput : ObjectOperationInput {
  std::string CopySourceBucket;
  std::string CopySourceKey;
  std::string CopySourceVersionId;
  std::string CopySourceIfMatch;
  std::string CopySourceIfNoneMatch;
  TimePoint CopySourceIfUnmodifiedSince{};  // the epoch: unset
  TimePoint CopySourceIfModifiedSince{};
  SseHeaderPtr SourceSseHeader;  // only a customer key adds headers
  // Sent only with the directive "REPLACE".
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string Expires;
  MetadataDirectiveType MetadataDirective;
  std::string SuccessActionRedirect;

  Result<Serialized> trans(bool isStrix) override;
};

struct CopyObjectOutput : BaseModel {
  std::string CopySourceVersionId;
  std::string VersionId;
  SseHeaderPtr SseHeader;
  TimePoint LastModified{};
  std::string ETag;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(CopyObjectOutput, Root("CopyObjectResult"),
              Field("LastModified", &CopyObjectOutput::LastModified),
              Field("ETag", &CopyObjectOutput::ETag))

struct SetObjectMetadataInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  MetadataDirectiveType MetadataDirective;  // empty: "REPLACE_NEW"
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string Expires;
  std::string WebsiteRedirectLocation;
  StorageClassType StorageClass;
  std::map<std::string, std::string> Metadata;

  Result<Serialized> trans(bool isStrix) override;
};

struct SetObjectMetadataOutput : BaseModel {
  MetadataDirectiveType MetadataDirective;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string Expires;
  std::string WebsiteRedirectLocation;
  StorageClassType StorageClass;
  std::map<std::string, std::string> Metadata;
};

// The reply headers of a copy: version ids and the encryption the service reports.
void ParseCopyObjectOutput(CopyObjectOutput& output);
// The reply headers of a metadata change; the "meta-" headers move to Metadata as
// ParseGetObjectMetadataOutput moves them.
void ParseSetObjectMetadataOutput(SetObjectMetadataOutput& output);

// The copy-source value: bucket unchanged, the key escaped as a query component (slash
// included), "?versionId=" and the version unchanged when one is given.
std::string copySourceValue(std::string_view bucket, std::string_view key,
                            std::string_view versionId);
// The three copy-source customer-key headers of an SseCHeader; nothing for other records.
void setCopySourceSseHeader(HeaderMap& headers, const ISseHeader* source, bool isStrix);

}  // namespace taskweave::strix
