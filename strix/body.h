// Request bodies of the object storage client and how a retry rewinds them: in-memory text
// (StringReader) and bytes (BytesReader, io.h) go back to their start; a readerWrapper limits the
// length of another stream and rewinds it to its start; a fileReaderWrapper is reopened from its
// path at its mark (reopenFileReaderWrapper); any other stream is left where it is.
//
// A body belongs to one request and is read by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "strix/io.h"

namespace taskweave::strix {

// An in-memory text body; the only kind of caller body that PutObject may retry.
class StringReader final : public BytesReader {
 public:
  explicit StringReader(std::string text) : BytesReader(std::move(text)) {}
};

// An open file, read from its current position.
class FileReader final : public ReadCloser {
 public:
  // The open error reads "open <path>: <reason>".
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Close() override;
  // Moves to offset from the file's start.
  Status Seek(std::int64_t offset);
  Result<std::int64_t> Size() const;
  const std::string& Path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Delivers at most totalCount bytes of reader (0: none; negative: no limit).
class readerWrapper : public Reader {
 public:
  readerWrapper(std::shared_ptr<Reader> reader, std::int64_t totalCount, std::int64_t mark = 0)
      : reader(std::move(reader)), mark(mark), totalCount(totalCount) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // Back to the start before a retry: the wrapped text, bytes or file to offset 0, any other
  // stream left as it is; readedCount to 0.
  Status seek();

  std::shared_ptr<Reader> reader;
  std::int64_t mark = 0;
  std::int64_t totalCount = 0;
  std::int64_t readedCount = 0;
};

// A readerWrapper over a file opened from filePath.
class fileReaderWrapper final : public readerWrapper {
 public:
  fileReaderWrapper(std::shared_ptr<FileReader> file, std::string filePath, std::int64_t totalCount,
                    std::int64_t mark = 0)
      : readerWrapper(std::move(file), totalCount, mark), filePath(std::move(filePath)) {}
  std::string filePath;
};

// A fresh wrapper over filePath opened again and positioned at mark, with the same mark and
// totalCount and nothing read. The open or seek error is returned.
Result<std::shared_ptr<fileReaderWrapper>> reopenFileReaderWrapper(const fileReaderWrapper& old);

}  // namespace taskweave::strix
