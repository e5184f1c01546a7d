/*
 * Builds the PUT headers for a server-side copy and for an in-place metadata change, and reads the
 * reply headers back into the output records. Each client method rejects a null input, runs the
 * request through the shared bucket-and-key action, and calls its Parse function only after that
 * has succeeded. The isStrix flag given to trans picks the "x-strix-" or "x-amz-" prefix. The
 * Parse functions look most names up without that prefix, so ResponseHeaders must already hold the
 * shortened names by then.
 */
#include "strix/copy.h"

#include "strix/call.h"
#include "strix/client.h"
#include "strix/text.h"

namespace taskweave::strix {

std::string copySourceValue(std::string_view bucket, std::string_view key,
                            std::string_view versionId) {
  // Bucket "src", key "dir/a b.txt" and version "0042" give "src/dir%2Fa+b.txt?versionId=0042".
  // The slash added here stays literal while those inside the key are escaped, so the two cannot
  // be confused.
  std::string out(bucket);
  out += '/';
  out += UrlEncode(key, false);
  if (!versionId.empty()) {
    out += "?versionId=";
    out += versionId;
  }
  return out;
}

void setCopySourceSseHeader(HeaderMap& h, const ISseHeader* source, bool isStrix) {
  // A null source also yields null from the cast, so an unset header and one of another encryption
  // kind leave by the same return.
  const auto* c = dynamic_cast<const SseCHeader*>(source);
  if (c == nullptr) return;
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  HeaderSet(h, prefix + "copy-source-server-side-encryption-customer-algorithm",
            c->GetEncryption());
  HeaderSet(h, prefix + "copy-source-server-side-encryption-customer-key", c->GetKey());
  HeaderSet(h, prefix + "copy-source-server-side-encryption-customer-key-MD5", c->GetKeyMD5());
}

Result<Serialized> CopyObjectInput::trans(bool isStrix) {
  // The base class writes the headers of the new object first, and its failure is returned
  // unchanged. The reference h points into out, so what is added below is part of the result.
  auto out = ObjectOperationInput::trans(isStrix);
  if (!out) return out;
  HeaderMap& h = out->headers;
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  HeaderSet(h, prefix + "copy-source",
            copySourceValue(CopySourceBucket, CopySourceKey, CopySourceVersionId));
  if (!MetadataDirective.empty()) {
    HeaderSet(h, prefix + "metadata-directive", MetadataDirective);
    // The match is exact: "replace" is still sent as the directive, but the six content headers
    // are then left out.
    if (MetadataDirective == "REPLACE") {
      // Naming the pair type on the first entry lets the compiler deduce the list type for the
      // bare braces after it.
      for (const auto& [name, value] :
           {std::pair<const char*, const std::string&>{"cache-control", CacheControl},
            {"content-disposition", ContentDisposition},
            {"content-encoding", ContentEncoding},
            {"content-language", ContentLanguage},
            {"content-type", ContentType},
            {"expires", Expires}}) {
        if (!value.empty()) HeaderSet(h, name, value);
      }
    }
  }
  if (!CopySourceIfMatch.empty()) HeaderSet(h, prefix + "copy-source-if-match", CopySourceIfMatch);
  if (!CopySourceIfNoneMatch.empty()) {
    HeaderSet(h, prefix + "copy-source-if-none-match", CopySourceIfNoneMatch);
  }
  // The epoch means unset, so a condition at exactly that instant cannot be sent.
  if (CopySourceIfModifiedSince != TimePoint{}) {
    HeaderSet(h, prefix + "copy-source-if-modified-since",
              FormatUtcToRfc1123(CopySourceIfModifiedSince));
  }
  if (CopySourceIfUnmodifiedSince != TimePoint{}) {
    HeaderSet(h, prefix + "copy-source-if-unmodified-since",
              FormatUtcToRfc1123(CopySourceIfUnmodifiedSince));
  }
  setCopySourceSseHeader(h, SourceSseHeader.get(), isStrix);
  if (!SuccessActionRedirect.empty())
    HeaderSet(h, "success_action_redirect", SuccessActionRedirect);
  return out;
}

taskweave::Status CopyObjectOutput::decodeXmlBody(std::string_view body) {
  // Fills only LastModified and ETag, the fields registered for the XML record; the rest comes
  // from the headers in ParseCopyObjectOutput.
  return xml::Unmarshal(body, *this);
}

Result<Serialized> SetObjectMetadataInput::trans(bool isStrix) {
  Serialized out;
  out.params["metadata"] = "";
  if (!VersionId.empty()) out.params["versionId"] = VersionId;
  HeaderMap& h = out.headers;
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  // Unlike a copy, which omits an empty directive, this request falls back to a default one.
  HeaderSet(h, prefix + "metadata-directive",
            MetadataDirective.empty() ? std::string("REPLACE_NEW") : MetadataDirective);
  // Sent whatever the directive is; empty values are left out.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"Cache-Control", CacheControl},
        {"Content-Disposition", ContentDisposition},
        {"Content-Encoding", ContentEncoding},
        {"Content-Language", ContentLanguage},
        {"Content-Type", ContentType},
        {"Expires", Expires}}) {
    if (!value.empty()) HeaderSet(h, name, value);
  }
  if (!WebsiteRedirectLocation.empty()) {
    HeaderSet(h, prefix + "website-redirect-location", WebsiteRedirectLocation);
  }
  if (!StorageClass.empty()) {
    // "WARM" goes out as "STANDARD_IA" under the "x-amz-" prefix and as "WARM" under "x-strix-".
    HeaderSet(h, prefix + "storage-class", storageClassForRequest(StorageClass, isStrix));
  }
  for (const auto& [key, value] : Metadata) {
    // The key " owner " becomes "x-amz-meta-owner", so keys that differ only in surrounding space
    // share one header name.
    HeaderSet(h, prefix + "meta-" + std::string(TrimSpace(key)), value);
  }
  return out;
}

