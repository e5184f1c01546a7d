// DownloadFile of StrixClient (client.h): one object downloaded into a local file in byte
// ranges, up to TaskNum at a time on a routine pool, each written at its place in a temporary
// file of the object's full size that is renamed to the target at the end. With a checkpoint
// the download survives a failed call: a later call for the unchanged object fetches only the
// missing ranges. The call writes its defaults back into the input; the input must not be shared
// with another call running at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strix/bucket.h"
#include "strix/object.h"
#include "strix/xml.h"

namespace taskweave::strix {

inline constexpr std::int64_t kDefaultDownloadPartSize = 9437184;

struct DownloadFileInput : GetObjectMetadataInput {
  std::string IfMatch;
  std::string IfNoneMatch;
  TimePoint IfModifiedSince{};
  TimePoint IfUnmodifiedSince{};
  // Empty: the object key, which must then be a relative path without ".." segments.
  std::string DownloadFile;
  std::int64_t PartSize = 0;  // 0 or less: kDefaultDownloadPartSize
  int TaskNum = 0;            // 0 or less: 1
  bool EnableCheckpoint = false;
  std::string
      CheckpointFile;  // empty with the checkpoint on: DownloadFile + ".downloadfile_record"
};

struct ObjectInfo {
  std::int64_t LastModified = 0;  // whole seconds since the epoch
  std::int64_t Size = 0;
  std::string ETag;
};
TW_XML_RECORD(ObjectInfo, AnyRoot("ObjectInfo"), Field("LastModified", &ObjectInfo::LastModified),
              Field("Size", &ObjectInfo::Size), Field("ETag", &ObjectInfo::ETag))

struct TempFileInfo {
  std::string TempFileUrl;
  std::int64_t Size = 0;
};
TW_XML_RECORD(TempFileInfo, AnyRoot("TempFileInfo"),
              Field("TempFileUrl", &TempFileInfo::TempFileUrl), Field("Size", &TempFileInfo::Size))

struct DownloadPartInfo {
  std::int64_t PartNumber = 0;
  std::int64_t RangeEnd = 0;  // inclusive
  std::int64_t Offset = 0;
  bool IsCompleted = false;
};
TW_XML_RECORD(DownloadPartInfo, AnyRoot("DownloadPart"),
              Field("PartNumber", &DownloadPartInfo::PartNumber),
              Field("RangeEnd", &DownloadPartInfo::RangeEnd),
              Field("Offset", &DownloadPartInfo::Offset),
              Field("IsCompleted", &DownloadPartInfo::IsCompleted))

struct DownloadCheckpoint {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string DownloadFile;
  strix::ObjectInfo ObjectInfo;
  strix::TempFileInfo TempFileInfo;
  std::vector<DownloadPartInfo> DownloadParts;
};
TW_XML_RECORD(DownloadCheckpoint, Root("DownloadFileCheckpoint"),
              Field("Bucket", &DownloadCheckpoint::Bucket), Field("Key", &DownloadCheckpoint::Key),
              Field("VersionId", &DownloadCheckpoint::VersionId, xml::kOmitEmpty),
              Field("FileUrl", &DownloadCheckpoint::DownloadFile),
              Field("ObjectInfo", &DownloadCheckpoint::ObjectInfo),
              Field("TempFileInfo", &DownloadCheckpoint::TempFileInfo),
              Field("DownloadParts>DownloadPart", &DownloadCheckpoint::DownloadParts))

// The ranges of an object of objectSize bytes, numbered from 1, contiguous; one range 0-0 for
// an empty object.
std::vector<DownloadPartInfo> sliceObject(std::int64_t objectSize, std::int64_t partSize);

}  // namespace taskweave::strix
