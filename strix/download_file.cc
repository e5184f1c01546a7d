// The resumable download: the object's metadata is read, the checkpoint checked against it (or
// the object sliced and a temporary file of its full size made), the ranges not yet done go to a
// routine pool and stream from each reply into the temporary file at their offset, and the
// temporary file is renamed to the target. A range counts only when the service answered with
// exactly its bytes.
#include "strix/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "strix/checkpoint.h"
#include "strix/client.h"
#include "strix/log.h"
#include "strix/routine_pool.h"
#include "strix/tables.h"
#include "strix/text.h"

namespace taskweave::strix {
namespace {

namespace fs = std::filesystem;

constexpr int kDownloadQueueSlots = 10000;
constexpr std::size_t kReadChunk = 8192;
// Eight full reads of kReadChunk fill this buffer exactly, 8 x 8192 = 65536, so a body that
// arrives in full chunks costs one positioned write for eight reads.
constexpr std::size_t kWriteBuffer = 65536;

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// A key that, taken as a local path, stays below the working directory.
bool SafeRelativePath(std::string_view key) {
  // An empty key names no file and a leading slash would make the path absolute, so both are
  // refused before the segments are looked at.
  if (key.empty() || key.front() == '/') return false;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    // Whole segments are compared, so "a/../b" is refused while "a..b/c" passes. Empty segments,
    // as in "a//b" or after a trailing slash, pass too.
    if (key.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Walks the list with the offset the following range must start at. For size 10 the ranges 0-3,
// 4-7 and 8-9 move next to 4, 8 and 10, which equals size. A gap, an overlap, a reversed range or
// a wrong number ends the walk with false. The number check also matters to
// downloadFileConcurrent, which uses PartNumber - 1 as an index into the list.
bool RangesCover(const std::vector<DownloadPartInfo>& parts, std::int64_t size) {
  if (parts.empty()) return false;
  // An empty object has the single placeholder range that sliceObject makes. Its RangeEnd is not
  // looked at here; runRange sets the request's range to 0-0 itself.
  if (size == 0) return parts.size() == 1 && parts[0].PartNumber == 1 && parts[0].Offset == 0;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const DownloadPartInfo& p = parts[i];
    if (p.PartNumber != static_cast<std::int64_t>(i) + 1 || p.Offset != next ||
        p.RangeEnd < p.Offset) {
      return false;
    }
    next = p.RangeEnd + 1;
  }
  return next == size;
}

// Streams body into the file at path from offset: 8 KiB reads, 64 KiB positioned writes. At
// most limit bytes are written; reading stops once the body has given more. Returns the bytes
// the body gave.
Result<std::int64_t> updateDownloadFile(const std::string& path, std::int64_t offset,
                                        std::int64_t limit, ReadCloser& body) {
  // There is no O_CREAT or O_TRUNC: prepareTempFile has made the file, and other tasks may be
  // writing their ranges into it through their own descriptors.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    doLog(Level::kError, "Failed to open file [%s].", path);
    return Fail(ErrnoText("open", path, errno));
  }
  auto closeFd = [&] {
    if (::close(fd) != 0) {
      doLog(Level::kWarn, "Failed to close file with error [%v].", ErrnoText("close", path, errno));
    }
  };
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  std::int64_t written = 0;
  auto flush = [&]() -> Status {
    std::size_t done = 0;
    while (done < buffer.size()) {
      // pwrite takes its position as an argument. done counts within the present buffer and
      // written over the whole call, and both advance by n, so after a short write the rest goes
      // on at the right place.
      const ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done, offset + written);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again with done and written unchanged.
        if (errno == EINTR) continue;
        const std::string err = ErrnoText("write", path, errno);
        doLog(Level::kError, "Failed to write to file with error [%v].", err);
        return Fail(err);
      }
      // A write of zero bytes makes no progress and would keep this loop spinning, so it counts as
      // a failure.
      if (n == 0) {
        const std::string err =
            common::gofmt::Sprintf("Failed to write to file [%s], expect: [%d], actual: [%d]", path,
                                   buffer.size() - done, 0);
        doLog(Level::kError, "%s", err);
        return Fail(err);
      }
      done += static_cast<std::size_t>(n);
      written += n;
    }
    buffer.clear();
    return Ok();
  };
  char chunk[kReadChunk];
  std::int64_t received = 0;
  // The <= allows one more read once exactly limit bytes have come, which is how a body that is
  // too long gets noticed. With limit 100 and 20 further bytes, received becomes 120 and runRange
  // rejects the range.
  while (received <= limit) {
    auto n = body.Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      doLog(Level::kError, "Failed to read response body with error [%v].", n.error());
      closeFd();
      return Fail(std::move(n).error());
    }
    // A read of zero bytes is taken as the end of the body. A body shorter than limit also ends
    // here, and the caller finds out from the returned count.
    if (*n == 0) break;
    // Cuts the chunk at the end of the range while received counts it in full. With limit 100,
    // received 90 and a chunk of 20, keep is 10 and received becomes 110, so the neighbouring
    // range's bytes are not overwritten.
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(*n), std::max<std::int64_t>(0, limit - received)));
    received += static_cast<std::int64_t>(*n);
    // Flushing before the append keeps the buffer within its reserved size. keep is at most
    // kReadChunk, so a chunk fits into the emptied buffer.
    if (buffer.size() + keep > kWriteBuffer) {
      if (Status st = flush(); !st) {
        closeFd();
        return Fail(std::move(st).error());
      }
    }
    buffer.append(chunk, keep);
  }
  if (Status st = flush(); !st) {
    doLog(Level::kError, "Failed to flush file with error [%v].", st.error());
    closeFd();
    return Fail(std::move(st).error());
  }
  closeFd();
  return received;
}

