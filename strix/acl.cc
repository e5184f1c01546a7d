/*
 * Writes ACL documents by hand and reads bucket ACL answers back, in two dialects chosen by
 * isStrix. For a write, SetBucketAcl passes its input to the client, and trans supplies either a
 * canned-ACL header or a document built by OpenPolicy, convertGrantToXML and Finish. For a read,
 * the S3 dialect decodes straight into GetBucketAclOutput, while the other decodes into its own
 * record first and is then copied across field by field.
 */
#include "strix/acl.h"

#include "strix/client.h"
#include "strix/util.h"

namespace taskweave::strix {
namespace {

constexpr std::string_view kGlobalGroupsUriPrefix = "http://acs.amazonaws.com/groups/global/";
constexpr std::string_view kLogDeliveryUriPrefix = "http://acs.amazonaws.com/groups/s3/";
constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Leaves the Owner element open: both callers must write its closing tag, since what follows the
// owner differs between them. The display name is written for the S3 dialect only.
void OpenPolicy(std::string& out, const AccessControlPolicy& input, bool isStrix) {
  out += "<AccessControlPolicy><Owner><ID>";
  out += XmlTranscoding(input.Owner.ID);
  out += "</ID>";
  if (!isStrix && !input.Owner.DisplayName.empty()) {
    out += "<DisplayName>";
    out += XmlTranscoding(input.Owner.DisplayName);
    out += "</DisplayName>";
  }
}

XmlWithMd5 Finish(std::string data, bool returnMd5) {
  XmlWithMd5 r;
  // The digest has to be taken before data is moved into the result on the next line.
  if (returnMd5) r.md5 = Base64Md5(data);
  r.data = std::move(data);
  return r;
}

}  // namespace

// Expands the short group names to full URIs: AllUsers and AuthenticatedUsers get the global
// prefix, LogDelivery the S3 one, and any other value is written as it stands.
std::string prepareGrantURI(const Grant& grant) {
  const std::string& uri = grant.Grantee.URI;
  std::string out = "<URI>";
  if (uri == GroupAllUsers || uri == GroupAuthenticatedUsers) {
    out.append(kGlobalGroupsUriPrefix).append(uri);
  } else if (uri == GroupLogDelivery) {
    out.append(kLogDeliveryUriPrefix).append(uri);
  } else {
    out.append(uri);
  }
  out += "</URI>";
  return out;
}

// Opens the grantee according to dialect, fills in the user or group, then adds the permission.
// The S3 dialect marks the grantee's kind with an xsi:type attribute; the other writes a bare
// element and names a group through Canned.
std::string convertGrantToXML(const Grant& grant, bool isStrix, bool isBucket) {
  const bool user = grant.Grantee.Type == GranteeUser;
  std::string out;
  if (!isStrix) {
    out += "<Grant><Grantee xsi:type=\"";
    out += grant.Grantee.Type;
    out += "\" xmlns:xsi=\"";
    out.append(kXsiNamespace);
    out += "\">";
  } else if (user) {
    out += "<Grant><Grantee>";
  } else if (grant.Grantee.URI == GroupAllUsers) {
    out += "<Grant><Grantee><Canned>Everyone</Canned>";
  } else {
    // Only users and AllUsers have a form in this dialect. The empty text makes the callers' loops
    // leave out, for example, an AuthenticatedUsers grant.
    return {};
  }
  if (user) {
    if (!grant.Grantee.ID.empty()) {
      out += "<ID>" + XmlTranscoding(grant.Grantee.ID) + "</ID>";
    }
    if (!isStrix && !grant.Grantee.DisplayName.empty()) {
      out += "<DisplayName>" + XmlTranscoding(grant.Grantee.DisplayName) + "</DisplayName>";
    }
  } else if (!isStrix) {
    out += prepareGrantURI(grant);
  }
  out += "</Grantee><Permission>";
  out += grant.Permission;
  out += "</Permission>";
  // Bucket documents carry Delivered on each grant, whereas ConvertAclToXml writes it once for the
  // whole policy.
  if (isStrix && isBucket) {
    out += grant.Delivered ? "<Delivered>true</Delivered>" : "<Delivered>false</Delivered>";
  }
  out += "</Grant>";
  return out;
}

XmlWithMd5 convertBucketACLToXML(const AccessControlPolicy& input, bool returnMd5, bool isStrix) {
  std::string out;
  OpenPolicy(out, input, isStrix);
  out += "</Owner><AccessControlList>";
  for (const Grant& g : input.Grants) out += convertGrantToXML(g, isStrix, true);
  out += "</AccessControlList></AccessControlPolicy>";
  return Finish(std::move(out), returnMd5);
}

XmlWithMd5 ConvertAclToXml(const AccessControlPolicy& input, bool returnMd5, bool isStrix) {
  std::string out;
  OpenPolicy(out, input, isStrix);
  if (isStrix && !input.Delivered.empty()) {
    out +=
        "</Owner><Delivered>" + XmlTranscoding(input.Delivered) + "</Delivered><AccessControlList>";
  } else {
    out += "</Owner><AccessControlList>";
  }
  for (const Grant& g : input.Grants) out += convertGrantToXML(g, isStrix, false);
  out += "</AccessControlList></AccessControlPolicy>";
  return Finish(std::move(out), returnMd5);
}

Result<Serialized> SetBucketAclInput::trans(bool isStrix) {
  Serialized out;
  // The parameter is set in both cases, whether the ACL travels as a header or as a body.
  out.params["acl"] = "";
  if (!ACL.empty()) {
    out.headers[isStrix ? "x-strix-acl" : "x-amz-acl"] = {ACL};
  } else {
    // No digest is requested because only the document text is used here.
    out.data = BodyData::Text(
        convertBucketACLToXML(static_cast<const AccessControlPolicy&>(*this), false, isStrix).data);
  }
  return out;
}

taskweave::Status GetBucketAclOutput::decodeXmlBody(std::string_view body) {
  // The cast picks the XML record declared for the AccessControlPolicy base and leaves the
  // BaseModel part alone.
  return xml::Unmarshal(body, static_cast<AccessControlPolicy&>(*this));
}

taskweave::Status getBucketACLOutputStrix::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

Result<BaseModel> StrixClient::SetBucketAcl(SetBucketAclInput* input,
                                            const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketAclInput is nil");
  BaseModel output;
  if (Status st = doActionWithBucket("SetBucketAcl", HTTP_PUT, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

Result<GetBucketAclOutput> StrixClient::GetBucketAcl(std::string_view bucketName,
                                                     const extensionOptions& ext) const {
  DefaultSerializable input;
  input.params["acl"] = "";
  GetBucketAclOutput output;
  if (!conf->IsStrix()) {
    if (Status st = doActionWithBucket("GetBucketAcl", HTTP_GET, bucketName, input, &output, ext);
        !st) {
      return Fail(std::move(st).error());
    }
    return output;
  }
  // Grantees of this dialect may carry Canned, which Grantee has no field for, so the answer is
  // decoded into a record of its own.
  getBucketACLOutputStrix strixOutput;
  if (Status st =
          doActionWithBucket("GetBucketAcl", HTTP_GET, bucketName, input, &strixOutput, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // Carries over the BaseModel part alone; the owner and grants are copied separately below.
  static_cast<BaseModel&>(output) = static_cast<const BaseModel&>(strixOutput);
  output.Owner = strixOutput.Owner;
  output.Grants.reserve(strixOutput.Grants.size());
  for (const grantStrix& g : strixOutput.Grants) {
    Grant grant;
    grant.Grantee.Type = g.Grantee.Type;
    grant.Grantee.ID = g.Grantee.ID;
    grant.Grantee.DisplayName = g.Grantee.DisplayName;
    // Reverses the mapping in convertGrantToXML, so an AllUsers grant survives a write and a read.
    // With any other Canned value the URI stays empty.
    if (g.Grantee.Canned == "Everyone") grant.Grantee.URI = GroupAllUsers;
    grant.Permission = g.Permission;
    grant.Delivered = g.Delivered;
    output.Grants.push_back(std::move(grant));
  }
  return output;
}

}  // namespace taskweave::strix
