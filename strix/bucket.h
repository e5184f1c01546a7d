// Records of the bucket operations of StrixClient (client.h): listing buckets, creating,
// deleting and probing one, its metadata, location, storage information, storage policy and
// quota, and listing its objects. Inputs are only read by the operations; outputs belong to the
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strix/acl.h"
#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/types.h"
#include "strix/util.h"
#include "strix/xml.h"

namespace taskweave::strix::xml {
// Points in time in documents: RFC 3339 ("2006-01-02T15:04:05.000Z").
template <>
struct Codec<TimePoint> {
  // This specialization must be declared before the records below that hold a TimePoint, since
  // their fields are converted through it.
  static void Write(std::string& out, const TimePoint& v);
  // Accepts a fraction of any length and either Z or a numeric offset; a text without a zone is an
  // error. v is left alone on failure.
  static Status Read(std::string_view text, TimePoint& v);
  // The default value stands for "not set", so a real time equal to the clock's epoch cannot be
  // told from a missing one.
  static bool IsEmpty(const TimePoint& v) { return v == TimePoint{}; }
};
}  // namespace taskweave::strix::xml

namespace taskweave::strix {

using FSStatusType = std::string;  // "Enabled" or "Disabled"

struct ListBucketsInput : ISerializable {
  // Has an effect only in the S3 dialect, where it becomes a request header.
  bool QueryLocation = false;
  Result<Serialized> trans(bool isStrix) override;
};

struct Bucket {
  std::string Name;
  // Stays at the default time point, which the codec treats as empty, if the document has no such
  // element.
  TimePoint CreationDate{};
  std::string Location;
  std::string BucketType;
};
TW_XML_RECORD(Bucket, AnyRoot("Bucket"), Field("Name", &Bucket::Name),
              Field("CreationDate", &Bucket::CreationDate), Field("Location", &Bucket::Location),
              Field("BucketType", &Bucket::BucketType))

struct ListBucketsOutput : BaseModel {
  // The qualified name is needed because the member has the same name as its type.
  strix::Owner Owner;
  std::vector<strix::Bucket> Buckets;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
// The path "Buckets>Bucket" reaches through the wrapping element, so each inner Bucket becomes one
// entry of the vector.
TW_XML_RECORD(ListBucketsOutput, Root("ListAllMyBucketsResult"),
              Field("Owner", &ListBucketsOutput::Owner),
              Field("Buckets>Bucket", &ListBucketsOutput::Buckets))

struct BucketLocation {
  // Inherited by CreateBucketInput, whose trans writes the document by hand because the inner
  // element depends on the dialect.
  std::string Location;
};
TW_XML_RECORD(BucketLocation, Root("CreateBucketConfiguration"),
              Field("LocationConstraint", &BucketLocation::Location))

struct CreateBucketInput : BucketLocation, ISerializable {
  // Inside this struct the name means the bucket's name and hides the record type Bucket.
  std::string Bucket;
  AclType ACL;
  // In the S3 dialect it is translated before sending; in the own scheme it goes out unchanged.
  StorageClassType StorageClass;
  std::string GrantReadId;
  std::string GrantWriteId;
  std::string GrantReadAcpId;
  std::string GrantWriteAcpId;
  std::string GrantFullControlId;
  // This grant and the next are sent under the service's own header prefix in both dialects.
  std::string GrantReadDeliveredId;
  std::string GrantFullControlDeliveredId;
  std::string Epid;
  // Sent as the az-redundancy header, with the prefix of the dialect.
  std::string AvailableZone;
  // False sends no header at all, not an explicit "Disabled".
  bool IsFSFileInterface = false;
  Result<Serialized> trans(bool isStrix) override;
};

struct SetBucketStoragePolicyInput : ISerializable {
  std::string Bucket;
  // Only the warm and cold constants are told apart; other values are sent as standard.
  StorageClassType StorageClass;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketStoragePolicyOutput : BaseModel {
  // A plain string holding the server's spelling, so its values can differ between the dialects.
  std::string StorageClass;
  // Either dialect's document ("StoragePolicy" or "StorageClass").
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// A shared base, so that one XML description serves both the request that sets the quota and the
// answer that reads it.
struct BucketQuota {
  std::int64_t Quota = 0;
};
TW_XML_RECORD(BucketQuota, Root("Quota"), Field("StorageQuota", &BucketQuota::Quota))

struct SetBucketQuotaInput : BucketQuota, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

// BaseModel brings the response fields and BucketQuota the value; decoding has to go through the
// BucketQuota part, which owns the XML record.
struct GetBucketQuotaOutput : BaseModel, BucketQuota {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct GetBucketMetadataInput : ISerializable {
  std::string Bucket;
  // Origin and RequestHeader become the CORS request headers, trimmed, and are left out when
  // blank. The server's reply to them ends up in the Allow fields of the output.
  std::string Origin;
  std::string RequestHeader;
  Result<Serialized> trans(bool isStrix) override;
};

// Has no XML record: ParseGetBucketMetadataOutput fills it from the response headers.
struct GetBucketMetadataOutput : BaseModel {
  StorageClassType StorageClass;
  // Taken from the region header or, failing that, from the location header.
  std::string Location;
  std::string Version;
  std::string AllowOrigin;
  std::string AllowMethod;
  std::string AllowHeader;
  int MaxAgeSeconds = 0;
  std::string ExposeHeader;
  std::string Epid;
  // Can also be empty, when the server sends a value other than the two known ones; a missing
  // header reads as "Disabled".
  FSStatusType FSStatus;
};

struct GetBucketLocationOutput : BaseModel {
  std::string Location;
  // Either dialect's document ("CreateBucketConfiguration" or "Location").
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct GetBucketStorageInfoOutput : BaseModel {
  std::int64_t Size = 0;
  std::int64_t ObjectNumber = 0;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(GetBucketStorageInfoOutput, Root("GetBucketStorageInfoResult"),
              Field("Size", &GetBucketStorageInfoOutput::Size),
              Field("ObjectNumber", &GetBucketStorageInfoOutput::ObjectNumber))

struct ListObjsInput {
  std::string Prefix;
  // Sent only when above zero; otherwise the server picks the page size.
  std::int64_t MaxKeys = 0;
  std::string Delimiter;
  std::string Origin;
  std::string RequestHeader;
  // A request to the server only. Whether keys are decoded depends on the EncodingType that comes
  // back in the output.
  std::string EncodingType;
};

struct ListObjectsInput : ListObjsInput, ISerializable {
  std::string Bucket;
  // Empty starts the listing from the beginning; for the next page, pass the marker of the
  // previous answer.
  std::string Marker;
  Result<Serialized> trans(bool isStrix) override;
};

// One object of a listing. Key is decoded afterwards by decodeListObjectsOutput if the answer is
// URL-encoded; the other fields are left as parsed.
struct Content {
  strix::Owner Owner;
  std::string ETag;
  std::string Key;
  TimePoint LastModified{};
  std::int64_t Size = 0;
  StorageClassType StorageClass;
};
TW_XML_RECORD(Content, AnyRoot("Contents"), Field("Owner", &Content::Owner),
              Field("ETag", &Content::ETag), Field("Key", &Content::Key),
              Field("LastModified", &Content::LastModified), Field("Size", &Content::Size),
              Field("StorageClass", &Content::StorageClass))

struct ListObjectsOutput : BaseModel {
  std::string Delimiter;
  // True means that more entries remain and another request is needed to get them.
  bool IsTruncated = false;
  std::string Marker;
  std::string NextMarker;
  std::int64_t MaxKeys = 0;
  std::string Name;
  std::string Prefix;
  std::vector<Content> Contents;
  // Flattened by the path "CommonPrefixes>Prefix": the wrapping elements are dropped and only the
  // prefix texts are kept.
  std::vector<std::string> CommonPrefixes;
  std::string Location;  // from the "bucket-region" header
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(ListObjectsOutput, Root("ListBucketResult"),
              Field("Delimiter", &ListObjectsOutput::Delimiter),
              Field("IsTruncated", &ListObjectsOutput::IsTruncated),
              Field("Marker", &ListObjectsOutput::Marker),
              Field("NextMarker", &ListObjectsOutput::NextMarker),
              Field("MaxKeys", &ListObjectsOutput::MaxKeys),
              Field("Name", &ListObjectsOutput::Name), Field("Prefix", &ListObjectsOutput::Prefix),
              Field("Contents", &ListObjectsOutput::Contents),
              Field("CommonPrefixes>Prefix", &ListObjectsOutput::CommonPrefixes),
              Field("EncodingType", &ListObjectsOutput::EncodingType))

struct ListVersionsInput : ListObjsInput, ISerializable {
  std::string Bucket;
  // Sent together with VersionIdMarker, each only if it is not empty. A key can have several
  // versions, so the key alone may not fix the place to continue from.
  std::string KeyMarker;
  std::string VersionIdMarker;
  Result<Serialized> trans(bool isStrix) override;
};

// Also the base of Version, so a field added here appears in both and has to be added to the XML
// record below to be read.
struct DeleteMarker {
  std::string Key;
  std::string VersionId;
  bool IsLatest = false;
  TimePoint LastModified{};
  strix::Owner Owner;
  StorageClassType StorageClass;
};
TW_XML_RECORD(DeleteMarker, AnyRoot("DeleteMarker"), Field("Key", &DeleteMarker::Key),
              Field("VersionId", &DeleteMarker::VersionId),
              Field("IsLatest", &DeleteMarker::IsLatest),
              Field("LastModified", &DeleteMarker::LastModified),
              Field("Owner", &DeleteMarker::Owner),
              Field("StorageClass", &DeleteMarker::StorageClass))

struct Version : DeleteMarker {
  std::string ETag;
  std::int64_t Size = 0;
};
// Base<DeleteMarker>() brings in the inherited fields; without it only ETag and Size would be
// mapped.
TW_XML_RECORD(Version, AnyRoot("Version"), Base<DeleteMarker>(), Field("ETag", &Version::ETag),
              Field("Size", &Version::Size))

struct ListVersionsOutput : BaseModel {
  std::string Delimiter;
  bool IsTruncated = false;
  std::string KeyMarker;
  // URL-decoded together with the keys, whereas the version id markers are left as received.
  std::string NextKeyMarker;
  std::string VersionIdMarker;
  std::string NextVersionIdMarker;
  std::int64_t MaxKeys = 0;
  std::string Name;
  std::string Prefix;
  // Versions and delete markers are sorted into two vectors by element name, so their order
  // relative to each other in the document is lost.
  std::vector<strix::Version> Versions;
  std::vector<strix::DeleteMarker> DeleteMarkers;
  std::vector<std::string> CommonPrefixes;
  std::string Location;  // from the "bucket-region" header
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
// Location has no entry here because it is set from a header after decoding. Version and
// DeleteMarker repeat directly under the root, so their paths have no wrapping element.
TW_XML_RECORD(ListVersionsOutput, Root("ListVersionsResult"),
              Field("Delimiter", &ListVersionsOutput::Delimiter),
              Field("IsTruncated", &ListVersionsOutput::IsTruncated),
              Field("KeyMarker", &ListVersionsOutput::KeyMarker),
              Field("NextKeyMarker", &ListVersionsOutput::NextKeyMarker),
              Field("VersionIdMarker", &ListVersionsOutput::VersionIdMarker),
              Field("NextVersionIdMarker", &ListVersionsOutput::NextVersionIdMarker),
              Field("MaxKeys", &ListVersionsOutput::MaxKeys),
              Field("Name", &ListVersionsOutput::Name),
              Field("Prefix", &ListVersionsOutput::Prefix),
              Field("Version", &ListVersionsOutput::Versions),
              Field("DeleteMarker", &ListVersionsOutput::DeleteMarkers),
              Field("CommonPrefixes>Prefix", &ListVersionsOutput::CommonPrefixes),
              Field("EncodingType", &ListVersionsOutput::EncodingType))

taskweave::Status decodeListVersionsOutput(ListVersionsOutput& output);

// URL-decodes the listed texts of an answer with encoding type "url".
taskweave::Status decodeListObjectsOutput(ListObjectsOutput& output);
// Fills the metadata output from its cleaned headers.
void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output);

}  // namespace taskweave::strix