// The temporary file at full size, its directory made when missing.
Status prepareTempFile(const std::string& path, std::int64_t size) {
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent path, which stat would not find; it means the working
  // directory.
  if (parent.empty()) parent = ".";
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    doLog(Level::kDebug, "Failed to stat path with error [%v].",
          ErrnoText("stat", parent.string(), errno));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      const std::string err = "mkdir " + parent.string() + ": " + ec.message();
      doLog(Level::kError, "Failed to make dir with error [%v].", err);
      return Fail(err);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    doLog(Level::kError, "Cannot create folder [%s] due to a same file exists.", parent.string());
    return Fail("cannot create folder [" + parent.string() + "] due to a same file exists");
  }
  // O_TRUNC drops what an earlier attempt left behind. resumeDownload therefore calls this
  // function just for a fresh start, not when it resumes from a checkpoint.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    doLog(Level::kError, "Failed to open temp download file [%s].", path);
    return Fail(ErrnoText("open", path, err));
  }
  Status result;
  // The full size is set before any range arrives. isValid later compares the size on disk with
  // the object's size, so a file that grew with the writes could be turned down on resuming.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const std::string err = ErrnoText("truncate", path, errno);
    doLog(Level::kWarn, "Failed to create file with error [%v].", err);
    // The other way: the last byte written.
    const char a = 'a';
    // Writing at size - 1 extends the file: for size 10 the byte at position 9 makes it 10 bytes
    // long. The range that covers this position overwrites the placeholder. For size 0 the
    // truncating open has already given the right length. When this write works, the failed
    // ftruncate is not reported as an error.
    if (size > 0 && ::pwrite(fd, &a, 1, static_cast<off_t>(size - 1)) != 1) {
      const std::string werr = ErrnoText("write", path, errno);
      doLog(Level::kError, "Failed to create temp download file with error [%v].", werr);
      result = Fail(werr);
    }
  }
  if (::close(fd) != 0) {
    doLog(Level::kWarn, "Failed to close file with error [%v].", ErrnoText("close", path, errno));
  }
  return result;
}

// One DownloadFile call and the state its range tasks share.
class downloadCall {
 public:
  downloadCall(const StrixClient& client, DownloadFileInput& input, const extensionOptions& ext)
      : client_(client), input_(input), ext_(ext) {}
  Result<GetObjectMetadataOutput> resumeDownload();

 private:
  Result<bool> getDownloadCheckpointFile(const GetObjectMetadataOutput& meta);
  bool isValid(const GetObjectMetadataOutput& meta) const;
  Status downloadFileConcurrent();
  Status runRange(const DownloadPartInfo& range);
  Status handleDownloadFileResult(Status rangePhase);

  // The client, the input and the extension options are held by reference and are used by the
  // range tasks, so they must outlive the call.
  const StrixClient& client_;
  DownloadFileInput& input_;
  const extensionOptions& ext_;
  DownloadCheckpoint dfc_;
  std::mutex lock_;  // guards dfc_.DownloadParts and the checkpoint file while ranges run
  // Goes from 0 to 1 once and is not reset. Ranges that have not started then give up with
  // ErrAbort, while a range already streaming runs to its end.
  std::atomic<std::int32_t> abort_{0};
  // Decides which task may write downloadPartError_: the one that turns this from 0 to 1. The
  // error therefore needs no lock among the tasks and is read after the pool has shut down.
  std::atomic<std::int32_t> errFlag_{0};
  std::optional<Error> downloadPartError_;
};

