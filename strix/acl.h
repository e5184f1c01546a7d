// Access control lists of the object storage protocol: the records, the bucket and object ACL
// documents (written by hand, per dialect, in a fixed element order) and the grant element, plus
// the inputs and outputs of SetBucketAcl and GetBucketAcl (client.h). Plain values; the builders
// keep no state and may run from any task.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/types.h"
#include "strix/xml.h"

namespace taskweave::strix {

using GranteeType = std::string;     // "CanonicalUser" marks a user; anything else a group
using GroupUriType = std::string;    // "AllUsers", "AuthenticatedUsers", "LogDelivery" or a URI
using PermissionType = std::string;  // "READ", "WRITE", "FULL_CONTROL", ...

inline constexpr std::string_view GranteeUser = "CanonicalUser";
inline constexpr std::string_view GranteeGroup = "Group";
inline constexpr std::string_view GroupAllUsers = "AllUsers";
inline constexpr std::string_view GroupAuthenticatedUsers = "AuthenticatedUsers";
inline constexpr std::string_view GroupLogDelivery = "LogDelivery";

struct Owner {
  std::string ID;
  std::string DisplayName;
};
TW_XML_RECORD(Owner, AnyRoot("Owner"), Field("ID", &Owner::ID),
              Field("DisplayName", &Owner::DisplayName, xml::kOmitEmpty))

struct Grantee {
  GranteeType Type;
  std::string ID;
  std::string DisplayName;
  GroupUriType URI;
};
TW_XML_RECORD(Grantee, AnyRoot("Grantee"), Attr("xsi:type", &Grantee::Type, xml::kOmitEmpty),
              Field("ID", &Grantee::ID, xml::kOmitEmpty),
              Field("DisplayName", &Grantee::DisplayName, xml::kOmitEmpty),
              Field("URI", &Grantee::URI, xml::kOmitEmpty))

struct Grant {
  strix::Grantee Grantee;
  PermissionType Permission;
  bool Delivered = false;
};
TW_XML_RECORD(Grant, AnyRoot("Grant"), Field("Grantee", &Grant::Grantee),
              Field("Permission", &Grant::Permission), Field("Delivered", &Grant::Delivered))

struct AccessControlPolicy {
  strix::Owner Owner;
  std::vector<Grant> Grants;
  std::string Delivered;
};
TW_XML_RECORD(AccessControlPolicy, Root("AccessControlPolicy"),
              Field("Owner", &AccessControlPolicy::Owner),
              Field("AccessControlList>Grant", &AccessControlPolicy::Grants),
              Field("Delivered", &AccessControlPolicy::Delivered, xml::kOmitEmpty))

struct SetBucketAclInput : AccessControlPolicy, ISerializable {
  std::string Bucket;
  AclType ACL;  // non-empty: sent as the canned-ACL header, and no document
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketAclOutput : BaseModel, AccessControlPolicy {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

struct XmlWithMd5 {
  std::string data;
  std::string md5;  // Base64 MD5 of data when asked for, else empty
};
// The object ACL document.
XmlWithMd5 ConvertAclToXml(const AccessControlPolicy& input, bool returnMd5, bool isStrix);
// The bucket ACL document.
XmlWithMd5 convertBucketACLToXML(const AccessControlPolicy& input, bool returnMd5, bool isStrix);
// One grant element; "" when the own scheme cannot express the grant.
std::string convertGrantToXML(const Grant& grant, bool isStrix, bool isBucket);
// The URI element of a group grantee (S3 schemes).
std::string prepareGrantURI(const Grant& grant);

// The own scheme's bucket ACL answer, read before it is copied into GetBucketAclOutput.
struct granteeStrix {
  GranteeType Type;
  std::string ID;
  std::string DisplayName;
  std::string Canned;
};
TW_XML_RECORD(granteeStrix, AnyRoot("Grantee"),
              Attr("xsi:type", &granteeStrix::Type, xml::kOmitEmpty),
              Field("ID", &granteeStrix::ID, xml::kOmitEmpty),
              Field("DisplayName", &granteeStrix::DisplayName, xml::kOmitEmpty),
              Field("Canned", &granteeStrix::Canned, xml::kOmitEmpty))
struct grantStrix {
  granteeStrix Grantee;
  PermissionType Permission;
  bool Delivered = false;
};
TW_XML_RECORD(grantStrix, AnyRoot("Grant"), Field("Grantee", &grantStrix::Grantee),
              Field("Permission", &grantStrix::Permission),
              Field("Delivered", &grantStrix::Delivered))
struct getBucketACLOutputStrix : BaseModel {
  strix::Owner Owner;
  std::vector<grantStrix> Grants;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(getBucketACLOutputStrix, Root("AccessControlPolicy"),
              Field("Owner", &getBucketACLOutputStrix::Owner),
              Field("AccessControlList>Grant", &getBucketACLOutputStrix::Grants))

}  // namespace taskweave::strix
