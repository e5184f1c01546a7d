// Where a streamed request body goes: a private temporary directory for the request's files, a
// file opened there for one upload, and a loop that feeds a body's pieces to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

class UploadFile;

// A directory of its own (mode 0700) under a base directory (empty: $TMPDIR, else /tmp),
// removed with everything in it when the object is dropped: a request holds one for as long
// as it runs, so that its files go whatever way it ends. Move-only.
class UploadDir {
 public:
  static Result<UploadDir> Create(std::string_view base = {});
  UploadDir(UploadDir&& other) noexcept : path_(std::move(other.path_)), next_(other.next_) {
    other.path_.clear();
  }
  UploadDir& operator=(UploadDir&& other) noexcept;
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  ~UploadDir();

  const std::string& Path() const { return path_; }
  // A new file in the directory, created O_EXCL|O_NOFOLLOW with mode 0600.
  Result<UploadFile> NewFile();

 private:
  UploadDir() = default;
  std::string path_;
  std::uint64_t next_ = 0;
};

// One file being written. Move-only; closes its descriptor when dropped (the file stays until
// its directory goes).
class UploadFile {
 public:
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  Status Write(std::string_view piece);
  Status Close();
  const std::string& Path() const { return path_; }
  std::uint64_t Size() const { return size_; }

 private:
  friend class UploadDir;
  UploadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

// Reads a body to its end, handing each piece to `piece` (an error there stops the reading),
// then calls `done` once with the outcome. With a streamed body it runs on the connection's
// loop as the pieces arrive; `piece` should then be quick (a write to a file is).
void DrainBody(BodyReader reader, std::function<Status(std::string_view)> piece,
               std::function<void(Status)> done);

}  // namespace taskweave::common::httpserver
