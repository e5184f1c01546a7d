// Records of the object operations of StrixClient (client.h): writes (PutObject, PutFile),
// DeleteObject, HeadObject and the reads (GetObjectMetadata, GetObject), with the request each
// input builds (trans) and the parsing of the answers. Inputs are owned by the caller and must
// not be shared between calls running at once (PutObject and PutFile write into them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "strix/body.h"
#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/sse.h"
#include "strix/types.h"
#include "strix/util.h"

namespace taskweave::strix {

// What every object write shares.
struct ObjectOperationInput : ISerializable {
  std::string Bucket;
  std::string Key;
  AclType ACL;
  std::string GrantReadId;
  std::string GrantReadAcpId;
  std::string GrantWriteAcpId;
  std::string GrantFullControlId;
  StorageClassType StorageClass;
  std::string WebsiteRedirectLocation;
  std::int64_t Expires = 0;
  SseHeaderPtr SseHeader;
  std::map<std::string, std::string> Metadata;

  Result<Serialized> trans(bool isStrix) override;
};

struct PutObjectBasicInput : ObjectOperationInput {
  std::string ContentType;
  std::string ContentMD5;
  std::int64_t ContentLength = 0;  // 0 or less: not given

  Result<Serialized> trans(bool isStrix) override;
};

struct PutObjectInput : PutObjectBasicInput {
  std::shared_ptr<Reader> Body;  // null: an empty object

  Result<Serialized> trans(bool isStrix) override;
};

struct PutFileInput : PutObjectBasicInput {
  std::string SourceFile;
};

struct PutObjectOutput : BaseModel {
  std::string VersionId;
  SseHeaderPtr SseHeader;
  StorageClassType StorageClass;
  std::string ETag;
};

struct DeleteObjectInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  Result<Serialized> trans(bool isStrix) override;
};

struct DeleteObjectOutput : BaseModel {
  std::string VersionId;
  bool DeleteMarker = false;
};

struct HeadObjectInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetObjectMetadataInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string Origin;
  std::string RequestHeader;
  SseHeaderPtr SseHeader;  // only a customer key is sent on reads
  Result<Serialized> trans(bool isStrix) override;
};

struct GetObjectInput : GetObjectMetadataInput {
  std::string IfMatch;
  std::string IfNoneMatch;
  TimePoint IfUnmodifiedSince{};  // the epoch: unset
  TimePoint IfModifiedSince{};
  std::int64_t RangeStart = 0;
  std::int64_t RangeEnd = 0;  // inclusive; sent only when RangeStart >= 0 and RangeEnd > it
  std::string ImageProcess;
  std::string ResponseCacheControl;
  std::string ResponseContentDisposition;
  std::string ResponseContentEncoding;
  std::string ResponseContentLanguage;
  std::string ResponseContentType;
  std::string ResponseExpires;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetObjectMetadataOutput : BaseModel {
  std::string VersionId;
  std::string WebsiteRedirectLocation;
  std::string Expiration;
  std::string Restore;
  std::string ObjectType;
  std::string NextAppendPosition;
  StorageClassType StorageClass;
  std::int64_t ContentLength = 0;
  std::string ContentType;
  std::string ETag;
  std::string AllowOrigin;
  std::string AllowHeader;
  std::string AllowMethod;
  std::string ExposeHeader;
  int MaxAgeSeconds = 0;
  TimePoint LastModified{};
  SseHeaderPtr SseHeader;
  std::map<std::string, std::string> Metadata;
};

// Takes the reply body unread (IReadCloser); the holder reads and closes Body.
struct GetObjectOutput : GetObjectMetadataOutput, IReadCloser {
  bool DeleteMarker = false;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string Expires;
  std::unique_ptr<ReadCloser> Body;

  void setReadCloser(std::unique_ptr<ReadCloser> body) override { Body = std::move(body); }
};

struct CorsHeaders {
  std::string AllowOrigin;
  std::string AllowHeader;
  std::string AllowMethod;
  std::string ExposeHeader;
  int MaxAgeSeconds = 0;
};
// The cross-origin values of cleaned reply headers.
CorsHeaders parseCorsHeader(const HeaderMap& responseHeaders);
void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output);
// Moves every cleaned "meta-NAME" reply header to metadata[NAME] and renames the header to NAME.
void moveMetadataHeaders(HeaderMap& responseHeaders, std::map<std::string, std::string>& metadata);
void ParseGetObjectOutput(GetObjectOutput& output);
void ParsePutObjectOutput(PutObjectOutput& output);

}  // namespace taskweave::strix
