// The resumable upload: the checkpoint is read (or a multipart upload initiated and the file
// sliced), the parts not yet done go to a routine pool, each finished part is recorded, and the
// upload is completed with every part's ETag. Without a checkpoint a failure aborts the
// multipart upload; with one the upload and its checkpoint stay for the next call.
#include "strix/upload_file.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "strix/checkpoint.h"
#include "strix/client.h"
#include "strix/log.h"
#include "strix/multipart.h"
#include "strix/routine_pool.h"
#include "strix/tables.h"

namespace taskweave::strix {
namespace {

constexpr int kTaskQueueSlots = 10000;

// The parts cover [0, size) in order, numbered from 1, none negative.
bool PartsCover(const std::vector<UploadPartInfo>& parts, std::int64_t size) {
  // Even an empty file has one part, of size 0, so an empty list is wrong for size 0 too.
  if (parts.empty()) return false;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const UploadPartInfo& p = parts[i];
    // For size 25 the parts (1, offset 0, 10), (2, offset 10, 10) and (3, offset 20, 5) pass. A
    // gap, an overlap or a swapped number fails here, and a missing last part fails at the sum
    // below.
    if (p.PartNumber != static_cast<std::int64_t>(i) + 1 || p.Offset != next || p.PartSize < 0) {
      return false;
    }
    next += p.PartSize;
  }
  return next == size;
}

// One UploadFile call and the state its part tasks share.
class uploadCall {
 public:
  uploadCall(const StrixClient& client, UploadFileInput& input, const extensionOptions& ext)
      : client_(client), input_(input), ext_(ext) {}

  Result<CompleteMultipartUploadOutput> resumeUpload();

 private:
  Result<bool> getCheckpointFile(const localFileStatus& file);
  bool isValid(const localFileStatus& file) const;
  Status prepareUpload(const localFileStatus& file);
  Status uploadPartConcurrent();
  Result<UploadPartOutput> runPart(const UploadPartInfo& part);
  Status handleUploadTaskResult(Result<UploadPartOutput> result, std::int64_t partNumber);
  Status handleUploadFileResult(Status partPhase);
  Result<CompleteMultipartUploadOutput> completeParts();
  Status abortTask();
  void abortLogged(std::string_view message);

