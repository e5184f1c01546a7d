/*
 * Carries out the multipart upload calls: start an upload, send or copy parts, list, complete and
 * abort. Each client method checks its input, has the input's trans build parameters, headers and
 * body, and runs the request through RunInto. The reply is decoded by the output's decodeXmlBody,
 * after which fields that come from headers are filled in and "url"-encoded names are unescaped.
 * The UploadId from the first call ties the later ones together, so those acting on an upload
 * refuse an empty one.
 */
#include "strix/multipart.h"

#include <algorithm>

#include "strix/body.h"
#include "strix/call.h"
#include "strix/client.h"
#include "strix/copy.h"
#include "strix/log.h"
#include "strix/tables.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

// A part request whose data has a known length: the length goes out as Content-Length, since
// many servers refuse chunked parts.
struct sizedPartRequest final : ISerializable {
  // Holds a reference, so the part must outlive the request. A negative length means unknown, and
  // no Content-Length is set.
  sizedPartRequest(UploadPartInput& part, std::int64_t length) : part(part), length(length) {}
  Result<Serialized> trans(bool isStrix) override {
    // Wraps the part's own trans and adds the header to its result, so UploadPartInput needs no
    // knowledge of the measured length.
    auto out = part.trans(isStrix);
    if (out && length >= 0) HeaderSet(out->headers, "Content-Length", std::to_string(length));
    return out;
  }
  UploadPartInput& part;
  std::int64_t length;
};

// Logs and returns the decoding failure of a "url"-encoded answer.
template <class Out>
Result<Out> DecodedOrFail(Out out, Status decoded, std::string_view name) {
  // On failure the whole output is dropped, so callers don't receive one with some names decoded
  // and others not.
  if (!decoded) {
    doLog(Level::kError, "Failed to get %s with error: %v.", name, decoded.error());
    return Fail(std::move(decoded).error());
  }
  return out;
}

// A close failure is only logged: it must not replace the result of the upload or the error that
// led here.
void CloseLogged(FileReader& file) {
  if (Status st = file.Close(); !st) {
    doLog(Level::kWarn, "Failed to close file with reason: %v", st.error());
  }
}

}  // namespace

Result<Serialized> InitiateMultipartUploadInput::trans(bool isStrix) {
  // Starts from the parameters and headers common to object operations; a failure there is
  // returned unchanged.
  auto out = ObjectOperationInput::trans(isStrix);
  if (!out) return out;
  if (!ContentType.empty()) HeaderSet(out->headers, "Content-Type", ContentType);
  // The parameter has no value: its presence alone marks the request as a multipart one.
  out->params["uploads"] = "";
  if (!EncodingType.empty()) out->params["encoding-type"] = EncodingType;
  return out;
}

Result<Serialized> UploadPartInput::trans(bool isStrix) {
  Serialized out;
  out.params["uploadId"] = UploadId;
  out.params["partNumber"] = std::to_string(PartNumber);
  setSseHeader(out.headers, SseHeader.get(), true, isStrix);
  if (!ContentMD5.empty()) HeaderSet(out.headers, "Content-MD5", ContentMD5);
  // The body goes out as a stream, so the part is not copied into memory here.
  out.data = BodyData::Stream(Body);
  return out;
}

