/*
 * Handles bucket settings whose bodies are marshalled from records or passed as text: versioning,
 * tagging, request payment and CORS in XML, fetch jobs and the fetch policy in JSON, and the
 * bucket policy as the caller wrote it. The XML requests share XmlDocument, which sets the
 * sub-resource parameter, marshals the configuration base and adds a digest on demand. Fetch
 * requests are sent to fixed keys under the bucket instead, with a marker header named by dialect.
 * Operations taking an input check it before running; the V2 calls are the ones whose output reads
 * a JSON body, while XML answers come through RunOnSubResource.
 */
#include "strix/bucket_settings.h"

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "strix/call.h"
#include "strix/client.h"
#include "strix/tables.h"
#include "strix/text.h"

namespace taskweave::strix {

// bucket and url are written even when empty; fields marked kOmitEmpty are left out, so the
// service sees only the options that were set.
TW_JSON_RECORD(SetBucketFetchJobInput, Field("bucket", &SetBucketFetchJobInput::Bucket),
               Field("url", &SetBucketFetchJobInput::URL),
               Field("host", &SetBucketFetchJobInput::Host, kOmitEmpty),
               Field("key", &SetBucketFetchJobInput::Key, kOmitEmpty),
               Field("md5", &SetBucketFetchJobInput::Md5, kOmitEmpty),
               Field("callbackurl", &SetBucketFetchJobInput::CallBackURL, kOmitEmpty),
               Field("callbackbody", &SetBucketFetchJobInput::CallBackBody, kOmitEmpty),
               Field("callbackbodytype", &SetBucketFetchJobInput::CallBackBodyType, kOmitEmpty),
               Field("callbackhost", &SetBucketFetchJobInput::CallBackHost, kOmitEmpty),
               Field("file_type", &SetBucketFetchJobInput::FileType, kOmitEmpty),
               Field("ignore_same_key", &SetBucketFetchJobInput::IgnoreSameKey, kOmitEmpty),
               Field("objectheaders", &SetBucketFetchJobInput::ObjectHeaders, kOmitEmpty),
               Field("etag", &SetBucketFetchJobInput::Etag, kOmitEmpty),
               Field("trustname", &SetBucketFetchJobInput::TrustName, kOmitEmpty))

TW_JSON_RECORD(SetBucketFetchJobOutput, Field("request_id", &BaseModel::RequestId),
               Field("id", &SetBucketFetchJobResponse::ID),
               Field("Wait", &SetBucketFetchJobResponse::Wait))

TW_JSON_RECORD(JobResponse, Field("bucket", &JobResponse::Bucket), Field("url", &JobResponse::URL),
               Field("host", &JobResponse::Host), Field("key", &JobResponse::Key),
               Field("md5", &JobResponse::Md5), Field("callbackurl", &JobResponse::CallBackURL),
               Field("callbackbody", &JobResponse::CallBackBody),
               Field("callbackbodytype", &JobResponse::CallBackBodyType),
               Field("callbackhost", &JobResponse::CallBackHost),
               Field("file_type", &JobResponse::FileType),
               Field("ignore_same_key", &JobResponse::IgnoreSameKey))

TW_JSON_RECORD(GetBucketFetchJobOutput, Field("request_id", &BaseModel::RequestId),
               Field("err", &GetBucketFetchJobResponse::Err),
               Field("code", &GetBucketFetchJobResponse::Code),
               Field("status", &GetBucketFetchJobResponse::Status),
               Field("job", &GetBucketFetchJobResponse::Job))

TW_JSON_RECORD(FetchResponse, Field("status", &FetchResponse::Status),
               Field("agency", &FetchResponse::Agency))

TW_JSON_RECORD(GetBucketFetchPolicyOutput, Field("request_id", &BaseModel::RequestId),
               Field("fetch", &GetBucketFetchPolicyOutput::FetchResponse))

namespace {

// Used as an object key. A POST here creates a job, and GetBucketFetchJob appends a slash and the
// job id to ask about one.
constexpr std::string_view kFetchJobsKey = "v1/async-fetch/jobs";
// Shared by the set, get and delete of the fetch policy; the HTTP method tells them apart.
constexpr std::string_view kFetchPolicyKey = "v1/extension_policy";

// Wire form of the policy, separate from SetBucketFetchPolicyInput so that only these three values
// reach the JSON.
struct fetchPolicy {
  std::string Bucket;
  FetchPolicyStatusType Status;
  std::string Agency;
};
// Bucket has a capital B here, while the fetch job writes it in lower case. With no kOmitEmpty,
// all three names appear even for empty values.
TW_JSON_RECORD(fetchPolicy, Field("Bucket", &fetchPolicy::Bucket),
               Field("status", &fetchPolicy::Status), Field("agency", &fetchPolicy::Agency))
struct fetchPolicyBody {
  // Puts the policy under an outer fetch member, the same place GetBucketFetchPolicyOutput reads
  // it from.
  fetchPolicy Fetch;
};
TW_JSON_RECORD(fetchPolicyBody, Field("fetch", &fetchPolicyBody::Fetch))

std::string JsonContentType() { return std::string(contentTypeByExtension().at("json")); }

// The name follows the dialect and the value does not. Every fetch job and fetch policy request
// here sets it, including those without a body.
void SetOefMarker(HeaderMap& h, bool isStrix) {
  HeaderSet(h, isStrix ? "x-strix-oef-marker" : "x-amz-oef-marker", "yes");
}

// The marshalled record as the body, and its digest when asked.
template <class T>
Result<Serialized> XmlDocument(std::string_view subResource, const T& doc, bool withMd5) {
  // Callers cast the input to its configuration base, and T is taken from that cast, so members of
  // the input outside that base stay out of the document.
  Serialized out;
  out.params[std::string(subResource)] = "";
  // The digest comes back together with the body it belongs to. A marshalling error ends here,
  // before any header or body is set.
  auto body = ConvertRequestToIoReaderV2(&doc);
  if (!body) return Fail(std::move(body).error());
  if (withMd5) HeaderSet(out.headers, "Content-MD5", std::move(body->md5));
  out.data = BodyData::Bytes(body->body->Data());
  return out;
}

}  // namespace

// No digest is asked for, and the dialect flag is unused: the document is the same for every
// scheme.
Result<Serialized> SetBucketVersioningInput::trans(bool) {
  return XmlDocument("versioning", static_cast<const BucketVersioningConfiguration&>(*this), false);
}
taskweave::Status GetBucketVersioningOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketVersioningConfiguration&>(*this));
}

