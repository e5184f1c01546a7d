/*
 * Implements the bucket operations of StrixClient in two dialects, S3 and the service's own. An
 * input's trans turns its fields into headers, query parameters and, where needed, a small XML
 * body; a client method hands that input and an output record to doActionWithBucket (ListBuckets
 * uses doAction) and returns either the filled output or the error. Values that arrive in headers,
 * such as the region of a listing or all bucket metadata, are copied only after the request has
 * succeeded. Listings then undo URL encoding as a last step, if the answer declares it. The time
 * codec at the top serves the timestamps in the XML records.
 */
#include "strix/bucket.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "strix/client.h"
#include "strix/log.h"
#include "strix/object.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix::xml {

// The text form comes entirely from FormatIso8601, so a change there changes each document that
// carries a time.
void Codec<TimePoint>::Write(std::string& out, const TimePoint& v) { out += FormatIso8601(v); }

// Works in three steps: the fixed 19-character date and time, an optional fraction, then a
// mandatory zone. v is assigned only at the very end, so a failed parse leaves the caller's value
// untouched.
Status Codec<TimePoint>::Read(std::string_view text, TimePoint& v) {
  // yyyy-mm-ddThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
  const std::string s(text);
  // used receives the number of characters consumed through %n, which sscanf does not count in its
  // result; hence six conversions are expected, not seven.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // Requiring exactly 19 consumed characters enforces the padded width: "2024-01-02T03:04:05"
  // passes, while "2024-1-02T03:04:05" converts all six numbers but consumes 18 and is rejected.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return Fail("parsing time \"" + s + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  // The fraction is gathered as an integer and scaled to nanoseconds. For ".25", nanos becomes 25
  // with digits at 2, and seven multiplications by ten give 250000000.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped but still consumed, so they are cut off, not rounded,
      // and the zone check below starts at the right character.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Runs on the digit count and not on the value, so leading zeros keep their weight: ".05"
    // gives 5 with two digits and ends as 50000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // Z must be the last character; trailing text after it falls through to the error.
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    // Z means UTC, so nothing has to be subtracted below.
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // The length test in the condition comes first and guarantees that the indexes up to pos + 5
    // exist.
    const int oh = (s[pos + 1] - '0') * 10 + (s[pos + 2] - '0');
    const int om = (s[pos + 4] - '0') * 10 + (s[pos + 5] - '0');
    // Offset in seconds, positive east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800, and
    // "-08:00" gives -28800.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
  } else {
    // A text without a zone also ends here, because local time is not assumed.
    return Fail("parsing time \"" + s + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the time zone of the process, which mktime would not.
  // Subtracting the offset then gives the real instant: 05:30:00+05:30 becomes 00:00:00 UTC.
  const std::time_t secs = ::timegm(&tm) - offset;
  // The cast drops whatever part of the nanoseconds is finer than the resolution of TimePoint.
  v = TimePoint(std::chrono::seconds(secs)) +
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
  return Ok();
}

}  // namespace taskweave::strix::xml