// Writes the parts in the order they are given; CompleteMultipartUpload sorts them first. The md5
// stays empty unless it is asked for.
XmlWithMd5 ConvertCompleteMultipartUploadInputToXml(const CompleteMultipartUploadInput& input,
                                                    bool returnMd5) {
  std::string out = "<CompleteMultipartUpload>";
  for (const Part& p : input.Parts) {
    out += "<Part><PartNumber>";
    out += std::to_string(p.PartNumber);
    out += "</PartNumber><ETag>";
    out += p.ETag;
    out += "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  XmlWithMd5 r;
  // Hashed before out is moved into the result, as the string's content can't be relied on
  // afterwards.
  if (returnMd5) r.md5 = Base64Md5(out);
  r.data = std::move(out);
  return r;
}

Result<Serialized> CompleteMultipartUploadInput::trans(bool) {
  Serialized out;
  out.params["uploadId"] = UploadId;
  if (!EncodingType.empty()) out.params["encoding-type"] = EncodingType;
  out.data = BodyData::Text(ConvertCompleteMultipartUploadInputToXml(*this, false).data);
  return out;
}

Result<Serialized> AbortMultipartUploadInput::trans(bool) {
  Serialized out;
  out.params["uploadId"] = UploadId;
  return out;
}

Result<Serialized> ListPartsInput::trans(bool) {
  Serialized out;
  out.params["uploadId"] = UploadId;
  // Zero or less means not set, and the parameter is left out so that the service applies its own
  // default.
  if (MaxParts > 0) out.params["max-parts"] = std::to_string(MaxParts);
  if (PartNumberMarker > 0) out.params["part-number-marker"] = std::to_string(PartNumberMarker);
  if (!EncodingType.empty()) out.params["encoding-type"] = EncodingType;
  return out;
}

Result<Serialized> CopyPartInput::trans(bool isStrix) {
  Serialized out;
  out.params["uploadId"] = UploadId;
  out.params["partNumber"] = std::to_string(PartNumber);
  HeaderMap& h = out.headers;
  // The same headers exist under two prefixes; the client's mode decides which one this request
  // uses.
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  HeaderSet(h, prefix + "copy-source",
            copySourceValue(CopySourceBucket, CopySourceKey, CopySourceVersionId));
  if (CopySourceRangeStart >= 0 && CopySourceRangeStart < CopySourceRangeEnd) {
    // Both ends are included, as in an HTTP Range header: 0 and 99 give "bytes=0-99", which is 100
    // bytes. With the default prefix the header is "x-amz-copy-source-range".
    HeaderSet(
        h, prefix + "copy-source-range",
        "bytes=" + std::to_string(CopySourceRangeStart) + "-" + std::to_string(CopySourceRangeEnd));
  }
  setSseHeader(h, SseHeader.get(), true, isStrix);
  // A copy can involve two sets of encryption headers: the one above for the part being written,
  // this one for reading the source object.
  setCopySourceSseHeader(h, SourceSseHeader.get(), isStrix);
  return out;
}

Result<Serialized> ListMultipartUploadsInput::trans(bool) {
  Serialized out;
  ParamMap& p = out.params;
  // The bucket-level form of the "uploads" marker: sent with GET and no key, it lists the uploads
  // in progress.
  p["uploads"] = "";
  if (!Prefix.empty()) p["prefix"] = Prefix;
  if (!Delimiter.empty()) p["delimiter"] = Delimiter;
  if (MaxUploads > 0) p["max-uploads"] = std::to_string(MaxUploads);
  if (!KeyMarker.empty()) p["key-marker"] = KeyMarker;
  if (!UploadIdMarker.empty()) p["upload-id-marker"] = UploadIdMarker;
  if (!EncodingType.empty()) p["encoding-type"] = EncodingType;
  return out;
}

// This override and the four below look alike, but each passes its own type to Unmarshal; the
// inherited one would read only the fields of BaseModel.
taskweave::Status InitiateMultipartUploadOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status CompleteMultipartUploadOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status ListPartsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status CopyPartOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}
taskweave::Status ListMultipartUploadsOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

void ParseUploadPartOutput(UploadPartOutput& output) {
  output.SseHeader = parseSseHeader(output.ResponseHeaders);
  // Looked up in the cleaned, lower-cased reply headers. If the header is missing, ETag stays as
  // it was.
  if (auto etag = HeaderGet(output.ResponseHeaders, "etag")) output.ETag.assign(*etag);
}

void ParseCompleteMultipartUploadOutput(CompleteMultipartUploadOutput& output) {
  output.SseHeader = parseSseHeader(output.ResponseHeaders);
  // The reply's "x-amz-version-id" or "x-strix-version-id" is found here without its prefix.
  if (auto v = HeaderGet(output.ResponseHeaders, "version-id")) output.VersionId.assign(*v);
}

// Unescapes in place and stops at the first bad value, leaving earlier fields decoded and later
// ones not. ListMultipartUploads discards the output in that case.
taskweave::Status decodeListMultipartUploadsOutput(ListMultipartUploadsOutput& output) {
  for (std::string* f :
       {&output.Delimiter, &output.Prefix, &output.KeyMarker, &output.NextKeyMarker}) {
    if (Status st = QueryUnescapeInPlace(*f); !st) return st;
  }
  for (std::string& p : output.CommonPrefixes) {
    if (Status st = QueryUnescapeInPlace(p); !st) return st;
  }
  for (Upload& u : output.Uploads) {
    if (Status st = QueryUnescapeInPlace(u.Key); !st) return st;
  }
  return Ok();
}