void ParseCopyObjectOutput(CopyObjectOutput& output) {
  const HeaderMap& h = output.ResponseHeaders;
  output.VersionId = HeaderFirst(h, "version-id");
  output.SseHeader = parseSseHeader(h);
  output.CopySourceVersionId = HeaderFirst(h, "copy-source-version-id");
}

void ParseSetObjectMetadataOutput(SetObjectMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  // The default-class header wins when both are present; with neither, StorageClass keeps the
  // value it had.
  if (auto v = HeaderGet(h, "x-default-storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*v);
  } else if (auto sc = HeaderGet(h, "storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*sc);
  }
  output.MetadataDirective = HeaderFirst(h, "metadata-directive");
  output.CacheControl = HeaderFirst(h, "cache-control");
  output.ContentDisposition = HeaderFirst(h, "content-disposition");
  output.ContentEncoding = HeaderFirst(h, "content-encoding");
  output.ContentLanguage = HeaderFirst(h, "content-language");
  output.ContentType = HeaderFirst(h, "content-type");
  output.Expires = HeaderFirst(h, "expires");
  output.WebsiteRedirectLocation = HeaderFirst(h, "website-redirect-location");
  moveMetadataHeaders(h, output.Metadata);
}

Result<CopyObjectOutput> StrixClient::CopyObject(CopyObjectInput* input,
                                                 const extensionOptions& ext) const {
  if (input == nullptr) return Fail("CopyObjectInput is nil");
  // Trimming serves the check only: a name of nothing but spaces is refused, while an accepted one
  // is sent with its spaces.
  if (TrimSpace(input->CopySourceBucket).empty()) return Fail("Source bucket is empty");
  if (TrimSpace(input->CopySourceKey).empty()) return Fail("Source key is empty");
  auto out = RunInto<CopyObjectOutput>([&](CopyObjectOutput& o) {
    return _doActionWithBucketAndKey("CopyObject", HTTP_PUT, input->Bucket, input->Key, *input, &o,
                                     true, ext);
  });
  if (out) ParseCopyObjectOutput(*out);
  return out;
}

Result<SetObjectMetadataOutput> StrixClient::SetObjectMetadata(SetObjectMetadataInput* input,
                                                               const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetObjectMetadataInput is nil");
  auto out = RunInto<SetObjectMetadataOutput>([&](SetObjectMetadataOutput& o) {
    return _doActionWithBucketAndKey("SetObjectMetadata", HTTP_PUT, input->Bucket, input->Key,
                                     *input, &o, true, ext);
  });
  if (out) ParseSetObjectMetadataOutput(*out);
  return out;
}

}  // namespace taskweave::strix