namespace taskweave::strix {
namespace {

// Shared by the metadata request and both listings. Values are trimmed first, so one made only of
// blanks sends no header at all. The views point into the caller's strings, hence the copies made
// for the header map.
void SetCorsRequest(HeaderMap& h, std::string_view origin, std::string_view requestHeader) {
  const std::string_view o = TrimSpace(origin);
  const std::string_view r = TrimSpace(requestHeader);
  if (!o.empty()) HeaderSet(h, "Origin", std::string(o));
  if (!r.empty()) HeaderSet(h, "Access-Control-Request-Headers", std::string(r));
}

// The S3-scheme and own-scheme forms of the one-value answers.
struct locationS3 : BaseModel {
  std::string Location;
  // Defined below the record macro, because Unmarshal needs the XML description of the type.
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(locationS3, Root("CreateBucketConfiguration"),
              Field("LocationConstraint", &locationS3::Location))
taskweave::Status locationS3::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
struct locationStrix : BaseModel {
  std::string Location;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
// The value is the text of the root element itself, so it is bound with CharData and not as a
// child field.
TW_XML_RECORD(locationStrix, Root("Location"), CharData(&locationStrix::Location))
taskweave::Status locationStrix::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
struct storagePolicyS3 : BaseModel {
  std::string StorageClass;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
// Here the class sits one level down, in DefaultStorageClass, unlike the own-scheme form that
// follows.
TW_XML_RECORD(storagePolicyS3, Root("StoragePolicy"),
              Field("DefaultStorageClass", &storagePolicyS3::StorageClass))
taskweave::Status storagePolicyS3::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
struct storagePolicyStrix : BaseModel {
  std::string StorageClass;
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(storagePolicyStrix, Root("StorageClass"), CharData(&storagePolicyStrix::StorageClass))
taskweave::Status storagePolicyStrix::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

}  // namespace

// Does not know which dialect answered, so it tries the S3 form first and the own form second. If
// both fail, the error of the second attempt is returned. GetBucketLocation does know the dialect
// and decodes into the matching raw record instead.
taskweave::Status GetBucketLocationOutput::decodeXmlBody(std::string_view body) {
  locationS3 s3;
  if (xml::Unmarshal(body, s3)) {
    Location = std::move(s3.Location);
    return Ok();
  }
  locationStrix own;
  taskweave::Status st = xml::Unmarshal(body, own);
  // Done before the status is looked at, so after a failure Location holds whatever the second
  // attempt left there.
  Location = std::move(own.Location);
  return st;
}
// Uses the same two attempts as the location output; GetBucketStoragePolicy bypasses it by
// choosing the raw record itself.
taskweave::Status GetBucketStoragePolicyOutput::decodeXmlBody(std::string_view body) {
  storagePolicyS3 s3;
  if (xml::Unmarshal(body, s3)) {
    StorageClass = std::move(s3.StorageClass);
    return Ok();
  }
  storagePolicyStrix own;
  taskweave::Status st = xml::Unmarshal(body, own);
  StorageClass = std::move(own.StorageClass);
  return st;
}
taskweave::Status ListBucketsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status GetBucketQuotaOutput::decodeXmlBody(std::string_view body) {
  // The XML record is declared for BucketQuota, not for this output type, so the cast selects the
  // description to use.
  return xml::Unmarshal(body, static_cast<BucketQuota&>(*this));
}
taskweave::Status GetBucketStorageInfoOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status ListObjectsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

// Only the S3 dialect has to ask for locations; in the own scheme QueryLocation changes nothing in
// the request.
Result<Serialized> ListBucketsInput::trans(bool isStrix) {
  Serialized out;
  if (QueryLocation && !isStrix) HeaderSet(out.headers, "x-amz-location", "true");
  return out;
}

// Empty fields send no header, which leaves the choice to the server. Where the two dialects
// differ only in the prefix, the name is built from it; the others are spelled out.
Result<Serialized> CreateBucketInput::trans(bool isStrix) {
  Serialized out;
  HeaderMap& h = out.headers;
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  if (!ACL.empty()) HeaderSet(h, prefix + "acl", ACL);
  if (!StorageClass.empty()) {
    // The header names differ in more than the prefix, and only the S3 branch passes the class
    // through storageClassForRequest; the own scheme sends it as given.
    if (isStrix) {
      HeaderSet(h, "x-strix-storage-class", StorageClass);
    } else {
      HeaderSet(h, "x-default-storage-class", storageClassForRequest(StorageClass, false));
    }
  }
  if (!Epid.empty()) HeaderSet(h, prefix + "epid", Epid);
  if (!AvailableZone.empty()) HeaderSet(h, prefix + "az-redundancy", AvailableZone);
  if (!GrantReadId.empty()) HeaderSet(h, prefix + "grant-read", GrantReadId);
  if (!GrantWriteId.empty()) HeaderSet(h, prefix + "grant-write", GrantWriteId);
  if (!GrantReadAcpId.empty()) HeaderSet(h, prefix + "grant-read-acp", GrantReadAcpId);
  if (!GrantWriteAcpId.empty()) HeaderSet(h, prefix + "grant-write-acp", GrantWriteAcpId);
  if (!GrantFullControlId.empty()) HeaderSet(h, prefix + "grant-full-control", GrantFullControlId);
  // This header and the next two keep the x-strix- prefix in both dialects.
  if (!GrantReadDeliveredId.empty())
    HeaderSet(h, "x-strix-grant-read-delivered", GrantReadDeliveredId);
  if (!GrantFullControlDeliveredId.empty()) {
    HeaderSet(h, "x-strix-grant-full-control-delivered", GrantFullControlDeliveredId);
  }
  if (IsFSFileInterface) HeaderSet(h, "x-strix-fs-file-interface", "Enabled");
  // A location made only of blanks counts as none, and the request is then sent without a body.
  const std::string_view location = TrimSpace(Location);
  if (!location.empty()) {
    std::string body = "<CreateBucketConfiguration>";
    // The dialects share the outer element and differ in the inner one. For location "r1", the own
    // scheme sends <Location>r1</Location> and S3 sends
    // <LocationConstraint>r1</LocationConstraint>, both inside CreateBucketConfiguration.
    body += isStrix ? "<Location>" : "<LocationConstraint>";
    body += location;
    body += isStrix ? "</Location>" : "</LocationConstraint>";
    body += "</CreateBucketConfiguration>";
    out.data = BodyData::Text(std::move(body));
  }
  return out;
}

// The dialects differ in query parameter, document shape and class names, so each branch builds
// its request completely. GetBucketStoragePolicy uses the same two parameter names and must stay
// in step.
Result<Serialized> SetBucketStoragePolicyInput::trans(bool isStrix) {
  Serialized out;
  if (isStrix) {
    // A class other than warm or cold, including an empty one, is sent as standard and not
    // reported as an error.
    const std::string cls = StorageClass == StorageClassWarm || StorageClass == StorageClassCold
                                ? StorageClass
                                : std::string(StorageClassStandard);
    // A parameter with an empty value: its name alone selects the sub-resource.
    out.params["storageClass"] = "";
    out.data = BodyData::Text("<StorageClass>" + cls + "</StorageClass>");
  } else {
    // STANDARD is the fallback; the two tests below replace it only for the warm and cold
    // constants.
    std::string cls = "STANDARD";
    if (StorageClass == StorageClassWarm) cls = "STANDARD_IA";
    if (StorageClass == StorageClassCold) cls = "GLACIER";
    out.params["storagePolicy"] = "";
    out.data = BodyData::Text("<StoragePolicy><DefaultStorageClass>" + cls +
                              "</DefaultStorageClass></StoragePolicy>");
  }
  return out;
}

// Both dialects send the same request, so the flag is ignored.
Result<Serialized> SetBucketQuotaInput::trans(bool) {
  Serialized out;
  out.params["quota"] = "";
  // The cast picks the BucketQuota record, so the document holds only the quota and not the bucket
  // name.
  auto body = ConvertRequestToIoReader(static_cast<const BucketQuota*>(this));
  // A failed conversion ends the operation here, before a request is sent.
  if (!body) return Fail(std::move(body).error());
  out.data = BodyData::Text((*body)->Data());
  return out;
}

Result<Serialized> GetBucketMetadataInput::trans(bool) {
  Serialized out;
  SetCorsRequest(out.headers, Origin, RequestHeader);
  return out;
}

namespace {
// Holds what object and version listings have in common. It takes the plain base record, so each
// trans can pass itself and then add its own markers to the result.
Serialized ListObjsParts(const ListObjsInput& in) {
  Serialized out;
  ParamMap& p = out.params;
  if (!in.Prefix.empty()) p["prefix"] = in.Prefix;
  if (!in.Delimiter.empty()) p["delimiter"] = in.Delimiter;
  // Zero or a negative value means the caller set no limit; the parameter is left out and the
  // server decides on the page size.
  if (in.MaxKeys > 0) p["max-keys"] = std::to_string(in.MaxKeys);
  if (!in.EncodingType.empty()) p["encoding-type"] = in.EncodingType;
  SetCorsRequest(out.headers, in.Origin, in.RequestHeader);
  return out;
}
}  // namespace

Result<Serialized> ListObjectsInput::trans(bool) {
  Serialized out = ListObjsParts(*this);
  if (!Marker.empty()) out.params["marker"] = Marker;
  return out;
}

Result<Serialized> ListVersionsInput::trans(bool) {
  Serialized out = ListObjsParts(*this);
  // Set even when there are no markers, because this parameter is what tells a version listing
  // from an object listing of the same bucket.
  out.params["versions"] = "";
  if (!KeyMarker.empty()) out.params["key-marker"] = KeyMarker;
  if (!VersionIdMarker.empty()) out.params["version-id-marker"] = VersionIdMarker;
  return out;
}

taskweave::Status ListVersionsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

// Decodes keys, prefixes and key markers in place. Version ids and ETags are left as received. It
// must run once per answer: a key sent as "a%252Fb" becomes "a%2Fb", and a second pass would turn
// that into "a/b". The first failure stops the work and leaves the output partly decoded.
taskweave::Status decodeListVersionsOutput(ListVersionsOutput& output) {
  for (std::string* f :
       {&output.Delimiter, &output.KeyMarker, &output.NextKeyMarker, &output.Prefix}) {
    if (Status st = QueryUnescapeInPlace(*f); !st) return st;
  }
  // Versions and delete markers are kept in separate vectors, so each needs its own loop although
  // Version derives from DeleteMarker.
  for (Version& v : output.Versions) {
    if (Status st = QueryUnescapeInPlace(v.Key); !st) return st;
  }
  for (DeleteMarker& d : output.DeleteMarkers) {
    if (Status st = QueryUnescapeInPlace(d.Key); !st) return st;
  }
  for (std::string& p : output.CommonPrefixes) {
    if (Status st = QueryUnescapeInPlace(p); !st) return st;
  }
  return Ok();
}

// Fetches a single page. To go on, the caller sends another request with the next markers of this
// answer.
Result<ListVersionsOutput> StrixClient::ListVersions(ListVersionsInput* input,
                                                     const extensionOptions& ext) const {
  if (input == nullptr) return Fail("ListVersionsInput is nil");
  ListVersionsOutput output;
  if (Status st = doActionWithBucket("ListVersions", HTTP_GET, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // The region comes only in a header and is not part of the XML record, so without the header
  // Location stays empty.
  if (auto region = HeaderGet(output.ResponseHeaders, "bucket-region")) {
    output.Location.assign(*region);
  }
  // The encoding named in the answer decides, not the one requested; decoding plain keys would
  // damage those that contain a percent sign.
  if (output.EncodingType == "url") {
    if (Status st = decodeListVersionsOutput(output); !st) {
      doLog(Level::kError, "Failed to get ListVersionsOutput with error: %v.", st.error());
      // The partly decoded output is dropped, so callers never see a mix of encoded and decoded
      // keys.
      return Fail(std::move(st).error());
    }
  }
  return output;
}

// Follows the same rules as decodeListVersionsOutput, including one pass per answer and a stop at
// the first failure.
taskweave::Status decodeListObjectsOutput(ListObjectsOutput& output) {
  for (std::string* f : {&output.Delimiter, &output.Marker, &output.NextMarker, &output.Prefix}) {
    if (Status st = QueryUnescapeInPlace(*f); !st) return st;
  }
  for (std::string& p : output.CommonPrefixes) {
    if (Status st = QueryUnescapeInPlace(p); !st) return st;
  }
  for (Content& c : output.Contents) {
    if (Status st = QueryUnescapeInPlace(c.Key); !st) return st;
  }
  return Ok();
}

// Needs ResponseHeaders to be filled, so it runs after the request. h refers to the output's own
// header map, which the assignments below leave alone.
void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output) {
  const HeaderMap& h = output.ResponseHeaders;
  CorsHeaders cors = parseCorsHeader(h);
  output.AllowOrigin = std::move(cors.AllowOrigin);
  output.AllowHeader = std::move(cors.AllowHeader);
  output.AllowMethod = std::move(cors.AllowMethod);
  output.ExposeHeader = std::move(cors.ExposeHeader);
  output.MaxAgeSeconds = cors.MaxAgeSeconds;
  // The default-class header wins over the general one. With neither present, StorageClass keeps
  // its previous value.
  if (auto v = HeaderGet(h, "x-default-storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*v);
  } else if (auto sc = HeaderGet(h, "storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*sc);
  }
  output.Version = HeaderFirst(h, "version");
  // The region header is preferred, and the location header is read only when the first is absent.
  if (auto region = HeaderGet(h, "bucket-region")) {
    output.Location.assign(*region);
  } else if (auto location = HeaderGet(h, "bucket-location")) {
    output.Location.assign(*location);
  }
  output.Epid = HeaderFirst(h, "epid");
  // Three outcomes: "Enabled" and "Disabled" are kept, another value becomes an empty string, and
  // a missing header counts as "Disabled".
  if (auto fs = HeaderGet(h, "fs-file-interface")) {
    output.FSStatus = (*fs == "Enabled" || *fs == "Disabled") ? std::string(*fs) : std::string();
  } else {
    output.FSStatus = "Disabled";
  }
}

// Works on the account and not on a bucket, hence doAction with an empty bucket and key. A null
// input is allowed here, unlike in the operations that need a bucket name from it.
Result<ListBucketsOutput> StrixClient::ListBuckets(ListBucketsInput* input,
                                                   const extensionOptions& ext) const {
  // Declared at function level so that the default input outlives the request that refers to it.
  ListBucketsInput none;
  if (input == nullptr) input = &none;
  ListBucketsOutput output;
  if (Status st = doAction("ListBuckets", HTTP_GET, "", "", *input, &output, true, true, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

Result<BaseModel> StrixClient::CreateBucket(CreateBucketInput* input,
                                            const extensionOptions& ext) const {
  // The check must precede the request, which dereferences input for the bucket name. The other
  // operations that take a bucket input do the same.
  if (input == nullptr) return Fail("CreateBucketInput is nil");
  BaseModel output;
  if (Status st = doActionWithBucket("CreateBucket", HTTP_PUT, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

// DefaultSerializable is passed without parameters, so the request addresses the bucket itself and
// not one of its sub-resources.
Result<BaseModel> StrixClient::DeleteBucket(std::string_view bucketName,
                                            const extensionOptions& ext) const {
  DefaultSerializable input;
  BaseModel output;
  if (Status st = doActionWithBucket("DeleteBucket", HTTP_DELETE, bucketName, input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

// A probe: the result carries only the common response fields, and a failed request is returned as
// an error, not as a false value.
Result<BaseModel> StrixClient::HeadBucket(std::string_view bucketName,
                                          const extensionOptions& ext) const {
  DefaultSerializable input;
  BaseModel output;
  if (Status st = doActionWithBucket("HeadBucket", HTTP_HEAD, bucketName, input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

Result<GetBucketMetadataOutput> StrixClient::GetBucketMetadata(GetBucketMetadataInput* input,
                                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("GetBucketMetadataInput is nil");
  GetBucketMetadataOutput output;
  if (Status st =
          doActionWithBucket("GetBucketMetadata", HTTP_HEAD, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // An answer to HEAD has no body, so the operation's own fields are all taken from the headers
  // here.
  ParseGetBucketMetadataOutput(output);
  return output;
}

// Runs in the same order as ListVersions: request, region from the header, then decoding if the
// answer is URL-encoded. It returns one page and does not follow NextMarker itself.
Result<ListObjectsOutput> StrixClient::ListObjects(ListObjectsInput* input,
                                                   const extensionOptions& ext) const {
  if (input == nullptr) return Fail("ListObjectsInput is nil");
  ListObjectsOutput output;
  if (Status st = doActionWithBucket("ListObjects", HTTP_GET, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  if (auto region = HeaderGet(output.ResponseHeaders, "bucket-region")) {
    output.Location.assign(*region);
  }
  if (output.EncodingType == "url") {
    if (Status st = decodeListObjectsOutput(output); !st) {
      doLog(Level::kError, "Failed to get ListObjectsOutput with error: %v.", st.error());
      return Fail(std::move(st).error());
    }
  }
  return output;
}

Result<BaseModel> StrixClient::SetBucketStoragePolicy(SetBucketStoragePolicyInput* input,
                                                      const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketStoragePolicyInput is nil");
  BaseModel output;
  if (Status st = doActionWithBucket("SetBucketStoragePolicy", HTTP_PUT, input->Bucket, *input,
                                     &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

// The dialect is known from the configuration, so the matching parameter and raw record are chosen
// up front. The class is returned as the server wrote it, without the conversion that bucket
// metadata gets.
Result<GetBucketStoragePolicyOutput> StrixClient::GetBucketStoragePolicy(
    std::string_view bucketName, const extensionOptions& ext) const {
  DefaultSerializable input;
  GetBucketStoragePolicyOutput output;
  if (conf->IsStrix()) {
    input.params["storageClass"] = "";
    storagePolicyStrix raw;
    if (Status st =
            doActionWithBucket("GetBucketStoragePolicy", HTTP_GET, bucketName, input, &raw, ext);
        !st) {
      return Fail(std::move(st).error());
    }
    // Carries the common response fields, such as the headers, over from the raw record; without
    // it the caller would get only the class.
    static_cast<BaseModel&>(output) = static_cast<const BaseModel&>(raw);
    output.StorageClass = std::move(raw.StorageClass);
  } else {
    input.params["storagePolicy"] = "";
    storagePolicyS3 raw;
    if (Status st =
            doActionWithBucket("GetBucketStoragePolicy", HTTP_GET, bucketName, input, &raw, ext);
        !st) {
      return Fail(std::move(st).error());
    }
    static_cast<BaseModel&>(output) = static_cast<const BaseModel&>(raw);
    output.StorageClass = std::move(raw.StorageClass);
  }
  return output;
}

Result<BaseModel> StrixClient::SetBucketQuota(SetBucketQuotaInput* input,
                                              const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketQuotaInput is nil");
  BaseModel output;
  if (Status st =
          doActionWithBucket("SetBucketQuota", HTTP_PUT, input->Bucket, *input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

Result<GetBucketQuotaOutput> StrixClient::GetBucketQuota(std::string_view bucketName,
                                                         const extensionOptions& ext) const {
  DefaultSerializable input;
  // The same parameter name as in SetBucketQuotaInput::trans; here the GET method makes it a read.
  input.params["quota"] = "";
  GetBucketQuotaOutput output;
  if (Status st = doActionWithBucket("GetBucketQuota", HTTP_GET, bucketName, input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

Result<GetBucketStorageInfoOutput> StrixClient::GetBucketStorageInfo(
    std::string_view bucketName, const extensionOptions& ext) const {
  DefaultSerializable input;
  input.params["storageinfo"] = "";
  GetBucketStorageInfoOutput output;
  if (Status st =
          doActionWithBucket("GetBucketStorageInfo", HTTP_GET, bucketName, input, &output, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  return output;
}

// Unlike the storage policy, both dialects use the same query parameter, and only the shape of the
// answer differs.
Result<GetBucketLocationOutput> StrixClient::GetBucketLocation(std::string_view bucketName,
                                                               const extensionOptions& ext) const {
  DefaultSerializable input;
  input.params["location"] = "";
  GetBucketLocationOutput output;
  if (conf->IsStrix()) {
    locationStrix raw;
    if (Status st = doActionWithBucket("GetBucketLocation", HTTP_GET, bucketName, input, &raw, ext);
        !st) {
      return Fail(std::move(st).error());
    }
    // As with the storage policy, the base part is copied first and the one decoded value is moved
    // after it.
    static_cast<BaseModel&>(output) = static_cast<const BaseModel&>(raw);
    output.Location = std::move(raw.Location);
  } else {
    locationS3 raw;
    if (Status st = doActionWithBucket("GetBucketLocation", HTTP_GET, bucketName, input, &raw, ext);
        !st) {
      return Fail(std::move(st).error());
    }
    static_cast<BaseModel&>(output) = static_cast<const BaseModel&>(raw);
    output.Location = std::move(raw.Location);
  }
  return output;
}

}  // namespace taskweave::strix
