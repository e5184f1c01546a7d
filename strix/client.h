// StrixClient: the handle of the object storage client. A cheap copyable value over a shared
// configuration that never changes after `New` and a shared HTTP client; copies share both, and
// any number of tasks may use one client (or its copies) at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/conf.h"
#include "strix/http.h"
#include "strix/pipeline.h"
#include "strix/signed_ops.h"

namespace taskweave::strix {

struct CreateSignedUrlInput;
struct CreateSignedUrlOutput;
struct CreateBrowserBasedSignatureInput;
struct CreateBrowserBasedSignatureOutput;
class IBaseModel;
struct BaseModel;
struct PutObjectInput;
struct PutFileInput;
struct PutObjectOutput;
struct DeleteObjectInput;
struct DeleteObjectOutput;
struct HeadObjectInput;
struct GetObjectMetadataInput;
struct GetObjectMetadataOutput;
struct GetObjectInput;
struct GetObjectOutput;
struct ListBucketsInput;
struct ListBucketsOutput;
struct CreateBucketInput;
struct ListObjectsInput;
struct ListObjectsOutput;
struct ListVersionsInput;
struct ListVersionsOutput;
struct SetBucketStoragePolicyInput;
struct GetBucketStoragePolicyOutput;
struct SetBucketQuotaInput;
struct GetBucketQuotaOutput;
struct GetBucketMetadataInput;
struct GetBucketMetadataOutput;
struct GetBucketStorageInfoOutput;
struct GetBucketLocationOutput;
struct SetBucketAclInput;
struct GetBucketAclOutput;
struct CopyObjectInput;
struct CopyObjectOutput;
struct SetObjectMetadataInput;
struct SetObjectMetadataOutput;
struct SetObjectAclInput;
struct GetObjectAclInput;
struct GetObjectAclOutput;
struct RestoreObjectInput;
struct DeleteObjectsInput;
struct DeleteObjectsOutput;
struct InitiateMultipartUploadInput;
struct InitiateMultipartUploadOutput;
struct UploadPartInput;
struct UploadPartOutput;
struct CompleteMultipartUploadInput;
struct CompleteMultipartUploadOutput;
struct AbortMultipartUploadInput;
struct ListPartsInput;
struct ListPartsOutput;
struct CopyPartInput;
struct CopyPartOutput;
struct ListMultipartUploadsInput;
struct ListMultipartUploadsOutput;
struct SetBucketVersioningInput;
struct GetBucketVersioningOutput;
struct SetBucketTaggingInput;
struct GetBucketTaggingOutput;
struct SetBucketRequestPaymentInput;
struct GetBucketRequestPaymentOutput;
struct SetBucketFetchJobInput;
struct SetBucketFetchJobOutput;
struct GetBucketFetchJobInput;
struct GetBucketFetchJobOutput;
struct SetBucketPolicyInput;
struct GetBucketPolicyOutput;
struct SetBucketCorsInput;
struct GetBucketCorsOutput;
struct SetBucketFetchPolicyInput;
struct GetBucketFetchPolicyInput;
struct GetBucketFetchPolicyOutput;
struct DeleteBucketFetchPolicyInput;
struct SetBucketWebsiteConfigurationInput;
struct GetBucketWebsiteConfigurationOutput;
struct SetBucketLoggingConfigurationInput;
struct GetBucketLoggingConfigurationOutput;
struct SetBucketLifecycleConfigurationInput;
struct GetBucketLifecycleConfigurationOutput;
struct SetBucketNotificationInput;
struct UploadFileInput;
struct DownloadFileInput;
struct GetBucketNotificationOutput;

class StrixClient {
 public:
  StrixClient(std::shared_ptr<const config> conf, std::shared_ptr<HttpClient> httpClient)
      : conf(std::move(conf)), httpClient(std::move(httpClient)) {}

  // Trims the three values and stores them in the first BasicSecurityProvider; later requests
  // sign with them.
  void Refresh(std::string_view ak, std::string_view sk, std::string_view securityToken) const;
  // The first provider's answer with both keys non-empty, else the empty holder.
  SecurityPtr getSecurity() const;
  // Closes the idle connections of the transport; the client stays usable.
  void Close() const;

  // Signs the request in place (Host, Date, token, content hash and Authorization headers) and
  // returns the URL to send. hostName empty: the host of the request URL. (signing.cc)
  Result<std::string> doAuth(std::string_view method, std::string_view bucketName,
                             std::string_view objectKey, const ParamMap& params, HeaderMap& headers,
                             std::string_view hostName) const;

