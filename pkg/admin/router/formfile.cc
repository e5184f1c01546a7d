#include "pkg/admin/router/formfile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/router/layers.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/httpserver/upload.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::admin::router {
namespace {

namespace hs = common::httpserver;
using Fields = std::vector<hs::MultipartField>;
constexpr std::string_view kFormKey = "adminForm";
constexpr std::string_view kSizeKey = "adminFileSize";
constexpr std::string_view kUploadKey = "adminUpload";
constexpr std::size_t kPiece = 64 * 1024;

std::atomic<std::uint64_t> dropped{0};

std::string_view HeaderOr(const hs::Request& r, std::string_view name) {
  auto v = r.Header(name);
  return v ? *v : std::string_view();
}

// A file part's bytes are not kept when only the fields are wanted.
class Discard : public hs::PartSink {
 public:
  Status Write(std::string_view) override { return Ok(); }
  Status End(hs::MultipartFile&) override { return Ok(); }
};

Result<hs::MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body,
                                         hs::PartSinkFactory sinks) {
  auto boundary = hs::MultipartBoundary(contentType);
  if (!boundary) return Fail(boundary.error());
  hs::MultipartLimits limits;
  limits.memoryThreshold = kFormMemoryBytes;
  hs::MultipartReader reader(*boundary, limits, std::move(sinks));
  Status st = reader.Feed(body);
  if (st) st = reader.Finish();
  if (!st) {
    reader.Discard();
    return Fail(st.error());
  }
  return hs::MultipartForm{std::move(reader.Fields()), std::move(reader.Files())};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? Hex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Fields> ParseURLEncoded(std::string_view body) {
  Fields out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name) return Fail(name.error());
    if (!value) return Fail(value.error());
    out.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

// One upload's state, shared by the request's chain and its streaming task.
struct Upload {
  std::unique_ptr<hs::MultipartReader> reader;
  std::shared_ptr<common::httpclient::BodyPipe> pipe;
  std::shared_ptr<fileutil::OptionChannel> channel;
  std::string boundary;
  std::optional<std::uint64_t> declared;  // "X-File-Digest" as a number

  // The task's own (no lock): the first "file" part and where its bytes went.
  bool sawFile = false;
  bool fileEnded = false;
  bool through = false;  // the part goes to the pipe as it arrives
  std::size_t fieldsBefore = 0;
  std::string filename;
  std::uint64_t size = 0;
  std::string head;  // spooled: the first bytes, at most kFormMemoryBytes
  std::optional<hs::UploadDir> dir;
  std::optional<hs::UploadFile> spill;

  // Handed to the chain once, under the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool announced = false;
  std::optional<Error> failure;  // the announcement's, or a later one of the task
  Fields fields;
  std::string sizeText;

  void Announce(Fields f, std::string sizeTextIn) {
    {
      std::lock_guard lock(mu);
      if (announced) return;
      announced = true;
      fields = std::move(f);
      sizeText = std::move(sizeTextIn);
    }
    cv.notify_all();
  }
  // Records the first failure, ends the pipe with it and wakes the chain if it still waits.
  void Failed(Error err) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(err);
      announced = true;
    }
    cv.notify_all();
    pipe->Abort();
  }
  // The form (fields, size text) once known, or the failure that came first.
  Result<std::pair<Fields, std::string>> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return announced; });
    if (failure) return Fail(*failure);
    return std::make_pair(std::move(fields), std::move(sizeText));
  }
  std::optional<Error> Failure() {
    std::lock_guard lock(mu);
    return failure;
  }
};

Error SizeMismatch() {
  return Error(innererr::kBadRequest, "file size does not match X-File-Digest");
}