// Tagging and CORS ask for Content-MD5; versioning and request payment do not.
Result<Serialized> SetBucketTaggingInput::trans(bool) {
  return XmlDocument("tagging", static_cast<const BucketTagging&>(*this), true);
}
taskweave::Status GetBucketTaggingOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketTagging&>(*this));
}

Result<Serialized> SetBucketRequestPaymentInput::trans(bool) {
  return XmlDocument("requestPayment", static_cast<const BucketPayer&>(*this), false);
}
taskweave::Status GetBucketRequestPaymentOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketPayer&>(*this));
}

// Turns the caller's header names into the form the job body carries. Color becomes
// x-strix-meta-color, x-strix-Acl becomes x-strix-acl, and running the result through again
// changes nothing.
std::map<std::string, std::string> normalizeFetchJobHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    // Checked first, so an empty value cannot overwrite a set one that ends up under the same
    // name.
    if (value.empty()) continue;
    // Names that differ only in case fall together: the map yields Color before color, so the
    // value of color stays.
    std::string lower = ToLower(name);
    if (HasPrefix(name, "x-strix-")) {
      out[std::move(lower)] = value;
    } else {
      out["x-strix-meta-" + lower] = value;
    }
  }
  return out;
}

Result<Serialized> SetBucketFetchJobInput::trans(bool isStrix) {
  Serialized out;
  HeaderSet(out.headers, "content-type", JsonContentType());
  SetOefMarker(out.headers, isStrix);
  // A copy takes the normalised headers, so the caller's input keeps the names it was given and
  // can be sent again.
  SetBucketFetchJobInput job = *this;
  job.ObjectHeaders = normalizeFetchJobHeaders(ObjectHeaders);
  auto body = common::jsoncodec::TryMarshal(job);
  if (!body) return Fail(std::move(body).error());
  out.data = BodyData::Text(std::move(*body));
  return out;
}

// Fills the request id as well as the job fields, because the JSON record spans both bases.
taskweave::Status SetBucketFetchJobOutput::decodeJsonBody(std::string_view body) {
  return common::jsoncodec::UnmarshalInto(body, *this);
}

// Header only: the job id travels in the key, which GetBucketFetchJob builds.
Result<Serialized> GetBucketFetchJobInput::trans(bool isStrix) {
  Serialized out;
  SetOefMarker(out.headers, isStrix);
  return out;
}

taskweave::Status GetBucketFetchJobOutput::decodeJsonBody(std::string_view body) {
  return common::jsoncodec::UnmarshalInto(body, *this);
}

// The text is sent exactly as held in Policy, without parsing, so its syntax is not checked on
// this side.
Result<Serialized> SetBucketPolicyInput::trans(bool) {
  Serialized out;
  out.params["policy"] = "";
  out.data = BodyData::Text(Policy);
  return out;
}