  const StrixClient& client_;
  UploadFileInput& input_;
  const extensionOptions& ext_;
  UploadCheckpoint ufc_;
  std::mutex lock_;  // guards ufc_.UploadParts and the checkpoint file while parts run
  // Set to 1 when the remaining parts should no longer be sent; the submitting loop and the tasks
  // already queued both look at it. The error itself is kept separately, through errFlag_.
  std::atomic<std::int32_t> abort_{0};
  std::atomic<std::int32_t> errFlag_{0};
  std::optional<Error> uploadPartError_;  // written once, by the task that set errFlag_
};

Result<CompleteMultipartUploadOutput> uploadCall::resumeUpload() {
  auto file = statLocalFile(input_.UploadFile);
  if (!file) {
    doLog(Level::kError, "Failed to stat uploadFile with error: [%v].", file.error());
    return Fail(std::move(file).error());
  }
  if (file->isDir) {
    doLog(Level::kError, "UploadFile can not be a folder.");
    return Fail("uploadFile can not be a folder");
  }
  // Stays true without a checkpoint. When a valid record is resumed, its part list and upload id
  // are used as they stand and the PartSize of this call has no effect.
  bool fresh = true;
  if (input_.EnableCheckpoint) {
    auto need = getCheckpointFile(*file);
    if (!need) return Fail(std::move(need).error());
    fresh = *need;
  }
  if (fresh) {
    if (Status st = prepareUpload(*file); !st) return Fail(std::move(st).error());
    if (input_.EnableCheckpoint) {
      // The record is written before any part is sent. If that fails the upload could not be
      // resumed later, so it is ended at the service instead of being left behind.
      if (Status st = updateCheckpointFile(ufc_, input_.CheckpointFile); !st) {
        doLog(Level::kError, "Failed to update checkpoint file with error [%v].", st.error());
        abortLogged("Failed to abort task [%s].");
        return Fail(std::move(st).error());
      }
    }
  }
  if (Status st = handleUploadFileResult(uploadPartConcurrent()); !st) {
    return Fail(std::move(st).error());
  }
  return completeParts();
}

// Returns true if a new upload must be started, and false if ufc_ now holds a record to resume. A
// record that doesn't fit the input or the file is cleared away: its upload is aborted, its file
// removed and ufc_ reset.
Result<bool> uploadCall::getCheckpointFile(const localFileStatus& file) {
  auto loaded = loadExistingCheckpoint(input_.CheckpointFile, ufc_);
  if (!loaded) return Fail(std::move(loaded).error());
  if (!*loaded) return true;
  if (isValid(file)) return false;
  if (!ufc_.Bucket.empty() && !ufc_.Key.empty() && !ufc_.UploadId.empty()) {
    // Must come before ufc_ is reset, as abortTask takes bucket, key and upload id from it. A
    // failed abort is just logged, so a stale record can't block the new upload.
    if (Status st = abortTask(); !st) {
      doLog(Level::kWarn, "Failed to abort upload task [%s].", ufc_.UploadId);
    }
  }
  removeFileLogged(input_.CheckpointFile, "Failed to remove checkpoint file with error: [%v].");
  ufc_ = UploadCheckpoint{};
  return true;
}

bool uploadCall::isValid(const localFileStatus& file) const {
  if (ufc_.Bucket != input_.Bucket || ufc_.Key != input_.Key ||
      ufc_.UploadFile != input_.UploadFile) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the bucketName or objectKey or uploadFile was changed. "
          "clear the record.");
    return false;
  }
  // A changed size or modification time means that parts already sent may hold other content than
  // the file has now, and resuming would mix the two.
  if (ufc_.FileInfo.Size != file.size || ufc_.FileInfo.LastModified != file.modTime) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the uploadFile was changed. clear the record.");
    return false;
  }
  if (ufc_.UploadId.empty()) {
    doLog(Level::kInfo, "UploadId is invalid. clear the record.");
    return false;
  }
  // A part list edited by hand could make the tasks write outside it or send wrong parts.
  if (!PartsCover(ufc_.UploadParts, file.size)) {
    doLog(Level::kInfo,
          "Checkpoint file is invalid, the upload parts were changed. clear the "
          "record.");
    return false;
  }
  return true;
}

Status uploadCall::prepareUpload(const localFileStatus& file) {
  InitiateMultipartUploadInput init;
  // Copies the fields shared through the common base class in one step; the fields outside that
  // base follow one by one.
  static_cast<ObjectOperationInput&>(init) = static_cast<const ObjectOperationInput&>(input_);
  init.ContentType = input_.ContentType;
  init.EncodingType = input_.EncodingType;
  auto started = client_.InitiateMultipartUpload(&init, ext_);
  if (!started) return Fail(std::move(started).error());
  ufc_.Bucket = input_.Bucket;
  ufc_.Key = input_.Key;
  ufc_.UploadFile = input_.UploadFile;
  ufc_.FileInfo = {file.modTime, file.size};
  // Has to be stored before the slicing, whose failure path aborts the upload by this id.
  ufc_.UploadId = started->UploadId;
  auto parts = sliceFile(input_.PartSize, file.size);
  if (!parts) {
    // Nothing will complete this upload: end it at the service.
    abortLogged("Failed to abort task [%s].");
    return Fail(std::move(parts).error());
  }
  ufc_.UploadParts = std::move(*parts);
  return Ok();
}

