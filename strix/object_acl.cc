/*
 * Builds the requests and reads the answers for object ACLs, restores and multi-key deletes. A
 * StrixClient method refuses a null input, then hands it to the pipeline inside RunInto, which
 * supplies the output record; the input's trans turns it into query parameters, headers and a body
 * for the dialect in use. XML answers are decoded through decodeXmlBody. What needs the finished
 * record, namely the version id taken from a header and the percent-decoding of deleted keys,
 * happens after RunInto has returned successfully.
 */
#include "strix/object_acl.h"

#include <optional>

#include "strix/call.h"
#include "strix/client.h"
#include "strix/log.h"
#include "strix/text.h"
#include "strix/url.h"
#include "strix/util.h"

namespace taskweave::strix {
namespace {

struct glacierJobParameters {
  RestoreTierType Tier;
};
TW_XML_RECORD(glacierJobParameters, AnyRoot("GlacierJobParameters"),
              Field("Tier", &glacierJobParameters::Tier))

// The S3 schemes' restore request, written by the generic encoder.
struct restoreRequestS3 {
  std::int64_t Days = 0;
  // Left unset when the caller gives no Tier, which keeps "no tier" distinct from a tier element
  // with empty text.
  std::optional<glacierJobParameters> GlacierJobParameters;
};
TW_XML_RECORD(restoreRequestS3, AnyRoot("RestoreRequest"), Field("Days", &restoreRequestS3::Days),
              Field("GlacierJobParameters", &restoreRequestS3::GlacierJobParameters))

}  // namespace

Result<Serialized> SetObjectAclInput::trans(bool isStrix) {
  Serialized out;
  // The sub-resource is chosen by the parameter's name alone, so its value stays empty.
  out.params["acl"] = "";
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  // The canned ACL and the grant document exclude each other: with ACL set, Owner and Grants of
  // the input are ignored and no body is sent.
  if (!ACL.empty()) {
    HeaderSet(out.headers, isStrix ? "x-strix-acl" : "x-amz-acl", ACL);
  } else {
    out.data = BodyData::Text(
        ConvertAclToXml(static_cast<const AccessControlPolicy&>(*this), false, isStrix).data);
  }
  return out;
}

Result<Serialized> GetObjectAclInput::trans(bool) {
  Serialized out;
  out.params["acl"] = "";
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  return out;
}

// The cast selects the policy part of the record for decoding. VersionId is not in the document;
// GetObjectAcl fills it from the reply headers.
taskweave::Status GetObjectAclOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<AccessControlPolicy&>(*this));
}

// "Bulk" is expressed by leaving the job out. Days 3 with "Bulk" gives only <Days>3</Days> inside
// the root, while "Standard" adds <RestoreJob><Tier>Standard</Tier></RestoreJob> after it.
std::string ConverntStrixRestoreToXml(const RestoreObjectInput& input) {
  std::string out = "<RestoreRequest><Days>" + std::to_string(input.Days) + "</Days>";
  if (input.Tier != "Bulk") out += "<RestoreJob><Tier>" + input.Tier + "</Tier></RestoreJob>";
  out += "</RestoreRequest>";
  return out;
}

Result<Serialized> RestoreObjectInput::trans(bool isStrix) {
  Serialized out;
  out.params["restore"] = "";
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  if (isStrix) {
    out.data = BodyData::Text(ConverntStrixRestoreToXml(*this));
    return out;
  }
  restoreRequestS3 doc;
  doc.Days = Days;
  if (!Tier.empty()) doc.GlacierJobParameters = glacierJobParameters{Tier};
  // Unlike the string built for the own scheme, the generic encoder can fail, and its error ends
  // the call before a request exists.
  auto body = ConvertRequestToIoReaderV2(&doc);
  if (!body) return Fail(std::move(body).error());
  out.data = BodyData::Stream(std::shared_ptr<Reader>(std::move(body->body)));
  return out;
}

