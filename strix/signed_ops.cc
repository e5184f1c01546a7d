// Operations through a signed URL: one generic call over the pipeline's signed-URL exchange,
// driven by the rows of signed_ops.h, and the steps that follow a successful answer. The steps
// are those of the keyed operations.
#include "strix/signed_ops.h"

#include <charconv>

#include "strix/bucket.h"
#include "strix/bucket_config.h"
#include "strix/bucket_settings.h"
#include "strix/client.h"
#include "strix/copy.h"
#include "strix/log.h"
#include "strix/multipart.h"
#include "strix/object.h"
#include "strix/object_acl.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

// The fixed part of one operation. The after step runs on a successful answer only and must not be
// null; operations with nothing to do use noStep.
template <class Out>
struct SignedUrlRow {
  std::string_view action;
  std::string_view method;
  bool xmlResult;
  Status (*after)(Out&);
};

// Sends the request and reads the answer into a fresh output, then lets the row's step complete
// that output. A failure in either stage returns the error alone, so a caller never sees a
// half-filled output.
template <class Out>
Result<Out> RunSignedUrl(const StrixClient& client, const SignedUrlRow<Out>& row,
                         std::string_view signedUrl, HeaderMap& headers,
                         std::shared_ptr<Reader> data) {
  Out out;
  if (Status st = client.doHTTPWithSignedURL(row.action, row.method, signedUrl, headers,
                                             std::move(data), &out, row.xmlResult);
      !st) {
    return Fail(std::move(st).error());
  }
  if (Status st = row.after(out); !st) return Fail(std::move(st).error());
  return out;
}

// A decoding failure of a "url"-encoded answer, logged under the output's name.
Status Decoded(Status st, std::string_view outputName) {
  // The status goes back unchanged in both cases, so a step can return this call directly.
  if (!st) doLog(Level::kError, "Failed to get %s with error: %v.", outputName, st.error());
  return st;
}

// Lets RunSignedUrl call the step without a null check; being a template, it fits the output type
// of any row.
template <class Out>
Status noStep(Out&) {
  return Ok();
}

Status bucketMetadataStep(GetBucketMetadataOutput& o) {
  ParseGetBucketMetadataOutput(o);
  return Ok();
}

template <class Out>
void RegionToLocation(Out& o) {
  // The name is given without its prefix: the answer header "x-amz-bucket-region: r1" sets
  // Location to "r1". Without the header Location keeps its value.
  if (auto region = HeaderGet(o.ResponseHeaders, "bucket-region")) o.Location.assign(*region);
}

Status listObjectsStep(ListObjectsOutput& o) {
  RegionToLocation(o);
  // Names are decoded only when the answer says they are encoded: "a+b%2F" then becomes "a b/".
  // Decoding a plain answer would damage keys that really contain a plus or a percent sign.
  if (o.EncodingType != "url") return Ok();
  return Decoded(decodeListObjectsOutput(o), "ListObjectsOutput");
}

Status listVersionsStep(ListVersionsOutput& o) {
  RegionToLocation(o);
  if (o.EncodingType != "url") return Ok();
  return Decoded(decodeListVersionsOutput(o), "ListVersionsOutput");
}

Status listUploadsStep(ListMultipartUploadsOutput& o) {
  if (o.EncodingType != "url") return Ok();
  return Decoded(decodeListMultipartUploadsOutput(o), "ListMultipartUploadsOutput");
}

Status initiateStep(InitiateMultipartUploadOutput& o) {
  // Read before the decoding, since the encryption headers do not depend on the encoding type.
  o.SseHeader = parseSseHeader(o.ResponseHeaders);
  if (o.EncodingType != "url") return Ok();
  return Decoded(QueryUnescapeInPlace(o.Key), "InitiateMultipartUploadOutput");
}

Status uploadPartStep(UploadPartOutput& o) {
  ParseUploadPartOutput(o);
  return Ok();
}

Status copyPartStep(CopyPartOutput& o) {
  o.SseHeader = parseSseHeader(o.ResponseHeaders);
  return Ok();
}

Status listPartsStep(ListPartsOutput& o) {
  if (o.EncodingType != "url") return Ok();
  return Decoded(QueryUnescapeInPlace(o.Key), "ListPartsOutput");
}

Status completeStep(CompleteMultipartUploadOutput& o) {
  ParseCompleteMultipartUploadOutput(o);
  if (o.EncodingType != "url") return Ok();
  return Decoded(QueryUnescapeInPlace(o.Key), "CompleteMultipartUploadOutput");
}

Status putObjectStep(PutObjectOutput& o) {
  ParsePutObjectOutput(o);
  return Ok();
}

Status deleteObjectStep(DeleteObjectOutput& o) {
  o.VersionId = HeaderFirst(o.ResponseHeaders, "version-id");
  // Only the exact text "true" counts; "True" or an empty value gives false.
  o.DeleteMarker = HeaderFirst(o.ResponseHeaders, "delete-marker") == "true";
  return Ok();
}

Status objectMetadataStep(GetObjectMetadataOutput& o) {
  ParseGetObjectMetadataOutput(o);
  return Ok();
}