// The checkpoint keeps whole seconds, so the service's time must lose its fraction in the same way
// both when it is stored and when isValid compares it.
std::int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<GetObjectMetadataOutput> downloadCall::resumeDownload() {
  // Copies just the metadata part of the input, so the If... conditions of DownloadFileInput do
  // not go with this request. runRange sends them with the object requests.
  GetObjectMetadataInput metaIn = static_cast<const GetObjectMetadataInput&>(input_);
  auto meta = client_.GetObjectMetadata(&metaIn, ext_);
  if (!meta) return Fail(std::move(meta).error());
  bool fresh = true;
  if (input_.EnableCheckpoint) {
    auto need = getDownloadCheckpointFile(*meta);
    if (!need) return Fail(std::move(need).error());
    fresh = *need;
  }
  if (fresh) {
    // Starts from an empty record, because a checkpoint that was loaded and then rejected has left
    // its values in dfc_.
    dfc_ = DownloadCheckpoint{};
    dfc_.Bucket = input_.Bucket;
    dfc_.Key = input_.Key;
    dfc_.VersionId = input_.VersionId;
    dfc_.DownloadFile = input_.DownloadFile;
    dfc_.ObjectInfo = {Seconds(meta->LastModified), meta->ContentLength, meta->ETag};
    dfc_.TempFileInfo = {input_.DownloadFile + ".tmp", meta->ContentLength};
    dfc_.DownloadParts = sliceObject(meta->ContentLength, input_.PartSize);
    // The temporary file comes before the checkpoint, so a record is not written for a file that
    // could not be prepared. If the record then cannot be written, the file is removed again.
    if (Status st = prepareTempFile(dfc_.TempFileInfo.TempFileUrl, meta->ContentLength); !st) {
      return Fail(std::move(st).error());
    }
    if (input_.EnableCheckpoint) {
      if (Status st = updateCheckpointFile(dfc_, input_.CheckpointFile); !st) {
        doLog(Level::kError, "Failed to update checkpoint file with error [%v].", st.error());
        removeFileLogged(dfc_.TempFileInfo.TempFileUrl,
                         "Failed to remove temp download file with error [%v].");
        return Fail(std::move(st).error());
      }
    }
  }
  if (Status st = handleDownloadFileResult(downloadFileConcurrent()); !st) {
    return Fail(std::move(st).error());
  }
  // The checkpoint is still there at this point. If the rename fails, a later call that finds the
  // ranges recorded as completed skips them and goes straight to the rename.
  if (::rename(dfc_.TempFileInfo.TempFileUrl.c_str(), input_.DownloadFile.c_str()) != 0) {
    const std::string err = "rename " + dfc_.TempFileInfo.TempFileUrl + " " + input_.DownloadFile +
                            ": " + std::strerror(errno);
    doLog(Level::kError,
          "Failed to rename temp download file [%s] to download file [%s] with error [%v].",
          dfc_.TempFileInfo.TempFileUrl, input_.DownloadFile, err);
    return Fail(err);
  }
  if (input_.EnableCheckpoint) {
    removeFileLogged(
        input_.CheckpointFile,
        "Download file successfully, but remove checkpoint file failed with error [%v].");
  }
  return meta;
}

// Returns true when the download must start afresh and false when dfc_ holds a record that can be
// continued. A rejected record is removed together with the temporary file it names, and an error
// from loading ends the whole call.
Result<bool> downloadCall::getDownloadCheckpointFile(const GetObjectMetadataOutput& meta) {
  auto loaded = loadExistingCheckpoint(input_.CheckpointFile, dfc_);
  if (!loaded) return Fail(std::move(loaded).error());
  if (!*loaded) return true;
  if (isValid(meta)) return false;
  if (!dfc_.TempFileInfo.TempFileUrl.empty()) {
    removeFileLogged(dfc_.TempFileInfo.TempFileUrl,
                     "Failed to remove temp download file with error [%v].");
  }
  removeFileLogged(input_.CheckpointFile, "Failed to remove checkpoint file with error [%v].");
  return true;
}