std::string BaseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Where the first "file" part's bytes go. The first 10 MiB stay in memory. Past them, when
// the form's fields came before the part and its size is declared, the form is announced and
// the package passes on through the pipe as it arrives; else the rest goes to a file of the
// upload's private directory until the form has ended. A part longer than declared fails at
// once.
class PackageSink : public hs::PartSink {
 public:
  explicit PackageSink(Upload& u) : u_(u) {}
  Status Write(std::string_view bytes) override {
    if (bytes.empty()) return Ok();
    u_.size += bytes.size();
    if (u_.declared && u_.size > *u_.declared) return Mismatch();
    if (u_.through) return Pass(bytes);
    if (!u_.spill && u_.head.size() + bytes.size() <= kFormMemoryBytes) {
      u_.head.append(bytes);
      return Ok();
    }
    if (!u_.spill && u_.fieldsBefore > 0 && u_.declared) {
      u_.through = true;
      u_.Announce(u_.reader->Fields(), std::to_string(*u_.declared));
      if (!u_.pipe->Write(common::adminhttputil::FormFileHead(u_.boundary, u_.filename))) {
        return Fail("the upload has ended");
      }
      if (Status st = Pass(u_.head); !st) return st;
      std::string().swap(u_.head);
      return Pass(bytes);
    }
    if (!u_.spill) {
      auto dir = hs::UploadDir::Create();
      if (!dir) return Fail(dir.error());
      u_.dir.emplace(std::move(*dir));
      auto file = u_.dir->NewFile();
      if (!file) return Fail(file.error());
      u_.spill.emplace(std::move(*file));
    }
    return u_.spill->Write(bytes);
  }
  Status End(hs::MultipartFile&) override {
    u_.fileEnded = true;
    if (u_.through && u_.size != *u_.declared) return Mismatch();
    return u_.spill ? u_.spill->Close() : Ok();
  }

 private:
  Status Pass(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      if (!u_.pipe->Write(bytes.substr(at, kPiece))) return Fail("the upload has ended");
    }
    return Ok();
  }
  Status Mismatch() {
    u_.Failed(SizeMismatch());
    return Fail(SizeMismatch());
  }
  Upload& u_;
};

// The sink of each file part: the first "file" part's, else one that drops the bytes.
hs::PartSinkFactory Sinks(Upload& u) {
  return [&u](const hs::MultipartFile& f) -> Result<std::unique_ptr<hs::PartSink>> {
    if (f.name != "file" || u.sawFile) return std::unique_ptr<hs::PartSink>(new Discard());
    u.sawFile = true;
    u.filename = BaseName(f.filename);
    u.fieldsBefore = u.reader->Fields().size();
    return std::unique_ptr<hs::PartSink>(new PackageSink(u));
  };
}

// The spooled package into the pipe: its head, then the file.
Status CopySpooled(Upload& u) {
  auto& pipe = *u.pipe;
  if (!pipe.Write(common::adminhttputil::FormFileHead(u.boundary, u.filename))) {
    return Fail("the upload has ended");
  }
  std::string_view data = u.head;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    if (!pipe.Write(data.substr(at, kPiece))) return Fail("the upload has ended");
  }
  std::string().swap(u.head);
  if (!u.spill) return Ok();
  std::FILE* f = std::fopen(u.spill->Path().c_str(), "rb");
  if (f == nullptr) return Fail("open " + u.spill->Path() + " failed");
  std::array<char, kPiece> buf;
  Status st = Ok();
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0 && !pipe.Write(std::string_view(buf.data(), n))) {
      st = Fail("the upload has ended");
      break;
    }
    if (n < buf.size()) {
      if (std::ferror(f) != 0) st = Fail("short read of the uploaded package");
      break;
    }
  }
  std::fclose(f);
  return st;
}

// The streaming task: reads the caller's body to its end through the form reader, then ends
// the outgoing body with the fields handed over and the closing boundary. Any failure aborts
// the pipe, so that the upload fails instead of sending a short body.
void Stream(const std::shared_ptr<Upload>& u, hs::BodyReader body) {
  auto& log = common::logger::GetLogger();
  Status st = Ok();
  for (;;) {
    auto piece = body.Read();
    if (!piece) {
      st = Fail(piece.error());
      break;
    }
    if (piece->empty()) {
      st = u->reader->Finish();
      break;
    }
    st = u->reader->Feed(*piece);
    if (!st) break;
    if (u->through && u->fileEnded && u->reader->Fields().size() > u->fieldsBefore) {
      st = Fail("form field \"" + u->reader->Fields().back().name + "\" after the file part");
      break;
    }
  }
  body = hs::BodyReader();
  if (st && !u->sawFile) {
    // An empty "file" part never reached a sink.
    for (const auto& f : u->reader->Files()) {
      if (f.name != "file") continue;
      u->sawFile = true;
      u->filename = BaseName(f.filename);
      break;
    }
  }
  if (st && !u->sawFile) {
    log.Errorf("failed to get MultipartForm file");
    st = Fail("multipartForm is empty");
  }
  if (!st) {
    log.Errorf("failed to copy file, err: %s", st.error().Text());
    u->reader->Discard();
    return u->Failed(Error(innererr::kInternalError, st.error().Text()));
  }
  if (!u->through) {
    u->Announce(std::move(u->reader->Fields()), std::to_string(u->size));
    if (Status copied = CopySpooled(*u); !copied) {
      log.Errorf("failed to copy file, err: %s", copied.error().Text());
      return u->Failed(Error(innererr::kInternalError, copied.error().Text()));
    }
    u->spill.reset();
    u->dir.reset();
  }
  auto& pipe = *u->pipe;
  if (!pipe.Write("\r\n")) return pipe.Abort();
  auto options = u->channel->Receive();
  if (!options) return pipe.Abort();  // the request ended without an upload
  for (const auto& [k, v] : *options) {
    if (v.empty()) continue;
    if (!pipe.Write(common::adminhttputil::FormField(u->boundary, k, v))) {
      log.Errorf("failed to write value, err: %s", "the upload has ended");
      return pipe.Abort();
    }
  }
  pipe.Write(common::adminhttputil::FormEnd(u->boundary));
  pipe.End();
}

