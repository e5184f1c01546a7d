/*
 * Parses a multipart body that arrives in pieces of whatever size. Feed appends each piece to buf_
 * and runs a state machine over it, holding back bytes that may begin a delimiter or an unfinished
 * line, so a delimiter split between two pieces is still found. BeginPart adds a field or file
 * entry, PartData fills the latest entry and moves a file to a sink once it outgrows memory, and
 * EndPart completes that sink. Finish has to follow the last Feed, because a body that stops early
 * is noticed only there. ReadMultipart drives these calls from a request's body and hands over the
 * form.
 */
#include "pkg/common/httpserver/multipart.h"

#include <unistd.h>

#include <utility>

#include "pkg/common/httpserver/upload.h"

namespace taskweave::common::httpserver {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a parameter of a header like `form-data; name="a"; filename="b"`; a quoted
// value may hold backslash escapes.
std::optional<std::string> Param(std::string_view header, std::string_view key) {
  // The walk starts after the first semicolon, so the leading `form-data` is never taken for a
  // parameter.
  std::size_t semi = header.find(';');
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    std::string_view rest = Trim(header);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(rest.substr(0, eq));
    std::string_view v = Trim(rest.substr(eq + 1));
    std::string value;
    std::size_t used = 0;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      // Just past the closing quote. For an unterminated quote this is one more than v holds,
      // hence the clamp before header is advanced.
      used = i + 1;
    } else {
      used = std::min(v.find(';'), v.size());
      value = std::string(Trim(v.substr(0, used)));
    }
    if (EqualFold(name, key)) return value;
    // v points into header, so the pointer difference counts the blanks and the name before the
    // value. For ` name="a;b"; x=1` v starts at 6 and used is 5: the next search begins at 11,
    // past the semicolon inside the quotes.
    std::size_t offset = static_cast<std::size_t>(v.data() - header.data()) + used;
    header.remove_prefix(std::min(offset, header.size()));
    semi = header.find(';');
  }
  return std::nullopt;
}

// A space passes here, but MultipartBoundary refuses one at the end.
bool BoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

class FileSink final : public PartSink {
 public:
  explicit FileSink(UploadFile file) : file_(std::move(file)) {}
  ~FileSink() override {
    if (!ended_) {
      (void)file_.Close();
      ::unlink(file_.Path().c_str());
    }
  }
  Status Write(std::string_view bytes) override { return file_.Write(bytes); }
  Status End(MultipartFile& f) override {
    // The file passes to f.path before the close: if Close fails, the destructor no longer unlinks
    // it, and the reader's Discard removes it by that path.
    ended_ = true;
    f.path = file_.Path();
    return file_.Close();
  }

 private:
  UploadFile file_;
  bool ended_ = false;
};

}  // namespace

// The factory holds a reference to dir, which must outlive it and the reader using it.
PartSinkFactory FileSinks(UploadDir& dir) {
  return [&dir](const MultipartFile&) -> Result<std::unique_ptr<PartSink>> {
    auto file = dir.NewFile();
    if (!file) return Fail(file.error());
    return std::unique_ptr<PartSink>(new FileSink(std::move(*file)));
  };
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
  if (type.size() < 10 || !EqualFold(type.substr(0, 10), "multipart/")) {
    return Fail("multipart: Content-Type is not multipart");
  }
  auto boundary = Param(contentType, "boundary");
  if (!boundary) return Fail("multipart: no boundary in the Content-Type");
  // 70 is the longest boundary MIME allows.
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
    return Fail("multipart: bad boundary");
  }
  for (char c : *boundary) {
    if (!BoundaryChar(c)) return Fail("multipart: bad boundary");
  }
  return *boundary;
}

// The CRLF before the dashes is part of the delimiter, not of the data: `v\r\n--XyZ` yields `v`.
MultipartReader::MultipartReader(std::string boundary, MultipartLimits limits,
                                 PartSinkFactory sinks)
    : delimiter_("\r\n--" + boundary), limits_(limits), sinks_(std::move(sinks)) {}

// Drops a sink still open but leaves finished files on disk; removing those takes Discard.
MultipartReader::~MultipartReader() = default;