// Compares the record first with the request, then with the object as it is now, then with the
// temporary file on disk, and last checks its own range list. The part size is not compared: a
// resumed download keeps the ranges it was sliced into, even if PartSize has changed since.
bool downloadCall::isValid(const GetObjectMetadataOutput& meta) const {
  if (dfc_.Bucket != input_.Bucket || dfc_.Key != input_.Key ||
      dfc_.VersionId != input_.VersionId || dfc_.DownloadFile != input_.DownloadFile) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the bucketName or objectKey or downloadFile was changed. "
          "clear the record.");
    return false;
  }
  if (dfc_.ObjectInfo.LastModified != Seconds(meta.LastModified) ||
      dfc_.ObjectInfo.ETag != meta.ETag || dfc_.ObjectInfo.Size != meta.ContentLength) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the object info was changed. clear the record.");
    return false;
  }
  if (dfc_.TempFileInfo.Size != meta.ContentLength) {
    doLog(Level::kInfo, "Checkpoint file is invalid, size was changed. clear the record.");
    return false;
  }
  auto temp = statLocalFile(dfc_.TempFileInfo.TempFileUrl);
  if (!temp || temp->size != dfc_.ObjectInfo.Size) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the temp download file was changed. clear the record.");
    return false;
  }
  // A range list edited by hand could make the tasks write outside the object.
  if (!RangesCover(dfc_.DownloadParts, dfc_.ObjectInfo.Size)) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the download parts were changed. clear the "
          "record.");
    return false;
  }
  return true;
}

Status downloadCall::downloadFileConcurrent() {
  PoolPtr pool = NewRoutinePool(input_.TaskNum, kDownloadQueueSlots);
  for (const DownloadPartInfo& range : dfc_.DownloadParts) {
    if (abort_.load() == 1) break;
    if (range.IsCompleted) continue;
    // The range is captured by value, before its task can run. A task sets just the IsCompleted
    // flag of its own element, which this loop has already passed, so the loop reads the later
    // elements without the lock.
    pool->ExecuteFunc([this, range] {
      Status st = runRange(range);
      if (st) {
        // The flag and the file change under one lock, so two finishing tasks cannot write the
        // checkpoint at once. If the update fails, the range still counts for this call; a later
        // call may fetch it again.
        std::lock_guard guard(lock_);
        dfc_.DownloadParts[static_cast<std::size_t>(range.PartNumber - 1)].IsCompleted = true;
        if (input_.EnableCheckpoint) {
          if (Status up = updateCheckpointFile(dfc_, input_.CheckpointFile); !up) {
            doLog(Level::kWarn, "Failed to update checkpoint file with error [%v].", up.error());
          }
        }
      } else if (st.error().Text() != ErrAbort().Text()) {
        // Tasks stopped by the abort flag were filtered out above, so ErrAbort cannot hide the
        // failure that raised the flag. Among the real failures the first one to get here is kept.
        std::int32_t clear = 0;
        if (errFlag_.compare_exchange_strong(clear, 1)) downloadPartError_ = st.error();
      }
      return std::any();
    });
  }
  // The queued tasks use this object, and downloadPartError_ is read without a lock right after,
  // so the tasks must have ended when ShutDown returns.
  pool->ShutDown();
  if (downloadPartError_) return Fail(*downloadPartError_);
  return Ok();
}

