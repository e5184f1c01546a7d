// Records of the object operations with a sub-resource (client.h): an object's access-control
// list (SetObjectAcl, GetObjectAcl), the restore of an archived object (RestoreObject) and the
// deletion of many keys in one request (DeleteObjects). DeleteObjects rewrites the caller's keys
// when it asks for "url" encoding, so its input must not be shared with another call running
// at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strix/acl.h"
#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/types.h"
#include "strix/xml.h"

namespace taskweave::strix {

struct SetObjectAclInput : AccessControlPolicy, ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  AclType ACL;  // non-empty: sent as the canned-ACL header, and no document
  Result<Serialized> trans(bool isStrix) override;
};

struct GetObjectAclInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  Result<Serialized> trans(bool isStrix) override;
};

struct GetObjectAclOutput : BaseModel, AccessControlPolicy {
  std::string VersionId;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// "Bulk", "Standard", "Expedited": passed through unchanged.
using RestoreTierType = std::string;

struct RestoreObjectInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::int64_t Days = 0;
  RestoreTierType Tier;
  Result<Serialized> trans(bool isStrix) override;
};

struct ObjectToDelete {
  std::string Key;
  std::string VersionId;
};

struct DeleteObjectsInput : ISerializable {
  std::string Bucket;
  bool Quiet = false;  // the answer lists only failures
  std::vector<ObjectToDelete> Objects;
  std::string EncodingType;  // "url" (any case): keys percent-encoded both ways
  Result<Serialized> trans(bool isStrix) override;
};

struct Deleted {
  std::string Key;
  std::string VersionId;
  bool DeleteMarker = false;
  std::string DeleteMarkerVersionId;
};
TW_XML_RECORD(Deleted, AnyRoot("Deleted"), Field("Key", &Deleted::Key),
              Field("VersionId", &Deleted::VersionId),
              Field("DeleteMarker", &Deleted::DeleteMarker),
              Field("DeleteMarkerVersionId", &Deleted::DeleteMarkerVersionId))

// One refused key of a multi-delete. (Named apart from taskweave::Error, which the package's
// code uses unqualified.)
struct DeleteError {
  std::string Key;
  std::string VersionId;
  std::string Code;
  std::string Message;
};
TW_XML_RECORD(DeleteError, AnyRoot("Error"), Field("Key", &DeleteError::Key),
              Field("VersionId", &DeleteError::VersionId), Field("Code", &DeleteError::Code),
              Field("Message", &DeleteError::Message))

struct DeleteObjectsOutput : BaseModel {
  std::vector<Deleted> Deleteds;
  std::vector<DeleteError> Errors;
  std::string EncodingType;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(DeleteObjectsOutput, Root("DeleteResult"),
              Field("Deleted", &DeleteObjectsOutput::Deleteds),
              Field("Error", &DeleteObjectsOutput::Errors),
              Field("EncodingType", &DeleteObjectsOutput::EncodingType))

struct TextWithMd5 {
  std::string data;
  std::string md5;  // Base64 MD5 of data
};
// The delete list as sent, and its Content-MD5 value.
TextWithMd5 convertDeleteObjectsToXML(const DeleteObjectsInput& input);
// The own scheme's restore request.
std::string ConverntStrixRestoreToXml(const RestoreObjectInput& input);
// Percent-decodes the keys of the Deleted entries, then of the Error entries; the first key
// that does not decode ends it with its error.
taskweave::Status decodeDeleteObjectsOutput(DeleteObjectsOutput& output);

}  // namespace taskweave::strix
