// Records of the multipart upload operations of StrixClient (client.h): start an upload, send
// parts from a stream or a slice of a local file, copy a part from an existing object, list the
// parts and the uploads in progress, complete or abort an upload. The client keeps no state of
// an upload: every call carries its upload id.
//
// Parts of one upload may be sent from several tasks at once: UploadPart works on its own copy
// of the input and its own file descriptor. InitiateMultipartUpload may write a guessed
// ContentType into its input and CompleteMultipartUpload sorts the input's Parts, so those two
// inputs must not be used by another task during the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "strix/acl.h"
#include "strix/bucket.h"
#include "strix/io.h"
#include "strix/model.h"
#include "strix/object.h"
#include "strix/pipeline.h"
#include "strix/sse.h"
#include "strix/types.h"
#include "strix/util.h"
#include "strix/xml.h"

namespace taskweave::strix {

struct InitiateMultipartUploadInput : ObjectOperationInput {
  std::string ContentType;  // empty: guessed from the key's extension and written back
  std::string EncodingType;
  Result<Serialized> trans(bool isStrix) override;
};

struct InitiateMultipartUploadOutput : BaseModel {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  SseHeaderPtr SseHeader;
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(InitiateMultipartUploadOutput, Root("InitiateMultipartUploadResult"),
              Field("Bucket", &InitiateMultipartUploadOutput::Bucket),
              Field("Key", &InitiateMultipartUploadOutput::Key),
              Field("UploadId", &InitiateMultipartUploadOutput::UploadId),
              Field("EncodingType", &InitiateMultipartUploadOutput::EncodingType))

struct UploadPartInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::int64_t PartNumber = 0;
  std::string UploadId;
  std::string ContentMD5;
  SseHeaderPtr SseHeader;  // only a customer key adds headers
  // The part's data: Body when given, else PartSize bytes of SourceFile from Offset.
  std::shared_ptr<Reader> Body;
  std::string SourceFile;
  std::int64_t Offset = 0;
  std::int64_t PartSize = 0;
  Result<Serialized> trans(bool isStrix) override;
};

struct UploadPartOutput : BaseModel {
  std::int64_t PartNumber = 0;
  std::string ETag;
  SseHeaderPtr SseHeader;
};

struct Part {
  std::int64_t PartNumber = 0;
  std::string ETag;
  TimePoint LastModified{};
  std::int64_t Size = 0;
};
TW_XML_RECORD(Part, AnyRoot("Part"), Field("PartNumber", &Part::PartNumber),
              Field("ETag", &Part::ETag), Field("LastModified", &Part::LastModified),
              Field("Size", &Part::Size))

struct CompleteMultipartUploadInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::vector<Part> Parts;  // sorted by PartNumber in place by CompleteMultipartUpload
  std::string EncodingType;
  Result<Serialized> trans(bool isStrix) override;
};

struct CompleteMultipartUploadOutput : BaseModel {
  std::string VersionId;
  SseHeaderPtr SseHeader;
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(CompleteMultipartUploadOutput, Root("CompleteMultipartUploadResult"),
              Field("Location", &CompleteMultipartUploadOutput::Location),
              Field("Bucket", &CompleteMultipartUploadOutput::Bucket),
              Field("Key", &CompleteMultipartUploadOutput::Key),
              Field("ETag", &CompleteMultipartUploadOutput::ETag),
              Field("EncodingType", &CompleteMultipartUploadOutput::EncodingType))

struct AbortMultipartUploadInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  Result<Serialized> trans(bool isStrix) override;
};

struct ListPartsInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::int64_t MaxParts = 0;
  std::int64_t PartNumberMarker = 0;
  std::string EncodingType;
  Result<Serialized> trans(bool isStrix) override;
};

struct Initiator {
  std::string ID;
  std::string DisplayName;
};
TW_XML_RECORD(Initiator, AnyRoot("Initiator"), Field("ID", &Initiator::ID),
              Field("DisplayName", &Initiator::DisplayName))