void parseBucketPolicyOutput(GetBucketPolicyOutput& output, std::string_view body) {
  output.Policy.assign(body);
}

// The answer is the policy document itself, so it is stored whole instead of decoded. Nothing is
// parsed, and Ok is the only result.
taskweave::Status GetBucketPolicyOutput::decodeJsonBody(std::string_view body) {
  parseBucketPolicyOutput(*this, body);
  return Ok();
}

Result<Serialized> SetBucketCorsInput::trans(bool) {
  return XmlDocument("cors", static_cast<const BucketCors&>(*this), true);
}
taskweave::Status GetBucketCorsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketCors&>(*this));
}

// Copies the three views into a record and marshals that. Blank values are not refused here;
// SetBucketFetchPolicy does that before the request runs.
Result<std::string> convertFetchPolicyToJSON(std::string_view bucket, std::string_view status,
                                             std::string_view agency) {
  fetchPolicyBody doc{fetchPolicy{std::string(bucket), std::string(status), std::string(agency)}};
  return common::jsoncodec::TryMarshal(doc);
}

// The bucket appears twice in such a request, in the body here and as the target
// SetBucketFetchPolicy passes.
Result<Serialized> SetBucketFetchPolicyInput::trans(bool isStrix) {
  Serialized out;
  HeaderSet(out.headers, "content-type", JsonContentType());
  SetOefMarker(out.headers, isStrix);
  auto body = convertFetchPolicyToJSON(Bucket, Status, Agency);
  if (!body) return Fail(std::move(body).error());
  out.data = BodyData::Text(std::move(*body));
  return out;
}

Result<Serialized> GetBucketFetchPolicyInput::trans(bool isStrix) {
  Serialized out;
  SetOefMarker(out.headers, isStrix);
  return out;
}

Result<Serialized> DeleteBucketFetchPolicyInput::trans(bool isStrix) {
  Serialized out;
  SetOefMarker(out.headers, isStrix);
  return out;
}

taskweave::Status GetBucketFetchPolicyOutput::decodeJsonBody(std::string_view body) {
  return common::jsoncodec::UnmarshalInto(body, *this);
}

// --- operations ---