// Keeps the reason, so that later calls to Feed and Finish return the same error instead of
// parsing on.
Status MultipartReader::Fail400(std::string reason) {
  state_ = State::kFailed;
  Discard();
  error_ = std::move(reason);
  return Fail(error_);
}

// A file still being written has no path in its entry yet, so it goes with its sink. Paths are
// cleared so that a second call, as ReadMultipart makes after a failed Feed, unlinks nothing
// twice.
void MultipartReader::Discard() {
  sink_.reset();  // removes what it wrote
  for (MultipartFile& f : files_) {
    if (!f.path.empty()) ::unlink(f.path.c_str());
    f.path.clear();
  }
}

Status MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return Fail(error_);
  if (state_ == State::kEpilogue) return Ok();
  buf_.append(bytes);
  std::size_t used = 0;
  bool progress = true;
  while (progress && state_ != State::kFailed) {
    // Set again only when the state changes; otherwise the state has used what it can and waits
    // for the next piece.
    progress = false;
    std::string_view have = std::string_view(buf_).substr(used);
    switch (state_) {
      case State::kPreamble: {
        std::string_view dash = std::string_view(delimiter_).substr(2);
        // At the very start of the body the boundary has no CRLF before it, so it is matched
        // without one.
        if (atStart_ && have.starts_with(dash)) {
          used += dash.size();
          state_ = State::kAfterDelimiter;
          progress = true;
        } else if (std::size_t i = have.find(delimiter_); i != std::string_view::npos) {
          used += i + delimiter_.size();
          state_ = State::kAfterDelimiter;
          progress = true;
        } else if (have.size() >= delimiter_.size() && !(atStart_ && dash.starts_with(have))) {
          // Keeps one byte less than a delimiter, since that much may be its beginning. With
          // `\r\n--XyZ` (7 bytes) and 20 bytes at hand, 14 go and 6 stay.
          used += have.size() - (delimiter_.size() - 1);  // preamble: dropped
          atStart_ = false;
        }
        break;
      }
      case State::kAfterDelimiter: {
        if (have.size() < 2) break;
        if (have.starts_with("--")) {
          // The part is ended only now that the boundary line has proved well formed; junk after
          // the boundary fails with the sink still open, and its file is removed.
          if (Status st = EndPart(); !st) return st;
          state_ = State::kEpilogue;
          buf_.clear();
          return Ok();
        }
        std::size_t i = 0;
        while (i < have.size() && (have[i] == ' ' || have[i] == '\t')) ++i;
        // Padding may be followed by half a CRLF: wait for both bytes.
        if (i + 2 > have.size()) break;
        if (have.substr(i, 2) != "\r\n") return Fail400("multipart: bad boundary line");
        if (Status st = EndPart(); !st) return st;
        used += i + 2;
        state_ = State::kHeaders;
        progress = true;
        break;
      }
      case State::kHeaders: {
        // A part that opens with a blank line has no headers, and its end is 0.
        std::size_t end = have.starts_with("\r\n") ? 0 : have.find("\r\n\r\n");
        if (end == std::string_view::npos || end > limits_.maxHeaderBytes) {
          if (have.size() > limits_.maxHeaderBytes) {
            return Fail400("multipart: part header block over " +
                           std::to_string(limits_.maxHeaderBytes / 1024) + " KiB");
          }
          break;
        }
        if (++parts_ > limits_.maxParts) {
          return Fail400("multipart: more than " + std::to_string(limits_.maxParts) + " parts");
        }
        // Keeps the last line's CRLF, and the blank line is skipped below. For `A: b\r\n\r\n` end
        // is 4: 6 bytes are parsed and 8 consumed.
        std::string_view headers = have.substr(0, end == 0 ? 0 : end + 2);
        if (Status st = BeginPart(headers); !st) return st;
        used += end == 0 ? 2 : end + 4;
        state_ = State::kData;
        progress = true;
        break;
      }
      case State::kData: {
        if (std::size_t i = have.find(delimiter_); i != std::string_view::npos) {
          if (Status st = PartData(have.substr(0, i)); !st) return st;
          used += i + delimiter_.size();
          state_ = State::kAfterDelimiter;
          progress = true;
        } else if (have.size() >= delimiter_.size()) {
          // All but what may begin a delimiter.
          std::size_t safe = have.size() - (delimiter_.size() - 1);
          if (Status st = PartData(have.substr(0, safe)); !st) return st;
          used += safe;
        }
        break;
      }
      case State::kEpilogue:
      case State::kFailed:
        break;
    }
  }
  buf_.erase(0, used);
  return state_ == State::kFailed ? Fail(error_) : Ok();
}