Result<InitiateMultipartUploadOutput> StrixClient::InitiateMultipartUpload(
    InitiateMultipartUploadInput* input, const extensionOptions& ext) const {
  if (input == nullptr) return Fail("InitiateMultipartUploadInput is nil");
  // Guesses the type from the key's name only when the caller gave none. The guess is written into
  // the caller's input and stays there after the call.
  if (input->ContentType.empty() && !input->Key.empty()) {
    if (auto ct = ContentTypeOfName(input->Key)) input->ContentType.assign(*ct);
  }
  auto out = RunInto<InitiateMultipartUploadOutput>([&](InitiateMultipartUploadOutput& o) {
    return _doActionWithBucketAndKey("InitiateMultipartUpload", HTTP_POST, input->Bucket,
                                     input->Key, *input, &o, true, ext);
  });
  if (!out) return out;
  out->SseHeader = parseSseHeader(out->ResponseHeaders);
  if (out->EncodingType != "url") return out;
  // Decoded in its own statement because the order in which call arguments are evaluated is not
  // fixed: the key must be unescaped before the output is moved.
  Status decoded = QueryUnescapeInPlace(out->Key);
  return DecodedOrFail(std::move(*out), std::move(decoded), "InitiateMultipartUploadOutput");
}

Result<UploadPartOutput> StrixClient::UploadPart(UploadPartInput* input,
                                                 const extensionOptions& ext) const {
  if (input == nullptr) return Fail("UploadPartInput is nil");
  if (input->UploadId.empty()) return Fail("UploadId is empty");
  // Works on a copy, so the caller's Offset, PartSize and Body pointer keep their values. The
  // stream behind Body is still shared, and reading it moves the caller's position as well.
  UploadPartInput part = *input;
  bool repeatable = false;
  std::int64_t length = -1;
  std::shared_ptr<FileReader> file;
  if (part.Body) {
    // Tested before the body is wrapped below, because afterwards the cast would see the wrapper
    // and not the StringReader.
    repeatable = dynamic_cast<StringReader*>(part.Body.get()) != nullptr;
    // A body that is already wrapped is not wrapped again, and its length stays unknown.
    if (part.PartSize > 0 && dynamic_cast<readerWrapper*>(part.Body.get()) == nullptr) {
      length = part.PartSize;
      // An in-memory body shorter than the part size sends what it holds.
      if (const auto* bytes = dynamic_cast<const BytesReader*>(part.Body.get())) {
        // With a PartSize of 100 and 40 bytes unread, Content-Length is 40. Announcing 100 would
        // leave the server waiting for bytes that don't come.
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(bytes->Len()));
      }
      part.Body = std::make_shared<readerWrapper>(part.Body, part.PartSize);
    }
  } else if (const std::string path(TrimSpace(part.SourceFile)); !path.empty()) {
    auto opened = FileReader::Open(path);
    if (!opened) return Fail(std::move(opened).error());
    file = std::move(*opened);
    auto size = file->Size();
    if (!size) {
      CloseLogged(*file);
      return Fail(std::move(size).error());
    }
    // Corrected before PartSize, so the subtraction below can't go negative. An offset equal to
    // the file size is accepted and gives an empty part.
    if (part.Offset < 0 || part.Offset > *size) part.Offset = 0;
    // A missing or too large size becomes the rest of the file: with 100 bytes, offset 80 and
    // PartSize 50, the part is 20 bytes.
    if (part.PartSize < 1 || part.PartSize > *size - part.Offset) {
      part.PartSize = *size - part.Offset;
    }
    if (Status st = file->Seek(part.Offset); !st) {
      CloseLogged(*file);
      return Fail(std::move(st).error());
    }
    // The wrapper shares the file with this method, which keeps its own pointer to close it after
    // the request.
    part.Body = std::make_shared<fileReaderWrapper>(file, path, part.PartSize, part.Offset);
    // A file can be read again from its offset, so this request may be repeated.
    repeatable = true;
    length = part.PartSize;
  }
  sizedPartRequest request(part, length);
  auto out = RunInto<UploadPartOutput>([&](UploadPartOutput& o) {
    return _doActionWithBucketAndKey("UploadPart", HTTP_PUT, part.Bucket, part.Key, request, &o,
                                     repeatable, ext);
  });
  // Comes before the result is checked, so the file is closed whether the request succeeded or
  // failed.
  if (file) CloseLogged(*file);
  if (!out) return out;
  ParseUploadPartOutput(*out);
  // Taken from the request, so the caller can pair the returned ETag with its part number when
  // completing the upload.
  out->PartNumber = part.PartNumber;
  return out;
}