Status uploadCall::uploadPartConcurrent() {
  PoolPtr pool = NewRoutinePool(input_.TaskNum, kTaskQueueSlots);
  // The list is read without lock_ while tasks run. That works because a task writes just its own
  // element, which the loop has already passed, and because the lambda captures its part by value.
  for (const UploadPartInfo& part : ufc_.UploadParts) {
    if (abort_.load() == 1) break;
    if (part.IsCompleted) continue;
    pool->ExecuteFunc([this, part] {
      Status st = handleUploadTaskResult(runPart(part), part.PartNumber);
      std::int32_t clear = 0;
      // The exchange lets one failing task through, so uploadPartError_ has a single writer and
      // keeps the first error to get here. Later ones are dropped.
      if (!st && errFlag_.compare_exchange_strong(clear, 1)) uploadPartError_ = st.error();
      return std::any();
    });
  }
  // uploadPartError_ is read right after this without a lock, which relies on the tasks having
  // ended by then.
  pool->ShutDown();
  if (uploadPartError_) return Fail(*uploadPartError_);
  return Ok();
}

Result<UploadPartOutput> uploadCall::runPart(const UploadPartInfo& part) {
  // A task may have waited in the queue while another part failed, so it checks again before
  // sending.
  if (abort_.load() == 1) return Fail(ErrAbort());
  UploadPartInput in;
  in.Bucket = ufc_.Bucket;
  in.Key = ufc_.Key;
  in.PartNumber = part.PartNumber;
  in.UploadId = ufc_.UploadId;
  in.SseHeader = input_.SseHeader;
  in.SourceFile = input_.UploadFile;
  in.Offset = part.Offset;
  in.PartSize = part.PartSize;
  auto out = client_.UploadPart(&in, ext_);
  if (!out) {
    std::int32_t clear = 0;
    // A refusal by the service would meet the other parts too, so they are stopped. After other
    // errors they go on, and with a checkpoint each one that succeeds needn't be sent again.
    if (isClientRefusal(out.error()) && abort_.compare_exchange_strong(clear, 1)) {
      doLog(Level::kWarn, "Task is aborted, part number is [%d]", part.PartNumber);
    }
    return out;
  }
  if (out->ETag.empty()) {
    doLog(Level::kWarn, "Get invalid etag value after uploading part [%d].", part.PartNumber);
    std::int32_t clear = 0;
    // Without an ETag the upload can't be completed. With no checkpoint it is lost and the rest is
    // stopped; with one, the other parts are still worth finishing, and this part stays open for
    // the next call.
    if (!input_.EnableCheckpoint && abort_.compare_exchange_strong(clear, 1)) {
      doLog(Level::kWarn, "Task is aborted, part number is [%d]", part.PartNumber);
    }
    return Fail("get invalid etag value after uploading part [" + std::to_string(part.PartNumber) +
                "]");
  }
  return out;
}

Status uploadCall::handleUploadTaskResult(Result<UploadPartOutput> result,
                                          std::int64_t partNumber) {
  if (!result) {
    // A skipped part is no failure of its own. Counting it as one could let the abort text take
    // the place of the error that caused the abort.
    if (result.error().Text() == ErrAbort().Text()) return Ok();
    return Fail(std::move(result).error());
  }
  std::lock_guard guard(lock_);
  // Part numbers start at 1 and follow the list order, which sliceFile produces and PartsCover
  // checks for a loaded record, so number 3 is element 2.
  UploadPartInfo& part = ufc_.UploadParts[static_cast<std::size_t>(partNumber - 1)];
  part.Etag = result->ETag;
  part.IsCompleted = true;
  if (input_.EnableCheckpoint) {
    if (Status st = updateCheckpointFile(ufc_, input_.CheckpointFile); !st) {
      // Not an error for the caller: the part is done and marked in memory. The file merely lags
      // behind, and if this call fails later the part may be sent once more.
      doLog(Level::kWarn, "Failed to update checkpoint file with error [%v].", st.error());
    }
  }
  return Ok();
}

Status uploadCall::handleUploadFileResult(Status partPhase) {
  if (!partPhase && !input_.EnableCheckpoint) abortLogged("Failed to abort task [%s].");
  return partPhase;
}