struct ListPartsOutput : BaseModel {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::int64_t PartNumberMarker = 0;
  std::int64_t NextPartNumberMarker = 0;
  std::int64_t MaxParts = 0;
  bool IsTruncated = false;
  StorageClassType StorageClass;
  strix::Initiator Initiator;
  strix::Owner Owner;
  std::vector<Part> Parts;
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(ListPartsOutput, Root("ListPartsResult"), Field("Bucket", &ListPartsOutput::Bucket),
              Field("Key", &ListPartsOutput::Key), Field("UploadId", &ListPartsOutput::UploadId),
              Field("PartNumberMarker", &ListPartsOutput::PartNumberMarker),
              Field("NextPartNumberMarker", &ListPartsOutput::NextPartNumberMarker),
              Field("MaxParts", &ListPartsOutput::MaxParts),
              Field("IsTruncated", &ListPartsOutput::IsTruncated),
              Field("StorageClass", &ListPartsOutput::StorageClass),
              Field("Initiator", &ListPartsOutput::Initiator),
              Field("Owner", &ListPartsOutput::Owner), Field("Part", &ListPartsOutput::Parts),
              Field("EncodingType", &ListPartsOutput::EncodingType))

struct CopyPartInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::int64_t PartNumber = 0;
  std::string CopySourceBucket;
  std::string CopySourceKey;
  std::string CopySourceVersionId;
  // Both bytes included; a range is sent only when 0 <= start < end.
  std::int64_t CopySourceRangeStart = 0;
  std::int64_t CopySourceRangeEnd = 0;
  SseHeaderPtr SseHeader;
  SseHeaderPtr SourceSseHeader;
  Result<Serialized> trans(bool isStrix) override;
};

struct CopyPartOutput : BaseModel {
  std::int64_t PartNumber = 0;
  std::string ETag;
  TimePoint LastModified{};
  SseHeaderPtr SseHeader;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(CopyPartOutput, Root("CopyPartResult"), Field("ETag", &CopyPartOutput::ETag),
              Field("LastModified", &CopyPartOutput::LastModified))

struct ListMultipartUploadsInput : ISerializable {
  std::string Bucket;
  std::string Prefix;
  std::int64_t MaxUploads = 0;
  std::string Delimiter;
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string EncodingType;
  Result<Serialized> trans(bool isStrix) override;
};

struct Upload {
  std::string Key;
  std::string UploadId;
  TimePoint Initiated{};
  StorageClassType StorageClass;
  strix::Owner Owner;
  strix::Initiator Initiator;
};
TW_XML_RECORD(Upload, AnyRoot("Upload"), Field("Key", &Upload::Key),
              Field("UploadId", &Upload::UploadId), Field("Initiated", &Upload::Initiated),
              Field("StorageClass", &Upload::StorageClass), Field("Owner", &Upload::Owner),
              Field("Initiator", &Upload::Initiator))

struct ListMultipartUploadsOutput : BaseModel {
  std::string Bucket;
  std::string KeyMarker;
  std::string NextKeyMarker;
  std::string UploadIdMarker;
  std::string NextUploadIdMarker;
  std::string Delimiter;
  bool IsTruncated = false;
  std::int64_t MaxUploads = 0;
  std::string Prefix;
  std::vector<Upload> Uploads;
  std::vector<std::string> CommonPrefixes;
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(ListMultipartUploadsOutput, Root("ListMultipartUploadsResult"),
              Field("Bucket", &ListMultipartUploadsOutput::Bucket),
              Field("KeyMarker", &ListMultipartUploadsOutput::KeyMarker),
              Field("NextKeyMarker", &ListMultipartUploadsOutput::NextKeyMarker),
              Field("UploadIdMarker", &ListMultipartUploadsOutput::UploadIdMarker),
              Field("NextUploadIdMarker", &ListMultipartUploadsOutput::NextUploadIdMarker),
              Field("Delimiter", &ListMultipartUploadsOutput::Delimiter),
              Field("IsTruncated", &ListMultipartUploadsOutput::IsTruncated),
              Field("MaxUploads", &ListMultipartUploadsOutput::MaxUploads),
              Field("Prefix", &ListMultipartUploadsOutput::Prefix),
              Field("Upload", &ListMultipartUploadsOutput::Uploads),
              Field("CommonPrefixes>Prefix", &ListMultipartUploadsOutput::CommonPrefixes),
              Field("EncodingType", &ListMultipartUploadsOutput::EncodingType))

// The completion document in the parts' list order, and its Base64 MD5 when returnMd5 is set.
XmlWithMd5 ConvertCompleteMultipartUploadInputToXml(const CompleteMultipartUploadInput& input,
                                                    bool returnMd5);
// The encryption and the first "etag" of the reply headers.
void ParseUploadPartOutput(UploadPartOutput& output);
// The encryption and the first "version-id" of the reply headers.
void ParseCompleteMultipartUploadOutput(CompleteMultipartUploadOutput& output);
// URL-decodes the listed texts of an uploads listing with encoding type "url", in this order:
// Delimiter, Prefix, KeyMarker, NextKeyMarker, the common prefixes, the uploads' keys.
taskweave::Status decodeListMultipartUploadsOutput(ListMultipartUploadsOutput& output);

}  // namespace taskweave::strix
