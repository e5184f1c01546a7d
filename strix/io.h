// Byte streams of the object storage client: request bodies the transport reads from, reply
// bodies the caller reads and closes, and the in-memory readers that a retry can rewind.
//
// A stream is used by one task at a time; hand it over, don't share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::strix {

// A source of bytes. Read fills up to buf.size() bytes and returns how many; 0 means the end of
// the stream (for a non-empty buf). An error ends the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A stream with a Close that releases what stands behind it (a connection, a file). Close is
// idempotent; reading after Close fails.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// An in-memory text or byte reader. Seek(0) puts it back to its start (the retry step).
class BytesReader : public Reader {
 public:
  BytesReader() = default;
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  void Seek(std::size_t offset) { pos_ = offset < data_.size() ? offset : data_.size(); }
  // Bytes not read yet.
  std::size_t Len() const { return data_.size() - pos_; }
  std::size_t Size() const { return data_.size(); }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A ReadCloser with nothing to read.
class EmptyBody : public ReadCloser {
 public:
  Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
  Status Close() override { return Ok(); }
};

// Reads the stream to its end.
Result<std::string> ReadAll(Reader& reader);

}  // namespace taskweave::strix
