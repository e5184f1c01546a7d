// The operations through a signed URL: every bucket and object operation but the metadata change,
// the fetch settings and the resumable transfers has a form "<Operation>WithSignedUrl" that sends
// the one request a URL signed elsewhere stands for (no keys needed), with the headers signed
// with it, and reads the answer into the keyed operation's output record. One attempt, no
// redirect followed. The signed header map is consumed by the call: a caller that sends the same
// request twice passes a fresh copy each time.
//
// The members are one table: each row names the operation (also its logged action name), its
// HTTP method, whether it takes a body (NONE, or STREAM: an optional Reader), how the answer
// body is read (XML, or RAW: kept as text), its output record and the step that follows a
// successful answer (signed_ops.cc). StrixClient declares one member per row (client.h).
#pragma once

// X(Operation, method, body, answer, output record, after-success step)
#define TW_STRIX_SIGNED_URL_MEMBERS(X)                                                            \
  X(ListBuckets, "GET", NONE, XML, ListBucketsOutput, noStep)                                     \
  X(CreateBucket, "PUT", STREAM, XML, BaseModel, noStep)                                          \
  X(DeleteBucket, "DELETE", NONE, XML, BaseModel, noStep)                                         \
  X(HeadBucket, "HEAD", NONE, XML, BaseModel, noStep)                                             \
  X(GetBucketMetadata, "HEAD", NONE, XML, GetBucketMetadataOutput, bucketMetadataStep)            \
  X(GetBucketLocation, "GET", NONE, XML, GetBucketLocationOutput, noStep)                         \
  X(GetBucketStorageInfo, "GET", NONE, XML, GetBucketStorageInfoOutput, noStep)                   \
  X(SetBucketStoragePolicy, "PUT", STREAM, XML, BaseModel, noStep)                                \
  X(GetBucketStoragePolicy, "GET", NONE, XML, GetBucketStoragePolicyOutput, noStep)               \
  X(SetBucketQuota, "PUT", STREAM, XML, BaseModel, noStep)                                        \
  X(GetBucketQuota, "GET", NONE, XML, GetBucketQuotaOutput, noStep)                               \
  X(ListObjects, "GET", NONE, XML, ListObjectsOutput, listObjectsStep)                            \
  X(ListVersions, "GET", NONE, XML, ListVersionsOutput, listVersionsStep)                         \
  X(ListMultipartUploads, "GET", NONE, XML, ListMultipartUploadsOutput, listUploadsStep)          \
  X(InitiateMultipartUpload, "POST", NONE, XML, InitiateMultipartUploadOutput, initiateStep)      \
  X(UploadPart, "PUT", STREAM, XML, UploadPartOutput, uploadPartStep)                             \
  X(CopyPart, "PUT", NONE, XML, CopyPartOutput, copyPartStep)                                     \
  X(ListParts, "GET", NONE, XML, ListPartsOutput, listPartsStep)                                  \
  X(CompleteMultipartUpload, "POST", STREAM, XML, CompleteMultipartUploadOutput, completeStep)    \
  X(AbortMultipartUpload, "DELETE", NONE, XML, BaseModel, noStep)                                 \
  X(SetBucketVersioning, "PUT", STREAM, XML, BaseModel, noStep)                                   \
  X(GetBucketVersioning, "GET", NONE, XML, GetBucketVersioningOutput, noStep)                     \
  X(SetBucketTagging, "PUT", STREAM, XML, BaseModel, noStep)                                      \
  X(GetBucketTagging, "GET", NONE, XML, GetBucketTaggingOutput, noStep)                           \
  X(DeleteBucketTagging, "DELETE", NONE, XML, BaseModel, noStep)                                  \
  X(SetBucketRequestPayment, "PUT", STREAM, XML, BaseModel, noStep)                               \
  X(GetBucketRequestPayment, "GET", NONE, XML, GetBucketRequestPaymentOutput, noStep)             \
  X(SetBucketAcl, "PUT", STREAM, XML, BaseModel, noStep)                                          \
  X(GetBucketAcl, "GET", NONE, XML, GetBucketAclOutput, noStep)                                   \
  X(SetBucketPolicy, "PUT", STREAM, XML, BaseModel, noStep)                                       \
  X(GetBucketPolicy, "GET", NONE, RAW, GetBucketPolicyOutput, noStep)                             \
  X(DeleteBucketPolicy, "DELETE", NONE, XML, BaseModel, noStep)                                   \
  X(SetBucketCors, "PUT", STREAM, XML, BaseModel, noStep)                                         \
  X(GetBucketCors, "GET", NONE, XML, GetBucketCorsOutput, noStep)                                 \
  X(DeleteBucketCors, "DELETE", NONE, XML, BaseModel, noStep)                                     \
  X(SetBucketWebsiteConfiguration, "PUT", STREAM, XML, BaseModel, noStep)                         \
  X(GetBucketWebsiteConfiguration, "GET", NONE, XML, GetBucketWebsiteConfigurationOutput, noStep) \
  X(DeleteBucketWebsiteConfiguration, "DELETE", NONE, XML, BaseModel, noStep)                     \
  X(SetBucketLoggingConfiguration, "PUT", STREAM, XML, BaseModel, noStep)                         \
  X(GetBucketLoggingConfiguration, "GET", NONE, XML, GetBucketLoggingConfigurationOutput, noStep) \
  X(SetBucketLifecycleConfiguration, "PUT", STREAM, XML, BaseModel, noStep)                       \
  X(GetBucketLifecycleConfiguration, "GET", NONE, XML, GetBucketLifecycleConfigurationOutput,     \
    noStep)                                                                                       \
  X(DeleteBucketLifecycleConfiguration, "DELETE", NONE, XML, BaseModel, noStep)                   \
  X(SetBucketNotification, "PUT", STREAM, XML, BaseModel, noStep)                                 \
  X(GetBucketNotification, "GET", NONE, XML, GetBucketNotificationOutput, noStep)                 \
  X(HeadObject, "HEAD", NONE, XML, BaseModel, noStep)                                             \
  X(PutObject, "PUT", STREAM, XML, PutObjectOutput, putObjectStep)                                \
  X(DeleteObject, "DELETE", NONE, XML, DeleteObjectOutput, deleteObjectStep)                      \
  X(GetObjectMetadata, "HEAD", NONE, XML, GetObjectMetadataOutput, objectMetadataStep)            \
  X(GetObject, "GET", NONE, XML, GetObjectOutput, getObjectStep)                                  \
  X(CopyObject, "PUT", NONE, XML, CopyObjectOutput, copyObjectStep)                               \
  X(SetObjectAcl, "PUT", STREAM, XML, BaseModel, noStep)                                          \
  X(GetObjectAcl, "GET", NONE, XML, GetObjectAclOutput, objectAclStep)                            \
  X(RestoreObject, "POST", STREAM, XML, BaseModel, noStep)                                        \
  X(DeleteObjects, "POST", STREAM, XML, DeleteObjectsOutput, deleteObjectsStep)

// The trailing parameter of a member by its body column.
#define TW_STRIX_SIGNED_URL_BODY_PARAM_NONE
#define TW_STRIX_SIGNED_URL_BODY_PARAM_STREAM , std::shared_ptr<Reader> data = nullptr