Result<CompleteMultipartUploadOutput> StrixClient::CompleteMultipartUpload(
    CompleteMultipartUploadInput* input, const extensionOptions& ext) const {
  if (input == nullptr) return Fail("CompleteMultipartUploadInput is nil");
  if (input->UploadId.empty()) return Fail("UploadId is empty");
  // Parts uploaded in parallel may be listed in any order; 3, 1, 2 becomes 1, 2, 3. This reorders
  // the caller's own list, and entries with the same number end up in no fixed order.
  std::sort(input->Parts.begin(), input->Parts.end(),
            [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  auto out = RunInto<CompleteMultipartUploadOutput>([&](CompleteMultipartUploadOutput& o) {
    return _doActionWithBucketAndKey("CompleteMultipartUpload", HTTP_POST, input->Bucket,
                                     input->Key, *input, &o, true, ext);
  });
  if (!out) return out;
  // Runs after RunInto, since it reads the headers that reply parsing stored in the output.
  ParseCompleteMultipartUploadOutput(*out);
  if (out->EncodingType != "url") return out;
  Status decoded = QueryUnescapeInPlace(out->Key);
  return DecodedOrFail(std::move(*out), std::move(decoded), "CompleteMultipartUploadOutput");
}

Result<BaseModel> StrixClient::AbortMultipartUpload(AbortMultipartUploadInput* input,
                                                    const extensionOptions& ext) const {
  if (input == nullptr) return Fail("AbortMultipartUploadInput is nil");
  if (input->UploadId.empty()) return Fail("UploadId is empty");
  // There is nothing to read beyond the common fields, so a plain BaseModel is enough and the
  // result is returned as it is.
  return RunInto<BaseModel>([&](BaseModel& o) {
    return _doActionWithBucketAndKey("AbortMultipartUpload", HTTP_DELETE, input->Bucket, input->Key,
                                     *input, &o, true, ext);
  });
}

Result<ListPartsOutput> StrixClient::ListParts(ListPartsInput* input,
                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("ListPartsInput is nil");
  if (input->UploadId.empty()) return Fail("UploadId is empty");
  auto out = RunInto<ListPartsOutput>([&](ListPartsOutput& o) {
    return _doActionWithBucketAndKey("ListParts", HTTP_GET, input->Bucket, input->Key, *input, &o,
                                     true, ext);
  });
  // The test for failure must come first: a failed result has no output whose EncodingType could
  // be read.
  if (!out || out->EncodingType != "url") return out;
  Status decoded = QueryUnescapeInPlace(out->Key);
  return DecodedOrFail(std::move(*out), std::move(decoded), "ListPartsOutput");
}

Result<CopyPartOutput> StrixClient::CopyPart(CopyPartInput* input,
                                             const extensionOptions& ext) const {
  if (input == nullptr) return Fail("CopyPartInput is nil");
  if (input->UploadId.empty()) return Fail("UploadId is empty");
  // Source names made up only of spaces are refused here, before a request is sent.
  if (TrimSpace(input->CopySourceBucket).empty()) return Fail("Source bucket is empty");
  if (TrimSpace(input->CopySourceKey).empty()) return Fail("Source key is empty");
  auto out = RunInto<CopyPartOutput>([&](CopyPartOutput& o) {
    return _doActionWithBucketAndKey("CopyPart", HTTP_PUT, input->Bucket, input->Key, *input, &o,
                                     true, ext);
  });
  if (!out) return out;
  out->SseHeader = parseSseHeader(out->ResponseHeaders);
  // Copied from the input, as in UploadPart, to go with the part's ETag on completion.
  out->PartNumber = input->PartNumber;
  return out;
}

Result<ListMultipartUploadsOutput> StrixClient::ListMultipartUploads(
    ListMultipartUploadsInput* input, const extensionOptions& ext) const {
  if (input == nullptr) return Fail("ListMultipartUploadsInput is nil");
  auto out = RunInto<ListMultipartUploadsOutput>([&](ListMultipartUploadsOutput& o) {
    // Acts on the bucket, so it uses the call without a key, and no upload id is required.
    return doActionWithBucket("ListMultipartUploads", HTTP_GET, input->Bucket, *input, &o, ext);
  });
  if (!out || out->EncodingType != "url") return out;
  // Several names need unescaping here, not just Key, so a helper walks the markers, prefixes and
  // uploads.
  Status decoded = decodeListMultipartUploadsOutput(*out);
  return DecodedOrFail(std::move(*out), std::move(decoded), "ListMultipartUploadsOutput");
}

}  // namespace taskweave::strix