Status getObjectStep(GetObjectOutput& o) {
  ParseGetObjectOutput(o);
  return Ok();
}

Status copyObjectStep(CopyObjectOutput& o) {
  ParseCopyObjectOutput(o);
  return Ok();
}

Status objectAclStep(GetObjectAclOutput& o) {
  // The version comes in a header, while the access list itself is read from the answer body.
  o.VersionId = HeaderFirst(o.ResponseHeaders, "version-id");
  return Ok();
}

Status deleteObjectsStep(DeleteObjectsOutput& o) {
  if (o.EncodingType != "url") return Ok();
  return Decoded(decodeDeleteObjectsOutput(o), "DeleteObjectsOutput");
}

// The declared length of a signed PUT: the first "Content-Length" (else "content-length")
// value as a decimal, -1 when it is not one; nullopt without either header.
std::optional<std::int64_t> SignedLength(const HeaderMap& h) {
  for (std::string_view name : {"Content-Length", "content-length"}) {
    auto it = h.find(name);
    if (it == h.end()) continue;
    // A header present without any value counts as declared but unreadable, which differs from no
    // header at all.
    if (it->second.empty()) return -1;
    const std::string& text = it->second.front();
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be the number: "10" gives 10, while "ten", "10x", an empty text and a
    // value too large for 64 bits give -1.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return -1;
    return v;
  }
  return std::nullopt;
}

}  // namespace

// The next macros are chosen by pasting a row's body or answer column onto the name, so a new
// column value needs its own definition in each group.
#define TW_STRIX_SIGNED_URL_BODY_ARG_NONE nullptr
#define TW_STRIX_SIGNED_URL_BODY_ARG_STREAM std::move(data)
#define TW_STRIX_SIGNED_URL_XML_XML true
#define TW_STRIX_SIGNED_URL_XML_RAW false
#define TW_STRIX_SIGNED_URL_BODY_DEF_NONE
// The comma belongs to the macro, so that NONE members end after the headers. The default value
// stands only in the declaration, because C++ forbids repeating it here.
#define TW_STRIX_SIGNED_URL_BODY_DEF_STREAM , std::shared_ptr<Reader> data
// Turns one row into one member. The GetObject row becomes GetObjectWithSignedUrl with the
// constant row {"GetObject", "GET", true, &getObjectStep}. For noStep, the type of the row's
// pointer selects the instantiation.
#define TW_STRIX_DEFINE_SIGNED_URL_MEMBER(Operation, Method, Body, Answer, Output, After) \
  Result<Output> StrixClient::Operation##WithSignedUrl(                                   \
      std::string_view signedUrl,                                                         \
      HeaderMap& actualSignedRequestHeaders TW_STRIX_SIGNED_URL_BODY_DEF_##Body) const {  \
    static constexpr SignedUrlRow<Output> row{#Operation, Method,                         \
                                              TW_STRIX_SIGNED_URL_XML_##Answer, &After};  \
    return RunSignedUrl(*this, row, signedUrl, actualSignedRequestHeaders,                \
                        TW_STRIX_SIGNED_URL_BODY_ARG_##Body);                             \
  }
TW_STRIX_SIGNED_URL_MEMBERS(TW_STRIX_DEFINE_SIGNED_URL_MEMBER)
#undef TW_STRIX_DEFINE_SIGNED_URL_MEMBER

Result<PutObjectOutput> StrixClient::PutFileWithSignedUrl(std::string_view signedUrl,
                                                          HeaderMap& actualSignedRequestHeaders,
                                                          std::string_view sourceFile) const {
  static constexpr SignedUrlRow<PutObjectOutput> row{"PutObject", HTTP_PUT, true, &putObjectStep};
  const std::string path(TrimSpace(sourceFile));
  // A blank path is no error: the PUT goes out without a body.
  if (path.empty()) return RunSignedUrl(*this, row, signedUrl, actualSignedRequestHeaders, nullptr);
  auto opened = FileReader::Open(path);
  if (!opened) return Fail(std::move(opened).error());
  std::shared_ptr<FileReader> file = std::move(*opened);
  // A failed close is only logged; it never replaces the result of the upload. Each path after the
  // successful open has to call this.
  auto closeFile = [&] {
    if (Status st = file->Close(); !st) {
      doLog(Level::kWarn, "Failed to close file with reason: %v", st.error());
    }
  };
  auto size = file->Size();
  if (!size) {
    closeFile();
    return Fail(std::move(size).error());
  }
  // The signed length wins over the file's size: "10" with a 100-byte file sends the first 10
  // bytes. An unreadable length is -1, passes the check below and sends the whole file.
  const std::int64_t length = SignedLength(actualSignedRequestHeaders).value_or(*size);
  // Refused before anything is sent, since the file could not fill the declared length.
  if (*size < length) {
    closeFile();
    return Fail("ContentLength is larger than fileSize");
  }
  auto body = std::make_shared<fileReaderWrapper>(file, path, length);
  auto out = RunSignedUrl(*this, row, signedUrl, actualSignedRequestHeaders, std::move(body));
  // The body reads from this file during the exchange, so the close has to wait until the exchange
  // is over.
  closeFile();
  return out;
}

}  // namespace taskweave::strix
