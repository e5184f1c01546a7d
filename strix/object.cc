/*
 * Turns object inputs into request headers and query parameters, runs the put, delete, head and
 * get calls of StrixClient, and turns reply headers into output fields. Each client method rejects
 * a null input, passes the input to _doActionWithBucketAndKey and returns its failure unchanged;
 * HeadObject then returns the reply as it is, the others fill their output from ResponseHeaders.
 * The trans methods of derived inputs extend the result of their base, and isStrix selects header
 * prefixes and storage class names. PutObject and PutFile may write to the caller's input, so one
 * input must not serve two such calls at once.
 */
#include "strix/object.h"

#include <charconv>

#include "strix/client.h"
#include "strix/log.h"
#include "strix/tables.h"
#include "strix/text.h"

namespace taskweave::strix {
namespace {

// The whole text must be a number that fits T, otherwise the result is 0: "42" gives 42, while "42
// ", "+42", an empty text and an overflowing value give 0. A result of 0 therefore doesn't tell a
// real zero from a bad header.
template <class T>
T ParseNumber(std::string_view text) {
  T v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// The content type for the text after the last "." of name (all of it without a dot).
std::optional<std::string_view> GuessContentType(std::string_view name) {
  return ContentTypeOfName(name);
}

}  // namespace

// Only the warm and cold classes are renamed, and only when isStrix is false; other text passes
// through unchanged, so a caller may also give "STANDARD_IA" directly.
std::string storageClassForRequest(std::string_view storageClass, bool isStrix) {
  if (!isStrix) {
    if (storageClass == StorageClassWarm) return "STANDARD_IA";
    if (storageClass == StorageClassCold) return "GLACIER";
  }
  return std::string(storageClass);
}

// Folds both spellings of a class into one, so callers see the same value whichever dialect the
// server speaks: "GLACIER" and "COLD" both give "COLD". The match is case-sensitive, and unknown
// or empty text gives a default StorageClassType, not an error.
StorageClassType ParseStringToStorageClassType(std::string_view value) {
  if (value == "STANDARD") return "STANDARD";
  if (value == "WARM" || value == "STANDARD_IA") return "WARM";
  if (value == "COLD" || value == "GLACIER") return "COLD";
  return {};
}

Result<Serialized> ObjectOperationInput::trans(bool isStrix) {
  Serialized out;
  HeaderMap& h = out.headers;
  // The prefix applies to the ACL, storage class, redirect and metadata headers. The grant and
  // expiry headers are written with x-strix- in both modes.
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  if (!ACL.empty()) HeaderSet(h, prefix + "acl", ACL);
  if (!GrantReadId.empty()) HeaderSet(h, "x-strix-grant-read", GrantReadId);
  if (!GrantReadAcpId.empty()) HeaderSet(h, "x-strix-grant-read-acp", GrantReadAcpId);
  if (!GrantWriteAcpId.empty()) HeaderSet(h, "x-strix-grant-write-acp", GrantWriteAcpId);
  if (!GrantFullControlId.empty()) HeaderSet(h, "x-strix-grant-full-control", GrantFullControlId);
  if (!StorageClass.empty()) {
    HeaderSet(h, prefix + "storage-class", storageClassForRequest(StorageClass, isStrix));
  }
  if (!WebsiteRedirectLocation.empty()) {
    HeaderSet(h, prefix + "website-redirect-location", WebsiteRedirectLocation);
  }
  setSseHeader(h, SseHeader.get(), false, isStrix);
  if (Expires != 0) HeaderSet(h, "x-strix-expires", std::to_string(Expires));
  // Keys are trimmed before they become part of a header name: " color " is sent as
  // x-amz-meta-color when isStrix is false. Keys that differ only in surrounding space end up as
  // the same header name.
  for (const auto& [key, value] : Metadata) {
    HeaderSet(h, prefix + "meta-" + std::string(TrimSpace(key)), value);
  }
  return out;
}

Result<Serialized> PutObjectBasicInput::trans(bool isStrix) {
  auto out = ObjectOperationInput::trans(isStrix);
  if (!out) return out;
  if (!ContentMD5.empty()) HeaderSet(out->headers, "Content-MD5", ContentMD5);
  // A length of zero or less counts as not given, and no Content-Length is set here.
  if (ContentLength > 0) HeaderSet(out->headers, "Content-Length", std::to_string(ContentLength));
  if (!ContentType.empty()) HeaderSet(out->headers, "Content-Type", ContentType);
  return out;
}

Result<Serialized> PutObjectInput::trans(bool isStrix) {
  auto out = PutObjectBasicInput::trans(isStrix);
  if (!out) return out;
  // Body is read when trans runs, so a caller that wants to wrap the stream must replace Body
  // before it starts the request, as PutObject and PutFile do.
  out->data = BodyData::Stream(Body);
  return out;
}

Result<Serialized> DeleteObjectInput::trans(bool) {
  Serialized out;
  // Without a VersionId the parameter is left out entirely; an empty versionId is not sent.
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  return out;
}

Result<Serialized> HeadObjectInput::trans(bool) {
  Serialized out;
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  return out;
}

Result<Serialized> GetObjectMetadataInput::trans(bool isStrix) {
  Serialized out;
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  if (!Origin.empty()) HeaderSet(out.headers, "Origin", Origin);
  if (!RequestHeader.empty())
    HeaderSet(out.headers, "Access-Control-Request-Headers", RequestHeader);
  setSseHeader(out.headers, SseHeader.get(), true, isStrix);
  return out;
}

Result<Serialized> GetObjectInput::trans(bool isStrix) {
  // The version, the CORS request headers and the encryption headers come from the metadata input;
  // this method adds the response overrides, the range and the conditions.
  auto out = GetObjectMetadataInput::trans(isStrix);
  if (!out) return out;
  ParamMap& p = out->params;
  if (!ResponseCacheControl.empty()) p["response-cache-control"] = ResponseCacheControl;
  if (!ResponseContentDisposition.empty()) {
    p["response-content-disposition"] = ResponseContentDisposition;
  }
  if (!ResponseContentEncoding.empty()) p["response-content-encoding"] = ResponseContentEncoding;
  if (!ResponseContentLanguage.empty()) p["response-content-language"] = ResponseContentLanguage;
  if (!ResponseContentType.empty()) p["response-content-type"] = ResponseContentType;
  if (!ResponseExpires.empty()) p["response-expires"] = ResponseExpires;
  if (!ImageProcess.empty()) p["x-image-process"] = ImageProcess;
  HeaderMap& h = out->headers;
  // Both ends are included, so 0 and 99 ask for 100 bytes as "bytes=0-99". The header is sent only
  // when the end lies beyond the start; with 0 and 0, or a negative start, the request carries no
  // range.
  if (RangeStart >= 0 && RangeEnd > RangeStart) {
    HeaderSet(h, "Range", "bytes=" + std::to_string(RangeStart) + "-" + std::to_string(RangeEnd));
  }
  if (!IfMatch.empty()) HeaderSet(h, "If-Match", IfMatch);
  if (!IfNoneMatch.empty()) HeaderSet(h, "If-None-Match", IfNoneMatch);
  // The default TimePoint stands for "not set", so that exact moment can't be used as a condition.
  if (IfModifiedSince != TimePoint{}) {
    HeaderSet(h, "If-Modified-Since", FormatUtcToRfc1123(IfModifiedSince));
  }
  if (IfUnmodifiedSince != TimePoint{}) {
    HeaderSet(h, "If-Unmodified-Since", FormatUtcToRfc1123(IfUnmodifiedSince));
  }
  return out;
}

CorsHeaders parseCorsHeader(const HeaderMap& h) {
  CorsHeaders c;
  c.AllowOrigin = HeaderFirst(h, "access-control-allow-origin");
  c.AllowHeader = HeaderFirst(h, "access-control-allow-headers");
  c.MaxAgeSeconds = ParseNumber<int>(HeaderFirst(h, "access-control-max-age"));
  c.AllowMethod = HeaderFirst(h, "access-control-allow-methods");
  c.ExposeHeader = HeaderFirst(h, "access-control-expose-headers");
  return c;
}

// The names looked up have no x-amz- or x-strix- prefix, so ResponseHeaders must already hold the
// shortened names when the parse functions run.
void ParsePutObjectOutput(PutObjectOutput& output) {
  const HeaderMap& h = output.ResponseHeaders;
  output.VersionId = HeaderFirst(h, "version-id");
  output.SseHeader = parseSseHeader(h);
  output.StorageClass = ParseStringToStorageClassType(HeaderFirst(h, "storage-class"));
  output.ETag = HeaderFirst(h, "etag");
}

void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  CorsHeaders cors = parseCorsHeader(h);
  output.AllowOrigin = std::move(cors.AllowOrigin);
  output.AllowHeader = std::move(cors.AllowHeader);
  output.MaxAgeSeconds = cors.MaxAgeSeconds;
  output.AllowMethod = std::move(cors.AllowMethod);
  output.ExposeHeader = std::move(cors.ExposeHeader);
  output.VersionId = HeaderFirst(h, "version-id");
  output.WebsiteRedirectLocation = HeaderFirst(h, "website-redirect-location");
  output.Expiration = HeaderFirst(h, "expiration");
  output.Restore = HeaderFirst(h, "restore");
  output.ObjectType = HeaderFirst(h, "object-type");
  output.NextAppendPosition = HeaderFirst(h, "next-append-position");
  output.StorageClass = ParseStringToStorageClassType(HeaderFirst(h, "storage-class"));
  output.ETag = HeaderFirst(h, "etag");
  output.ContentType = HeaderFirst(h, "content-type");
  output.SseHeader = parseSseHeader(h);
  // Reset first, so a missing or unreadable date leaves the default TimePoint; a bad date doesn't
  // fail the call.
  output.LastModified = TimePoint{};
  if (auto lm = HeaderGet(h, "last-modified")) {
    if (auto t = ParseRfc1123(*lm)) output.LastModified = *t;
  }
  output.ContentLength = ParseNumber<std::int64_t>(HeaderFirst(h, "content-length"));
  // Must stay the last step here because it renames entries of h. A user header meta-etag becomes
  // "etag" and replaces the server's entry, which by then has already been copied to output.ETag.
  moveMetadataHeaders(h, output.Metadata);
}

// Moves user metadata out of its "meta-" names: "meta-color" with value "red" gives
// metadata["color"] = "red", and the header entry itself is renamed to "color". Earlier content of
// metadata is dropped. Where a header has several values, metadata gets the first, while the
// renamed header keeps them all.
void moveMetadataHeaders(HeaderMap& h, std::map<std::string, std::string>& metadata) {
  metadata.clear();
  // The keys are collected before anything is renamed, since erasing and inserting while looping
  // over h could invalidate the iterator or visit renamed entries.
  std::vector<std::string> metaKeys;
  for (const auto& [key, values] : h) {
    if (key.size() >= 5 && HasPrefix(key, "meta-")) metaKeys.push_back(key);
  }
  for (const std::string& key : metaKeys) {
    auto it = h.find(key);
    std::string name = key.substr(5);
    metadata[name] = it->second.empty() ? std::string() : it->second.front();
    // The values are taken out before the erase, which destroys the entry they live in; the line
    // above has to copy the first value before this move empties the list.
    std::vector<std::string> values = std::move(it->second);
    h.erase(it);
    h[std::move(name)] = std::move(values);
  }
}

void ParseGetObjectOutput(GetObjectOutput& output) {
  ParseGetObjectMetadataOutput(output);
  const HeaderMap& h = output.ResponseHeaders;
  // Only the exact text "true" sets the flag; other text counts as false.
  output.DeleteMarker = HeaderFirst(h, "delete-marker") == "true";
  output.CacheControl = HeaderFirst(h, "cache-control");
  output.ContentDisposition = HeaderFirst(h, "content-disposition");
  output.ContentEncoding = HeaderFirst(h, "content-encoding");
  output.ContentLanguage = HeaderFirst(h, "content-language");
  output.Expires = HeaderFirst(h, "expires");
}

Result<PutObjectOutput> StrixClient::PutObject(PutObjectInput* input,
                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("PutObjectInput is nil");
  // The guessed type is written into the caller's input and stays there after the call. A type set
  // by the caller is never replaced.
  if (input->ContentType.empty() && !input->Key.empty()) {
    if (auto ct = GuessContentType(input->Key)) input->ContentType.assign(*ct);
  }
  // Must be worked out before Body is wrapped below, because the cast looks at the reader's own
  // type and would see the wrapper instead. Only a StringReader counts as repeatable; for a null
  // Body the cast gives null and the flag is false.
  const bool repeatable = dynamic_cast<StringReader*>(input->Body.get()) != nullptr;
  if (input->Body && input->ContentLength > 0) {
    // The wrapper replaces Body in the caller's input too, not just for this request.
    input->Body = std::make_shared<readerWrapper>(input->Body, input->ContentLength);
  }
  PutObjectOutput output;
  if (Status st = _doActionWithBucketAndKey("PutObject", HTTP_PUT, input->Bucket, input->Key,
                                            *input, &output, repeatable, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  ParsePutObjectOutput(output);
  return output;
}

Result<PutObjectOutput> StrixClient::PutFile(PutFileInput* input,
                                             const extensionOptions& ext) const {
  if (input == nullptr) return Fail("PutFileInput is nil");
  const std::string sourceFile(TrimSpace(input->SourceFile));
  PutObjectInput put;
  // Copies just the shared base fields into a separate PutObjectInput, so the content type guessed
  // below doesn't reach the caller's input. Without a source path, put.Body stays unset.
  static_cast<PutObjectBasicInput&>(put) = static_cast<const PutObjectBasicInput&>(*input);
  std::shared_ptr<FileReader> file;
  if (!sourceFile.empty()) {
    auto opened = FileReader::Open(sourceFile);
    if (!opened) return Fail(std::move(opened).error());
    file = std::move(*opened);
    auto size = file->Size();
    if (!size) return Fail(std::move(size).error());
    std::int64_t total = *size;
    // The requested length is capped at the file size, and the cap is written back to the input.
    // For a 1000-byte file, 1500 becomes 1000 and 300 stays 300; with 0 the total is 1000 and no
    // Content-Length header is set by trans. put was copied before the cap, so it needs its own
    // assignment.
    if (input->ContentLength > 0) {
      if (input->ContentLength > *size) input->ContentLength = *size;
      total = input->ContentLength;
      put.ContentLength = input->ContentLength;
    }
    put.Body = std::make_shared<fileReaderWrapper>(file, sourceFile, total);
  }
  if (put.ContentType.empty() && !put.Key.empty()) {
    if (auto ct = GuessContentType(put.Key)) {
      // The object key decides first; the local path is tried only when the key yields no type,
      // for example a key without a known extension uploaded from a file that has one.
      put.ContentType.assign(*ct);
    } else if (auto byPath = GuessContentType(sourceFile)) {
      put.ContentType.assign(*byPath);
    }
  }
  PutObjectOutput output;
  Status st =
      _doActionWithBucketAndKey("PutFile", HTTP_PUT, put.Bucket, put.Key, put, &output, true, ext);
  // The file is closed before the request status is checked, so it happens after success and
  // failure alike. A failed close is only logged and doesn't change the result of the upload.
  if (file) {
    if (Status closed = file->Close(); !closed) {
      doLog(Level::kWarn, "Failed to close file with reason: %v", closed.error());
    }
  }
  if (!st) return Fail(std::move(st).error());
  ParsePutObjectOutput(output);
  return output;
}

Result<DeleteObjectOutput> StrixClient::DeleteObject(DeleteObjectInput* input,
                                                     const extensionOptions& ext) const {
  if (input == nullptr) return Fail("DeleteObjectInput is nil");
  DeleteObjectOutput output;
  // The repeatable flag can be true here because DeleteObjectInput::trans sets at most a query
  // parameter and no body stream.
  if (Status st = _doActionWithBucketAndKey("DeleteObject", HTTP_DELETE, input->Bucket, input->Key,
                                            *input, &output, true, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  output.VersionId = HeaderFirst(output.ResponseHeaders, "version-id");
  output.DeleteMarker = HeaderFirst(output.ResponseHeaders, "delete-marker") == "true";
  return output;
}

Result<BaseModel> StrixClient::HeadObject(HeadObjectInput* input,
                                          const extensionOptions& ext) const {
  if (input == nullptr) return Fail("HeadObjectInput is nil");
  BaseModel output;
  if (Status st = _doActionWithBucketAndKey("HeadObject", HTTP_HEAD, input->Bucket, input->Key,
                                            *input, &output, true, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // No fields are parsed: the successful status is the answer, and callers who need details read
  // them from the BaseModel.
  return output;
}

Result<GetObjectMetadataOutput> StrixClient::GetObjectMetadata(GetObjectMetadataInput* input,
                                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("GetObjectMetadataInput is nil");
  GetObjectMetadataOutput output;
  if (Status st = _doActionWithBucketAndKey("GetObjectMetadata", HTTP_HEAD, input->Bucket,
                                            input->Key, *input, &output, true, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // A HEAD reply has no body, so everything in the output, including ContentLength, comes from the
  // headers.
  ParseGetObjectMetadataOutput(output);
  return output;
}

Result<GetObjectOutput> StrixClient::GetObject(GetObjectInput* input,
                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("GetObjectInput is nil");
  GetObjectOutput output;
  if (Status st = _doActionWithBucketAndKey("GetObject", HTTP_GET, input->Bucket, input->Key,
                                            *input, &output, true, ext);
      !st) {
    return Fail(std::move(st).error());
  }
  // Only the headers are turned into fields at this point; the object's data is not read here.
  ParseGetObjectOutput(output);
  return output;
}

}  // namespace taskweave::strix