  // A URL signed in its query for one operation, and the headers it must be sent with. Fails
  // with "CreateSignedUrlInput is nil" for a null input. (signed_url.cc)
  Result<CreateSignedUrlOutput> CreateSignedUrl(CreateSignedUrlInput* input) const;
  // The query-string signing proper; changes both maps.
  Result<std::string> doAuthTemporary(std::string_view method, std::string_view bucketName,
                                      std::string_view objectKey, ParamMap& params,
                                      HeaderMap& headers, std::int64_t expires) const;
  // A POST policy for browser uploads and its signature.
  Result<CreateBrowserBasedSignatureOutput> CreateBrowserBasedSignature(
      CreateBrowserBasedSignatureInput* input) const;

  // --- object operations (object.cc) ---
  // Retried only when the caller's Body is a StringReader. May replace input.Body by a
  // readerWrapper limited to ContentLength and writes a guessed ContentType back.
  Result<PutObjectOutput> PutObject(PutObjectInput* input, const extensionOptions& ext = {}) const;
  // Streams the file; may lower input.ContentLength to the file size.
  Result<PutObjectOutput> PutFile(PutFileInput* input, const extensionOptions& ext = {}) const;
  Result<DeleteObjectOutput> DeleteObject(DeleteObjectInput* input,
                                          const extensionOptions& ext = {}) const;
  Result<BaseModel> HeadObject(HeadObjectInput* input, const extensionOptions& ext = {}) const;
  Result<GetObjectMetadataOutput> GetObjectMetadata(GetObjectMetadataInput* input,
                                                    const extensionOptions& ext = {}) const;
  // The output's Body is the reply's body, unread: the caller reads and closes it.
  Result<GetObjectOutput> GetObject(GetObjectInput* input, const extensionOptions& ext = {}) const;