TextWithMd5 convertDeleteObjectsToXML(const DeleteObjectsInput& input) {
  std::string out = "<Delete>";
  if (input.Quiet) out += "<Quiet>true</Quiet>";
  if (!input.EncodingType.empty()) {
    out += "<EncodingType>" + XmlTranscoding(input.EncodingType) + "</EncodingType>";
  }
  for (const ObjectToDelete& o : input.Objects) {
    out += "<Object><Key>";
    out += XmlTranscoding(o.Key);
    out += "</Key>";
    if (!o.VersionId.empty()) out += "<VersionId>" + o.VersionId + "</VersionId>";
    out += "</Object>";
  }
  out += "</Delete>";
  TextWithMd5 r;
  // The digest must be taken before the next statement moves the text away, and over exactly the
  // bytes that are sent.
  r.md5 = Base64Md5(out);
  r.data = std::move(out);
  return r;
}

Result<Serialized> DeleteObjectsInput::trans(bool) {
  // Keys are encoded in the caller's Objects before the document is built, so both the XML and its
  // MD5 cover the encoded form.
  if (ToLower(EncodingType) == "url") {
    for (ObjectToDelete& o : Objects) o.Key = UrlEncode(o.Key, false);
  }
  Serialized out;
  out.params["delete"] = "";
  TextWithMd5 body = convertDeleteObjectsToXML(*this);
  HeaderSet(out.headers, "Content-MD5", std::move(body.md5));
  out.data = BodyData::Text(std::move(body.data));
  return out;
}

taskweave::Status DeleteObjectsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

// On an error the keys before the bad one are already decoded and the rest are not; DeleteObjects
// therefore returns the error instead of the half-decoded output.
taskweave::Status decodeDeleteObjectsOutput(DeleteObjectsOutput& output) {
  for (Deleted& d : output.Deleteds) {
    if (Status st = QueryUnescapeInPlace(d.Key); !st) return st;
  }
  for (DeleteError& e : output.Errors) {
    if (Status st = QueryUnescapeInPlace(e.Key); !st) return st;
  }
  return Ok();
}

Result<BaseModel> StrixClient::SetObjectAcl(SetObjectAclInput* input,
                                            const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetObjectAclInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return _doActionWithBucketAndKey("SetObjectAcl", HTTP_PUT, input->Bucket, input->Key, *input,
                                     &o, true, ext);
  });
}

Result<GetObjectAclOutput> StrixClient::GetObjectAcl(GetObjectAclInput* input,
                                                     const extensionOptions& ext) const {
  if (input == nullptr) return Fail("GetObjectAclInput is nil");
  auto out = RunInto<GetObjectAclOutput>([&](GetObjectAclOutput& o) {
    return _doActionWithBucketAndKey("GetObjectAcl", HTTP_GET, input->Bucket, input->Key, *input,
                                     &o, true, ext);
  });
  if (out) out->VersionId = HeaderFirst(out->ResponseHeaders, "version-id");
  return out;
}

Result<BaseModel> StrixClient::RestoreObject(RestoreObjectInput* input,
                                             const extensionOptions& ext) const {
  if (input == nullptr) return Fail("RestoreObjectInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return _doActionWithBucketAndKey("RestoreObject", HTTP_POST, input->Bucket, input->Key, *input,
                                     &o, true, ext);
  });
}

Result<DeleteObjectsOutput> StrixClient::DeleteObjects(DeleteObjectsInput* input,
                                                       const extensionOptions& ext) const {
  if (input == nullptr) return Fail("DeleteObjectsInput is nil");
  auto out = RunInto<DeleteObjectsOutput>([&](DeleteObjectsOutput& o) {
    return doActionWithBucket("DeleteObjects", HTTP_POST, input->Bucket, *input, &o, ext);
  });
  // Keys are decoded only if the answer itself declares "url"; otherwise a literal "%2F" in a key
  // would be turned into a slash.
  if (out && out->EncodingType == "url") {
    if (Status st = decodeDeleteObjectsOutput(*out); !st) {
      doLog(Level::kError, "Failed to get DeleteObjectsOutput with error: %v.", st.error());
      return Fail(std::move(st).error());
    }
  }
  return out;
}

}  // namespace taskweave::strix