Status downloadCall::runRange(const DownloadPartInfo& range) {
  if (abort_.load() == 1) return Fail(ErrAbort());
  GetObjectInput get;
  static_cast<GetObjectMetadataInput&>(get) = static_cast<const GetObjectMetadataInput&>(input_);
  get.IfMatch = input_.IfMatch;
  get.IfNoneMatch = input_.IfNoneMatch;
  get.IfModifiedSince = input_.IfModifiedSince;
  get.IfUnmodifiedSince = input_.IfUnmodifiedSince;
  get.RangeStart = range.Offset;
  get.RangeEnd = range.RangeEnd;
  const bool ranged = dfc_.ObjectInfo.Size > 0;
  // A copy for this range, so that the Range header added below does not reach the requests of
  // other ranges.
  extensionOptions ext = ext_;
  // This happens when one byte is left over: an object of 9437185 bytes with the default part size
  // ends in the range 9437184-9437184.
  if (ranged && range.RangeEnd == range.Offset) {
    // GetObjectInput sends no Range for a single byte: ask for it by header.
    const std::string value =
        "bytes=" + std::to_string(range.Offset) + "-" + std::to_string(range.RangeEnd);
    ext.push_back(extensionHeaders([value](HeaderMap& h, bool) {
      h["Range"] = {value};
      return Ok();
    }));
  }
  if (!ranged) {
    get.RangeStart = 0;
    get.RangeEnd = 0;
  }
  auto out = client_.GetObject(&get, ext);
  auto abortOnce = [&] {
    std::int32_t clear = 0;
    if (abort_.compare_exchange_strong(clear, 1)) {
      doLog(Level::kWarn, "Task is aborted, part number is [%d]", range.PartNumber);
    }
  };
  if (!out) {
    // A client refusal stops the remaining ranges even with a checkpoint. Other request errors
    // fail just this range and let the rest go on.
    if (isClientRefusal(out.error())) abortOnce();
    return Fail(std::move(out).error());
  }
  // RangeEnd is inclusive, hence the + 1: the range 4-7 wants 4 bytes.
  const std::int64_t want = ranged ? range.RangeEnd - range.Offset + 1 : 0;
  auto written = updateDownloadFile(dfc_.TempFileInfo.TempFileUrl, range.Offset, want, *out->Body);
  if (Status st = out->Body->Close(); !st) doLog(Level::kWarn, "Failed to close response body.");
  if (!written) {
    // With a checkpoint the other ranges carry on, because what they finish is recorded for a
    // later call. Without one their work would be thrown away, so they are stopped.
    if (!input_.EnableCheckpoint) abortOnce();
    return Fail(std::move(written).error());
  }
  // The status is looked at after streaming, which the limit passed above allows: a wrong reply
  // can fill just this range's own bytes. The range then stays incomplete and is not recorded as
  // done.
  const bool statusOk = ranged ? out->StatusCode == 206 : true;
  if (!statusOk || *written != want) {
    // A server that ignores the range would write the whole object at this offset.
    if (!input_.EnableCheckpoint) abortOnce();
    return Fail(common::gofmt::Sprintf("range %d-%d of part %d got %d bytes", range.Offset,
                                       range.RangeEnd, range.PartNumber, *written));
  }
  return Ok();
}

// Without a checkpoint nothing could continue from the partial file, so a failure removes it. With
// one, the file and the record both stay for the next call.
Status downloadCall::handleDownloadFileResult(Status rangePhase) {
  if (rangePhase) return rangePhase;
  if (!input_.EnableCheckpoint) {
    removeFileLogged(dfc_.TempFileInfo.TempFileUrl,
                     "Failed to remove temp download file with error [%v].");
  }
  return rangePhase;
}

}  // namespace

// For 10 bytes in parts of 4 the count is 2, plus 1 for the rest of 2. The ranges come out as 0-3,
// 4-7 and 8-11, and the last end is then cut to 9. partSize must not be zero, since it is the
// divisor; DownloadFile replaces zero and negative values beforehand.
std::vector<DownloadPartInfo> sliceObject(std::int64_t objectSize, std::int64_t partSize) {
  std::int64_t count = objectSize / partSize;
  const std::int64_t rest = objectSize % partSize;
  if (rest != 0) ++count;
  std::vector<DownloadPartInfo> parts;
  if (count == 0) {
    parts.push_back({1, 0, 0, false});
    return parts;
  }
  parts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    // The initializer follows the field order of DownloadPartInfo, in which RangeEnd stands before
    // Offset.
    parts.push_back({i, partSize * i - 1, partSize * (i - 1), false});
  }
  if (rest != 0) parts.back().RangeEnd = objectSize - 1;
  return parts;
}

Result<GetObjectMetadataOutput> StrixClient::DownloadFile(DownloadFileInput* input,
                                                          const extensionOptions& ext) const {
  if (input == nullptr) return Fail("DownloadFileInput is nil");
  if (input->DownloadFile.empty()) {
    // Just a path taken from the object key is checked; a DownloadFile set by the caller is used
    // as given.
    if (!SafeRelativePath(input->Key)) {
      return Fail("the object key \"" + input->Key +
                  "\" is not a relative path below the working directory; set DownloadFile");
    }
    input->DownloadFile = input->Key;
  }
  // This must follow the step above, because the default name is built from DownloadFile, which
  // may have just been filled from the key.
  if (input->EnableCheckpoint && input->CheckpointFile.empty()) {
    input->CheckpointFile = input->DownloadFile + ".downloadfile_record";
  }
  if (input->TaskNum <= 0) input->TaskNum = 1;
  if (input->PartSize <= 0) input->PartSize = kDefaultDownloadPartSize;
  downloadCall call(*this, *input, ext);
  return call.resumeDownload();
}

}  // namespace taskweave::strix