Result<BaseModel> StrixClient::SetBucketVersioning(SetBucketVersioningInput* input,
                                                   const extensionOptions& ext) const {
  // Ends the call before the lambda dereferences input; no request is made.
  if (input == nullptr) return Fail("SetBucketVersioningInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketVersioning", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketVersioningOutput> StrixClient::GetBucketVersioning(
    std::string_view bucketName, const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketVersioningOutput>(*this, "GetBucketVersioning", HTTP_GET,
                                                     bucketName, "versioning", ext);
}

Result<BaseModel> StrixClient::SetBucketTagging(SetBucketTaggingInput* input,
                                                const extensionOptions& ext) const {
  // In the S3 API the new tag set replaces the old one, so the input has to hold every tag to
  // keep.
  if (input == nullptr) return Fail("SetBucketTaggingInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketTagging", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketTaggingOutput> StrixClient::GetBucketTagging(std::string_view bucketName,
                                                             const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketTaggingOutput>(*this, "GetBucketTagging", HTTP_GET, bucketName,
                                                  "tagging", ext);
}

Result<BaseModel> StrixClient::DeleteBucketTagging(std::string_view bucketName,
                                                   const extensionOptions& ext) const {
  return RunOnSubResource<BaseModel>(*this, "DeleteBucketTagging", HTTP_DELETE, bucketName,
                                     "tagging", ext);
}

Result<BaseModel> StrixClient::SetBucketRequestPayment(SetBucketRequestPaymentInput* input,
                                                       const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketRequestPaymentInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketRequestPayment", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketRequestPaymentOutput> StrixClient::GetBucketRequestPayment(
    std::string_view bucketName, const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketRequestPaymentOutput>(*this, "GetBucketRequestPayment", HTTP_GET,
                                                         bucketName, "requestPayment", ext);
}

Result<SetBucketFetchJobOutput> StrixClient::SetBucketFetchJob(SetBucketFetchJobInput* input,
                                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketFetchJobInput is nil");
  // Stops a missing or blank URL before anything is sent. Only the test trims; the URL itself goes
  // out as given.
  if (TrimSpace(input->URL).empty()) return Fail("URL is empty");
  return RunInto<SetBucketFetchJobOutput>([&](SetBucketFetchJobOutput& o) {
    return doActionWithBucketAndKeyV2("SetBucketFetchJob", HTTP_POST, input->Bucket, kFetchJobsKey,
                                      *input, &o, ext);
  });
}

Result<GetBucketFetchJobOutput> StrixClient::GetBucketFetchJob(GetBucketFetchJobInput* input,
                                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("GetBucketFetchJobInput is nil");
  // A blank id would leave the key as the jobs collection with a trailing slash, so it is refused
  // here.
  if (TrimSpace(input->JobID).empty()) return Fail("JobID is empty");
  // An id of 42 gives v1/async-fetch/jobs/42. The id is joined as it is, spaces around it
  // included.
  const std::string key = std::string(kFetchJobsKey) + "/" + input->JobID;
  return RunInto<GetBucketFetchJobOutput>([&](GetBucketFetchJobOutput& o) {
    return doActionWithBucketAndKeyV2("GetBucketFetchJob", HTTP_GET, input->Bucket, key, *input, &o,
                                      ext);
  });
}

Result<BaseModel> StrixClient::SetBucketPolicy(SetBucketPolicyInput* input,
                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketPolicy is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketPolicy", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketPolicyOutput> StrixClient::GetBucketPolicy(std::string_view bucketName,
                                                           const extensionOptions& ext) const {
  // Built by hand because the answer is JSON and goes through doActionWithBucketV2; the other gets
  // on a sub-resource here are XML and use RunOnSubResource.
  DefaultSerializable input;
  input.params["policy"] = "";
  return RunInto<GetBucketPolicyOutput>([&](GetBucketPolicyOutput& o) {
    return doActionWithBucketV2("GetBucketPolicy", HTTP_GET, bucketName, input, &o, ext);
  });
}

Result<BaseModel> StrixClient::DeleteBucketPolicy(std::string_view bucketName,
                                                  const extensionOptions& ext) const {
  return RunOnSubResource<BaseModel>(*this, "DeleteBucketPolicy", HTTP_DELETE, bucketName, "policy",
                                     ext);
}

Result<BaseModel> StrixClient::SetBucketCors(SetBucketCorsInput* input,
                                             const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketCorsInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketCors", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketCorsOutput> StrixClient::GetBucketCors(std::string_view bucketName,
                                                       const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketCorsOutput>(*this, "GetBucketCors", HTTP_GET, bucketName, "cors",
                                               ext);
}

Result<BaseModel> StrixClient::DeleteBucketCors(std::string_view bucketName,
                                                const extensionOptions& ext) const {
  return RunOnSubResource<BaseModel>(*this, "DeleteBucketCors", HTTP_DELETE, bucketName, "cors",
                                     ext);
}

Result<BaseModel> StrixClient::SetBucketFetchPolicy(SetBucketFetchPolicyInput* input,
                                                    const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketFetchPolicyInput is nil");
  // Status is tested before Agency, so with both blank the caller hears about the status. Their
  // values are not compared with a known list.
  if (TrimSpace(input->Status).empty()) return Fail("Fetch policy status is empty");
  if (TrimSpace(input->Agency).empty()) return Fail("Fetch policy agency is empty");
  return RunInto<BaseModel>([&](BaseModel& o) {
    // Set and delete expect no JSON back and fill a plain BaseModel, so they use this call and not
    // the V2 one the get needs.
    return _doActionWithBucketAndKey("SetBucketFetchPolicy", HTTP_PUT, input->Bucket,
                                     kFetchPolicyKey, *input, &o, true, ext);
  });
}

Result<GetBucketFetchPolicyOutput> StrixClient::GetBucketFetchPolicy(
    GetBucketFetchPolicyInput* input, const extensionOptions& ext) const {
  // The bucket comes in a record here, not as a name, because the request needs trans to add the
  // marker header.
  if (input == nullptr) return Fail("GetBucketFetchPolicyInput is nil");
  return RunInto<GetBucketFetchPolicyOutput>([&](GetBucketFetchPolicyOutput& o) {
    return doActionWithBucketAndKeyV2("GetBucketFetchPolicy", HTTP_GET, input->Bucket,
                                      kFetchPolicyKey, *input, &o, ext);
  });
}

Result<BaseModel> StrixClient::DeleteBucketFetchPolicy(DeleteBucketFetchPolicyInput* input,
                                                       const extensionOptions& ext) const {
  if (input == nullptr) return Fail("DeleteBucketFetchPolicyInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    // Carries no body; the input supplies the bucket and, through trans, the marker header.
    return _doActionWithBucketAndKey("DeleteBucketFetchPolicy", HTTP_DELETE, input->Bucket,
                                     kFetchPolicyKey, *input, &o, true, ext);
  });
}

}  // namespace taskweave::strix
