// A streaming reader of multipart/form-data bodies: fields are kept in memory under a limit;
// a file part is kept in memory up to a threshold, and past it goes to a sink the caller
// gives (a file in the request's private directory, or a pipe to an outgoing request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

class UploadDir;

struct MultipartLimits {
  std::size_t maxFieldBytes = 1u << 20;     // one field's value
  std::size_t maxParts = 1000;              // fields and files together
  std::size_t memoryThreshold = 10u << 20;  // a file part's bytes kept in memory
  std::size_t maxHeaderBytes = 16u * 1024;  // one part's header block
};

struct MultipartField {
  std::string name;
  std::string value;
};

struct MultipartFile {
  std::string name;         // the form field's name
  std::string filename;     // as the client sent it: never a path to open
  std::string contentType;  // the part's Content-Type, if any
  std::uint64_t size = 0;
  bool inMemory = true;  // else the bytes went to the sink
  std::string data;      // the bytes, while in memory
  std::string path;      // the file the sink wrote, when it names one
};

// Where a file part's bytes go once past the memory threshold.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // The part ended well; a sink dropped without End removes what it wrote.
  virtual Status End(MultipartFile& file) = 0;
};
using PartSinkFactory = std::function<Result<std::unique_ptr<PartSink>>(const MultipartFile&)>;

// Sinks writing files in the directory (O_EXCL|O_NOFOLLOW, mode 0600).
PartSinkFactory FileSinks(UploadDir& dir);

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
Result<std::string> MultipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  MultipartReader(std::string boundary, MultipartLimits limits, PartSinkFactory sinks);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next bytes of the body; an error is final (the text is the 400's reason).
  Status Feed(std::string_view bytes);
  // The body has ended: a body that stops before the closing boundary is refused.
  Status Finish();
  // Removes every file the sinks wrote (a request that fails for another reason).
  void Discard();

  std::vector<MultipartField>& Fields() { return fields_; }
  std::vector<MultipartFile>& Files() { return files_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kEpilogue, kFailed };
  Status Fail400(std::string reason);
  Status BeginPart(std::string_view headers);
  Status PartData(std::string_view bytes);
  Status EndPart();

  std::string delimiter_;  // "\r\n--" boundary
  MultipartLimits limits_;
  PartSinkFactory sinks_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::size_t parts_ = 0;
  bool atStart_ = true;  // nothing of the preamble dropped yet
  bool isFile_ = false;
  std::unique_ptr<PartSink> sink_;
  std::vector<MultipartField> fields_;
  std::vector<MultipartFile> files_;
  std::string error_;
};

struct MultipartForm {
  std::vector<MultipartField> fields;
  std::vector<MultipartFile> files;
};

// Reads a request's multipart body as it arrives (BodyReader) and calls `done` once: with the
// form, or with the reason of a 400 (or the body's own error, e.g. "http: request body too
// large", which the server has answered already).
void ReadMultipart(Request& request, MultipartLimits limits, PartSinkFactory sinks,
                   std::function<void(Result<MultipartForm>)> done);

}  // namespace taskweave::common::httpserver