Status MultipartReader::BeginPart(std::string_view headers) {
  std::string disposition, type;
  while (!headers.empty()) {
    std::size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail400("multipart: bad part header");
    }
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Content-Disposition")) disposition = std::string(value);
    if (EqualFold(name, "Content-Type")) type = std::string(value);
  }
  std::string name = Param(disposition, "name").value_or("");
  std::string filename = Param(disposition, "filename").value_or("");
  // A missing or empty filename makes the part a field. A missing name is accepted as an empty
  // one.
  isFile_ = !filename.empty();
  if (isFile_) {
    MultipartFile& f = files_.emplace_back();
    f.name = std::move(name);
    f.filename = std::move(filename);
    f.contentType = std::move(type);
  } else {
    fields_.push_back(MultipartField{std::move(name), {}});
  }
  return Ok();
}

Status MultipartReader::PartData(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  if (!isFile_) {
    MultipartField& field = fields_.back();
    if (field.value.size() + bytes.size() > limits_.maxFieldBytes) {
      return Fail400("multipart: field \"" + field.name + "\" over " +
                     std::to_string(limits_.maxFieldBytes) + " bytes");
    }
    field.value.append(bytes);
    return Ok();
  }
  MultipartFile& f = files_.back();
  f.size += bytes.size();
  if (f.inMemory) {
    // Reaching the threshold exactly still stays in memory; the first byte over it opens the sink.
    if (f.data.size() + bytes.size() <= limits_.memoryThreshold) {
      f.data.append(bytes);
      return Ok();
    }
    if (!sinks_) return Fail400("multipart: file \"" + f.filename + "\" too large");
    auto sink = sinks_(f);
    if (!sink) return Fail400(sink.error().Text());
    sink_ = std::move(*sink);
    f.inMemory = false;
    // What was buffered goes first, then the current bytes below, so the sink receives the file in
    // order.
    if (Status st = sink_->Write(f.data); !st) return Fail400(st.error().Text());
    f.data.clear();
    f.data.shrink_to_fit();
  }
  if (Status st = sink_->Write(bytes); !st) return Fail400(st.error().Text());
  return Ok();
}

Status MultipartReader::EndPart() {
  if (!sink_) return Ok();
  // The sink belongs to the last entry, because BeginPart adds another only after this call.
  Status st = sink_->End(files_.back());
  sink_.reset();
  if (!st) return Fail400(st.error().Text());
  return Ok();
}

Status MultipartReader::Finish() {
  if (state_ == State::kFailed) return Fail(error_);
  if (state_ != State::kEpilogue) {
    return Fail400("multipart: body ends before the closing boundary");
  }
  return Ok();
}

void ReadMultipart(Request& request, MultipartLimits limits, PartSinkFactory sinks,
                   std::function<void(Result<MultipartForm>)> done) {
  auto boundary = MultipartBoundary(request.Header("Content-Type").value_or(""));
  if (!boundary) return done(Fail(boundary.error()));
  // Both callbacks share the reader, which lives as long as either of them.
  auto reader = std::make_shared<MultipartReader>(std::move(*boundary), limits, std::move(sinks));
  DrainBody(
      request.TakeBody(), [reader](std::string_view piece) { return reader->Feed(piece); },
      [reader, done = std::move(done)](Status st) {
        if (st) st = reader->Finish();
        if (!st) {
          reader->Discard();  // whatever the reason, no file stays
          return done(Fail(st.error()));
        }
        done(MultipartForm{std::move(reader->Fields()), std::move(reader->Files())});
      });
}

}  // namespace taskweave::common::httpserver