Result<CompleteMultipartUploadOutput> uploadCall::completeParts() {
  CompleteMultipartUploadInput done;
  done.Bucket = ufc_.Bucket;
  done.Key = ufc_.Key;
  done.UploadId = ufc_.UploadId;
  done.EncodingType = input_.EncodingType;
  done.Parts.reserve(ufc_.UploadParts.size());
  for (const UploadPartInfo& p : ufc_.UploadParts)
    done.Parts.push_back({p.PartNumber, p.Etag, {}, 0});
  auto out = client_.CompleteMultipartUpload(&done, ext_);
  if (!out) {
    // With a checkpoint the record stays, with all parts marked done, so the next call can skip
    // straight to completing the upload.
    if (!input_.EnableCheckpoint) abortLogged("Failed to abort task [%s].");
    return out;
  }
  if (input_.EnableCheckpoint) {
    removeFileLogged(
        input_.CheckpointFile,
        "Upload file successfully, but remove checkpoint file failed with error [%v].");
  }
  return out;
}

Status uploadCall::abortTask() {
  AbortMultipartUploadInput in;
  in.Bucket = ufc_.Bucket;
  in.Key = ufc_.Key;
  in.UploadId = ufc_.UploadId;
  auto out = client_.AbortMultipartUpload(&in, ext_);
  if (!out) return Fail(std::move(out).error());
  return Ok();
}

void uploadCall::abortLogged(std::string_view message) {
  if (Status st = abortTask(); !st) doLog(Level::kWarn, message, ufc_.UploadId);
}

}  // namespace

Result<std::vector<UploadPartInfo>> sliceFile(std::int64_t partSize, std::int64_t fileSize) {
  // Divides by partSize, so it must not be 0; UploadFile limits it before getting here. A file of
  // 25 with parts of 10 gives count 2 and rest 5, hence three parts at offsets 0, 10 and 20, the
  // last one of size 5.
  std::int64_t count = fileSize / partSize;
  if (count >= kMaxUploadParts) {
    // Rounds the part size up so that the count, including a shorter last part, stays within the
    // limit. Rounding down could leave a remainder that needs one part too many.
    partSize = (fileSize + kMaxUploadParts - 1) / kMaxUploadParts;
    count = fileSize / partSize;
  }
  const std::int64_t rest = fileSize % partSize;
  if (rest != 0) ++count;
  // Checked after the size was raised, since the raised size can exceed the service's limit even
  // though the caller's did not.
  if (partSize > kMaxUploadPartSize) {
    doLog(Level::kError, "The source upload file is too large");
    return Fail("The source upload file is too large");
  }
  std::vector<UploadPartInfo> parts;
  if (count == 0) {
    parts.push_back({1, "", 0, 0, false});
    return parts;
  }
  parts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    parts.push_back({i, "", partSize, partSize * (i - 1), false});
  }
  if (rest != 0) parts.back().PartSize = rest;
  return parts;
}

Result<CompleteMultipartUploadOutput> StrixClient::UploadFile(UploadFileInput* input,
                                                              const extensionOptions& ext) const {
  if (input == nullptr) return Fail("UploadFileInput is nil");
  if (input->EnableCheckpoint && input->CheckpointFile.empty()) {
    // For "a.bin" this gives "a.bin.uploadfile_record". The name, like the limits applied below,
    // is written into the caller's input, so a repeated call with it finds the same record.
    input->CheckpointFile = input->UploadFile + ".uploadfile_record";
  }
  if (input->TaskNum <= 0) input->TaskNum = 1;
  if (input->PartSize < kMinUploadPartSize) input->PartSize = kMinUploadPartSize;
  if (input->PartSize > kMaxUploadPartSize) input->PartSize = kMaxUploadPartSize;
  uploadCall call(*this, *input, ext);
  return call.resumeUpload();
}

}  // namespace taskweave::strix