void Refuse(hs::Responder& responder, const Error& err, std::string_view traceID) {
  common::logger::GetLogger().Errorf("failed to get file, err: %s, traceID: %s", err.Text(),
                                     traceID);
  const auto code = err.Code();
  innererr::WriteError(responder.Reply(), code ? *code : innererr::kInternalError, err.Text());
  responder.Send();
}

}  // namespace

Result<Fields> ParseURLEncodedForm(std::string_view body) { return ParseURLEncoded(body); }

std::optional<std::string> UploadedSize(const hs::Request& request) {
  const auto* size = request.ValueAs<std::string>(kSizeKey);
  if (size == nullptr) return std::nullopt;
  return *size;
}

std::uint64_t DroppedStreams() { return dropped.load(); }

Result<Fields> FormFields(const hs::Request& request) {
  if (const auto* f = request.ValueAs<std::shared_ptr<const Fields>>(kFormKey)) return **f;
  const std::string_view ct = HeaderOr(request, "Content-Type");
  if (ct.starts_with("multipart/")) {
    auto form = ParseMultipart(ct, request.body, [](const hs::MultipartFile&) {
      return Result<std::unique_ptr<hs::PartSink>>(std::make_unique<Discard>());
    });
    if (!form) return Fail(form.error());
    return std::move(form->fields);
  }
  if (ct.starts_with("application/x-www-form-urlencoded")) return ParseURLEncoded(request.body);
  return Fields{};
}

hs::Middleware FormFile() {
  return [](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [next = std::move(next)](hs::Request& req, hs::Responder responder) {
      hs::BodyReader body = TakeRequestBody(req);
      if (HeaderOr(req, "x-storage-type") == "local") return next(req, std::move(responder));
      const std::string traceID(HeaderOr(req, "X-Trace-ID"));
      auto boundary = hs::MultipartBoundary(HeaderOr(req, "Content-Type"));
      if (!boundary) return Refuse(responder, boundary.error(), traceID);
      auto u = std::make_shared<Upload>();
      hs::MultipartLimits limits;
      limits.memoryThreshold = 0;  // every file part goes to its sink, which keeps the count
      u->reader = std::make_unique<hs::MultipartReader>(std::move(*boundary), limits, Sinks(*u));
      u->pipe = std::make_shared<common::httpclient::BodyPipe>(kPiece * 4);
      u->channel = std::make_shared<fileutil::OptionChannel>();
      u->boundary = common::adminhttputil::NewFormBoundary();
      const std::string digest(HeaderOr(req, "X-File-Digest"));
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(digest.data(), digest.data() + digest.size(), declared);
      if (!digest.empty() && ec == std::errc() && end == digest.data() + digest.size()) {
        u->declared = declared;
      }
      std::thread([u, body = std::move(body)]() mutable { Stream(u, std::move(body)); }).detach();
      auto form = u->Wait();
      if (!form) return Refuse(responder, form.error(), traceID);
      const std::string id = common::utils::UniqueID();
      fileutil::SetFileStream(
          id, {u->pipe, u->channel, "multipart/form-data; boundary=" + u->boundary});
      req.SetValue(kFormKey,
                   std::shared_ptr<const Fields>(std::make_shared<Fields>(std::move(form->first))));
      req.SetValue(kTempFileKey, id);
      req.SetValue(kSizeKey, std::move(form->second));
      req.SetValue(kUploadKey, u);
      next(req, std::move(responder).Intercept([id](hs::Response&) {
        if (fileutil::DropFileStream(id)) dropped.fetch_add(1);
      }));
    };
  };
}

std::optional<Error> UploadFailure(const hs::Request& request) {
  const auto* u = request.ValueAs<std::shared_ptr<Upload>>(kUploadKey);
  if (u == nullptr) return std::nullopt;
  return (*u)->Failure();
}

}  // namespace taskweave::admin::router