  // --- bucket operations (bucket.cc) ---
  Result<ListBucketsOutput> ListBuckets(ListBucketsInput* input,
                                        const extensionOptions& ext = {}) const;
  Result<BaseModel> CreateBucket(CreateBucketInput* input, const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucket(std::string_view bucketName,
                                 const extensionOptions& ext = {}) const;
  Result<BaseModel> HeadBucket(std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<GetBucketMetadataOutput> GetBucketMetadata(GetBucketMetadataInput* input,
                                                    const extensionOptions& ext = {}) const;
  Result<ListObjectsOutput> ListObjects(ListObjectsInput* input,
                                        const extensionOptions& ext = {}) const;
  Result<ListVersionsOutput> ListVersions(ListVersionsInput* input,
                                          const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketStoragePolicy(SetBucketStoragePolicyInput* input,
                                           const extensionOptions& ext = {}) const;
  Result<GetBucketStoragePolicyOutput> GetBucketStoragePolicy(
      std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketQuota(SetBucketQuotaInput* input,
                                   const extensionOptions& ext = {}) const;
  Result<GetBucketQuotaOutput> GetBucketQuota(std::string_view bucketName,
                                              const extensionOptions& ext = {}) const;
  Result<GetBucketStorageInfoOutput> GetBucketStorageInfo(std::string_view bucketName,
                                                          const extensionOptions& ext = {}) const;
  Result<GetBucketLocationOutput> GetBucketLocation(std::string_view bucketName,
                                                    const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketAcl(SetBucketAclInput* input, const extensionOptions& ext = {}) const;
  Result<GetBucketAclOutput> GetBucketAcl(std::string_view bucketName,
                                          const extensionOptions& ext = {}) const;

  // --- object copy and metadata change (copy.cc) ---
  // Both fail before sending when the source bucket or key is blank.
  Result<CopyObjectOutput> CopyObject(CopyObjectInput* input,
                                      const extensionOptions& ext = {}) const;
  Result<SetObjectMetadataOutput> SetObjectMetadata(SetObjectMetadataInput* input,
                                                    const extensionOptions& ext = {}) const;

  // --- object ACL, restore and multi-delete (object_acl.cc) ---
  Result<BaseModel> SetObjectAcl(SetObjectAclInput* input, const extensionOptions& ext = {}) const;
  Result<GetObjectAclOutput> GetObjectAcl(GetObjectAclInput* input,
                                          const extensionOptions& ext = {}) const;
  Result<BaseModel> RestoreObject(RestoreObjectInput* input,
                                  const extensionOptions& ext = {}) const;
  // With encoding type "url" (any case) the input's keys are rewritten in their encoded form.
  Result<DeleteObjectsOutput> DeleteObjects(DeleteObjectsInput* input,
                                            const extensionOptions& ext = {}) const;

  // --- multipart uploads (multipart.cc) ---
  // May write a guessed ContentType into the input.
  Result<InitiateMultipartUploadOutput> InitiateMultipartUpload(
      InitiateMultipartUploadInput* input, const extensionOptions& ext = {}) const;
  // Works on a copy of the input; parts of one upload may be sent at once from several tasks.
  // Retried only for a StringReader body or a file slice.
  Result<UploadPartOutput> UploadPart(UploadPartInput* input,
                                      const extensionOptions& ext = {}) const;
  // Sorts input.Parts by part number in place.
  Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(
      CompleteMultipartUploadInput* input, const extensionOptions& ext = {}) const;
  Result<BaseModel> AbortMultipartUpload(AbortMultipartUploadInput* input,
                                         const extensionOptions& ext = {}) const;
  Result<ListPartsOutput> ListParts(ListPartsInput* input, const extensionOptions& ext = {}) const;
  Result<CopyPartOutput> CopyPart(CopyPartInput* input, const extensionOptions& ext = {}) const;
  Result<ListMultipartUploadsOutput> ListMultipartUploads(ListMultipartUploadsInput* input,
                                                          const extensionOptions& ext = {}) const;

  // --- bucket settings (bucket_settings.cc) ---
  Result<BaseModel> SetBucketVersioning(SetBucketVersioningInput* input,
                                        const extensionOptions& ext = {}) const;
  Result<GetBucketVersioningOutput> GetBucketVersioning(std::string_view bucketName,
                                                        const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketTagging(SetBucketTaggingInput* input,
                                     const extensionOptions& ext = {}) const;
  Result<GetBucketTaggingOutput> GetBucketTagging(std::string_view bucketName,
                                                  const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketTagging(std::string_view bucketName,
                                        const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketRequestPayment(SetBucketRequestPaymentInput* input,
                                            const extensionOptions& ext = {}) const;
  Result<GetBucketRequestPaymentOutput> GetBucketRequestPayment(
      std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<SetBucketFetchJobOutput> SetBucketFetchJob(SetBucketFetchJobInput* input,
                                                    const extensionOptions& ext = {}) const;
  Result<GetBucketFetchJobOutput> GetBucketFetchJob(GetBucketFetchJobInput* input,
                                                    const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketPolicy(SetBucketPolicyInput* input,
                                    const extensionOptions& ext = {}) const;
  // The answer body as it is, in Policy.
  Result<GetBucketPolicyOutput> GetBucketPolicy(std::string_view bucketName,
                                                const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketPolicy(std::string_view bucketName,
                                       const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketCors(SetBucketCorsInput* input,
                                  const extensionOptions& ext = {}) const;
  Result<GetBucketCorsOutput> GetBucketCors(std::string_view bucketName,
                                            const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketCors(std::string_view bucketName,
                                     const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketFetchPolicy(SetBucketFetchPolicyInput* input,
                                         const extensionOptions& ext = {}) const;
  Result<GetBucketFetchPolicyOutput> GetBucketFetchPolicy(GetBucketFetchPolicyInput* input,
                                                          const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketFetchPolicy(DeleteBucketFetchPolicyInput* input,
                                            const extensionOptions& ext = {}) const;

  // --- bucket configuration documents (bucket_config.cc) ---
  Result<BaseModel> SetBucketWebsiteConfiguration(SetBucketWebsiteConfigurationInput* input,
                                                  const extensionOptions& ext = {}) const;
  Result<GetBucketWebsiteConfigurationOutput> GetBucketWebsiteConfiguration(
      std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketWebsiteConfiguration(std::string_view bucketName,
                                                     const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketLoggingConfiguration(SetBucketLoggingConfigurationInput* input,
                                                  const extensionOptions& ext = {}) const;
  Result<GetBucketLoggingConfigurationOutput> GetBucketLoggingConfiguration(
      std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketLifecycleConfiguration(SetBucketLifecycleConfigurationInput* input,
                                                    const extensionOptions& ext = {}) const;
  Result<GetBucketLifecycleConfigurationOutput> GetBucketLifecycleConfiguration(
      std::string_view bucketName, const extensionOptions& ext = {}) const;
  Result<BaseModel> DeleteBucketLifecycleConfiguration(std::string_view bucketName,
                                                       const extensionOptions& ext = {}) const;
  Result<BaseModel> SetBucketNotification(SetBucketNotificationInput* input,
                                          const extensionOptions& ext = {}) const;
  // Under the S3 schemes the events read back under the client's names ("" when unknown).
  Result<GetBucketNotificationOutput> GetBucketNotification(std::string_view bucketName,
                                                            const extensionOptions& ext = {}) const;

  // --- resumable transfers (upload_file.cc, download_file.cc) ---
  // Writes its defaults into the input. Blocks until the upload is complete or has failed.
  Result<CompleteMultipartUploadOutput> UploadFile(UploadFileInput* input,
                                                   const extensionOptions& ext = {}) const;
  // Writes its defaults into the input; returns the object's metadata read at the start. Blocks
  // until the target file is in place or the download has failed.
  Result<GetObjectMetadataOutput> DownloadFile(DownloadFileInput* input,
                                               const extensionOptions& ext = {}) const;

  // --- operations through a signed URL (signed_ops.cc, signed_ops.h) ---
#define TW_STRIX_DECLARE_SIGNED_URL_MEMBER(Operation, Method, Body, Answer, Output, After) \
  Result<Output> Operation##WithSignedUrl(                                                 \
      std::string_view signedUrl,                                                          \
      HeaderMap& actualSignedRequestHeaders TW_STRIX_SIGNED_URL_BODY_PARAM_##Body) const;
  TW_STRIX_SIGNED_URL_MEMBERS(TW_STRIX_DECLARE_SIGNED_URL_MEMBER)
#undef TW_STRIX_DECLARE_SIGNED_URL_MEMBER
  // A PUT of a local file through a signed URL: the signed Content-Length (when given) bytes of
  // it, all of it without one; a path of blanks sends an empty body. Fails before sending with
  // "ContentLength is larger than fileSize" when the file is shorter than that length.
  Result<PutObjectOutput> PutFileWithSignedUrl(std::string_view signedUrl,
                                               HeaderMap& actualSignedRequestHeaders,
                                               std::string_view sourceFile) const;

  // --- the request pipeline (pipeline.cc) ---
  // Each serialises input, sends it and fills output (XML or JSON body); output may be null.
  Status doActionWithBucket(std::string_view action, std::string_view method,
                            std::string_view bucketName, ISerializable& input, IBaseModel* output,
                            const extensionOptions& ext) const;
  Status doActionWithBucketV2(std::string_view action, std::string_view method,
                              std::string_view bucketName, ISerializable& input, IBaseModel* output,
                              const extensionOptions& ext) const;
  Status _doActionWithBucketAndKey(std::string_view action, std::string_view method,
                                   std::string_view bucketName, std::string_view objectKey,
                                   ISerializable& input, IBaseModel* output, bool repeatable,
                                   const extensionOptions& ext) const;
  Status doActionWithBucketAndKeyV2(std::string_view action, std::string_view method,
                                    std::string_view bucketName, std::string_view objectKey,
                                    ISerializable& input, IBaseModel* output,
                                    const extensionOptions& ext) const;
  Status doAction(std::string_view action, std::string_view method, std::string_view bucketName,
                  std::string_view objectKey, ISerializable& input, IBaseModel* output,
                  bool xmlResult, bool repeatable, const extensionOptions& ext) const;
  // The send loop: signs, sends, retries and follows redirects. The reply comes back unread.
  Result<HttpResponse> doHTTP(std::string_view method, std::string_view bucketName,
                              std::string_view objectKey, const ParamMap& params, HeaderMap headers,
                              BodyData data, bool repeatable) const;
  // One exchange through a pre-signed URL; Host and Content-Length are taken out of headers.
  Status doHTTPWithSignedURL(std::string_view action, std::string_view method,
                             std::string_view signedUrl, HeaderMap& actualSignedRequestHeaders,
                             std::shared_ptr<Reader> data, IBaseModel* output,
                             bool xmlResult) const;

  // A redirect goes only to the endpoint's own scheme, host and port, or to bucket.host.
  bool redirectAllowed(const Url& target, std::string_view bucketName) const;

  // Shared by all copies. The configuration is read-only.
  std::shared_ptr<const config> conf;
  std::shared_ptr<HttpClient> httpClient;
};

// Builds a client: the configurers apply in order, then the endpoint is parsed and the defaults
// are applied, then the transport is built unless one was supplied. Fails with
// "endpoint is not set" or the proxy URL's parse error.
Result<StrixClient> New(std::string_view ak, std::string_view sk, std::string_view endpoint,
                        const std::vector<configurer>& configurers = {});

}  // namespace taskweave::strix
