// UploadFile of StrixClient (client.h): one local file uploaded as one object through a
// multipart upload, up to TaskNum parts at a time on a routine pool. With a checkpoint the
// upload survives a failed call: the checkpoint file, rewritten after every finished part, lets
// a later call with the same input for the unchanged file send only the missing parts under the
// same upload id. The call writes its defaults back into the input; the input must not be shared
// with another call running at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strix/object.h"
#include "strix/xml.h"

namespace taskweave::strix {

inline constexpr std::int64_t kMinUploadPartSize = 102400;
inline constexpr std::int64_t kMaxUploadPartSize = 5368709120;
inline constexpr std::int64_t kMaxUploadParts = 10000;

struct UploadFileInput : ObjectOperationInput {
  std::string ContentType;
  std::string UploadFile;     // the local file
  std::int64_t PartSize = 0;  // kept within kMinUploadPartSize..kMaxUploadPartSize
  int TaskNum = 0;            // 0 or less: 1
  bool EnableCheckpoint = false;
  std::string CheckpointFile;  // empty with the checkpoint on: UploadFile + ".uploadfile_record"
  std::string EncodingType;
};

struct FileStatus {
  std::int64_t LastModified = 0;  // whole seconds since the epoch
  std::int64_t Size = 0;
};
TW_XML_RECORD(FileStatus, AnyRoot("FileInfo"), Field("LastModified", &FileStatus::LastModified),
              Field("Size", &FileStatus::Size))

struct UploadPartInfo {
  std::int64_t PartNumber = 0;
  std::string Etag;
  std::int64_t PartSize = 0;
  std::int64_t Offset = 0;
  bool IsCompleted = false;
};
TW_XML_RECORD(UploadPartInfo, AnyRoot("UploadPart"),
              Field("PartNumber", &UploadPartInfo::PartNumber),
              Field("Etag", &UploadPartInfo::Etag), Field("PartSize", &UploadPartInfo::PartSize),
              Field("Offset", &UploadPartInfo::Offset),
              Field("IsCompleted", &UploadPartInfo::IsCompleted))

struct UploadCheckpoint {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::string UploadFile;
  FileStatus FileInfo;
  std::vector<UploadPartInfo> UploadParts;
};
TW_XML_RECORD(UploadCheckpoint, Root("UploadFileCheckpoint"),
              Field("Bucket", &UploadCheckpoint::Bucket), Field("Key", &UploadCheckpoint::Key),
              Field("UploadId", &UploadCheckpoint::UploadId, xml::kOmitEmpty),
              Field("FileUrl", &UploadCheckpoint::UploadFile),
              Field("FileInfo", &UploadCheckpoint::FileInfo),
              Field("UploadParts>UploadPart", &UploadCheckpoint::UploadParts))

// The parts of a file of fileSize bytes: at most kMaxUploadParts (the part size grows when
// needed), numbered from 1, contiguous; one empty part for an empty file. Fails with "The source
// upload file is too large" when a part would exceed kMaxUploadPartSize.
Result<std::vector<UploadPartInfo>> sliceFile(std::int64_t partSize, std::int64_t fileSize);

}  // namespace taskweave::strix
