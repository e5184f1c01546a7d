#include "pkg/admin/router/formfile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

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
std::atomic<std::size_t> live{0};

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

// One upload's state, shared by the request's chain and the reading of its body. The reading
// is a chain of completions, one step in flight at a time: a piece asked of the connection,
// room awaited in the pipe, or the fields awaited from the consumer. Each step runs on the
// thread that completed the one before (the connection's loop, the client's transfer thread,
// or the consumer's), so no thread waits for the caller's bytes.
struct Upload {
  std::unique_ptr<hs::MultipartReader> reader;
  std::shared_ptr<common::httpclient::BodyPipe> pipe;
  std::shared_ptr<fileutil::OptionChannel> channel;
  std::string boundary;
  std::optional<std::uint64_t> declared;  // "X-File-Digest" as a number

  // The reading's own (one step at a time, no lock): the caller's body, the first "file" part
  // and where its bytes went, and the bytes waiting to go into the pipe.
  hs::BodyReader body;
  std::string out;
  std::size_t outAt = 0;
  std::FILE* spoolIn = nullptr;  // the spool file while it is copied into the pipe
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
  using Form = Result<std::pair<Fields, std::string>>;
  using Receiver = std::function<void(Form)>;
  std::mutex mu;
  bool announced = false;
  std::optional<Error> failure;  // the announcement's, or a later one of the reading
  Fields fields;
  std::string sizeText;
  Receiver receiver;

  void Announce(Fields f, std::string sizeTextIn) {
    Receiver to;
    {
      std::lock_guard lock(mu);
      if (announced) return;
      announced = true;
      fields = std::move(f);
      sizeText = std::move(sizeTextIn);
      to = std::exchange(receiver, nullptr);
    }
    if (to) to(std::make_pair(std::move(fields), std::move(sizeText)));
  }
  // Records the first failure, ends the pipe with it and tells the chain if it still waits.
  void Failed(Error err) {
    Receiver to;
    {
      std::lock_guard lock(mu);
      if (!failure) failure = err;
      if (!announced) to = std::exchange(receiver, nullptr);
      announced = true;
    }
    pipe->Abort();
    if (to) to(Fail(std::move(err)));
  }
  // `done` runs once with the form (fields, size text) or the failure that came first: at once
  // when either is known, else on the thread that learns it.
  void OnForm(Receiver done) {
    std::optional<Form> form;
    {
      std::lock_guard lock(mu);
      if (!announced) {
        receiver = std::move(done);
        return;
      }
      if (failure) {
        form.emplace(Fail(*failure));
      } else {
        form.emplace(std::make_pair(std::move(fields), std::move(sizeText)));
      }
    }
    done(std::move(*form));
  }
  std::optional<Error> Failure() {
    std::lock_guard lock(mu);
    return failure;
  }
  Upload() { live.fetch_add(1); }
  ~Upload() {
    if (spoolIn != nullptr) std::fclose(spoolIn);
    live.fetch_sub(1);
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
// the package passes on towards the pipe as it arrives (the reading writes it before it asks
// for more); else the rest goes to a file of the upload's private directory until the form
// has ended. A part longer than declared fails at once.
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
      u_.out = common::adminhttputil::FormFileHead(u_.boundary, u_.filename);
      u_.out += u_.head;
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
    u_.out.append(bytes);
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

// The reading's steps (see Upload).
using Step = void (*)(const std::shared_ptr<Upload>&);

// Writes what waits in `out` into the pipe, then takes the step `then`; when the pipe is full,
// goes on once there is room; when the upload has ended, takes the step `ended` instead.
void Flush(const std::shared_ptr<Upload>& u, Step then, Step ended) {
  using Offer = common::httpclient::BodyPipe::Offer;
  while (u->outAt < u->out.size()) {
    const std::string_view rest = std::string_view(u->out).substr(u->outAt, kPiece);
    switch (u->pipe->TryWrite(rest, [u, then, ended] { Flush(u, then, ended); })) {
      case Offer::kTaken:
        u->outAt += rest.size();
        break;
      case Offer::kFull:
        return;
      case Offer::kEnded:
        u->outAt = u->out.size();
        return ended(u);
    }
  }
  if (u->out.capacity() > 4 * kPiece) {
    std::string().swap(u->out);
  } else {
    u->out.clear();
  }
  u->outAt = 0;
  then(u);
}

// Reading the caller's body failed: the upload fails instead of sending a short body.
void BodyFailed(const std::shared_ptr<Upload>& u, const Error& err) {
  common::logger::GetLogger().Errorf("failed to copy file, err: %s", err.Text());
  u->reader->Discard();
  u->Failed(Error(innererr::kInternalError, err.Text()));
}
void BodyEnded(const std::shared_ptr<Upload>& u) { BodyFailed(u, Error("the upload has ended")); }

void CopyFailed(const std::shared_ptr<Upload>& u, const Error& err) {
  common::logger::GetLogger().Errorf("failed to copy file, err: %s", err.Text());
  u->Failed(Error(innererr::kInternalError, err.Text()));
}
void CopyEnded(const std::shared_ptr<Upload>& u) { CopyFailed(u, Error("the upload has ended")); }

void AbortPipe(const std::shared_ptr<Upload>& u) { u->pipe->Abort(); }
void EndPipe(const std::shared_ptr<Upload>& u) { u->pipe->End(); }
void FieldsEnded(const std::shared_ptr<Upload>& u) {
  common::logger::GetLogger().Errorf("failed to write value, err: %s", "the upload has ended");
  u->pipe->Abort();
}

// After the package: the fields the consumer hands over, then the closing boundary.
void AwaitFields(const std::shared_ptr<Upload>& u) {
  u->channel->OnReceive([u](std::optional<fileutil::Options> options) {
    if (!options) return u->pipe->Abort();  // the request ended without an upload
    for (const auto& [k, v] : *options) {
      if (!v.empty()) u->out += common::adminhttputil::FormField(u->boundary, k, v);
    }
    u->out += common::adminhttputil::FormEnd(u->boundary);
    Flush(u, EndPipe, FieldsEnded);
  });
}

void Tail(const std::shared_ptr<Upload>& u) {
  u->spill.reset();
  u->dir.reset();
  u->out = "\r\n";
  Flush(u, AwaitFields, AbortPipe);
}

// The spooled package's file, a piece at a time.
void CopyNext(const std::shared_ptr<Upload>& u) {
  if (u->spoolIn != nullptr) {
    u->out.resize(kPiece);
    const std::size_t n = std::fread(u->out.data(), 1, kPiece, u->spoolIn);
    u->out.resize(n);
    if (n < kPiece) {
      const bool failed = std::ferror(u->spoolIn) != 0;
      std::fclose(std::exchange(u->spoolIn, nullptr));
      if (failed) return CopyFailed(u, Error("short read of the uploaded package"));
    }
    if (n > 0) return Flush(u, CopyNext, CopyEnded);
  }
  Tail(u);
}

// The body has ended: the form is complete. A spooled package is announced now and copied.
void EndOfForm(const std::shared_ptr<Upload>& u) {
  if (!u->sawFile) {
    // An empty "file" part never reached a sink.
    for (const auto& f : u->reader->Files()) {
      if (f.name != "file") continue;
      u->sawFile = true;
      u->filename = BaseName(f.filename);
      break;
    }
  }
  if (!u->sawFile) {
    common::logger::GetLogger().Errorf("failed to get MultipartForm file");
    return BodyFailed(u, Error("multipartForm is empty"));
  }
  if (u->through) return Tail(u);
  u->Announce(std::move(u->reader->Fields()), std::to_string(u->size));
  u->out = common::adminhttputil::FormFileHead(u->boundary, u->filename);
  u->out += u->head;
  std::string().swap(u->head);
  if (u->spill) {
    u->spoolIn = std::fopen(u->spill->Path().c_str(), "rb");
    if (u->spoolIn == nullptr) return CopyFailed(u, Error("open " + u->spill->Path() + " failed"));
  }
  Flush(u, CopyNext, CopyEnded);
}

void Pull(const std::shared_ptr<Upload>& u);

void OnPiece(const std::shared_ptr<Upload>& u, Result<std::string_view> piece) {
  if (!piece) return BodyFailed(u, piece.error());
  if (piece->empty()) {
    if (Status st = u->reader->Finish(); !st) return BodyFailed(u, st.error());
    return EndOfForm(u);
  }
  Status st = u->reader->Feed(*piece);
  if (st && u->through && u->fileEnded && u->reader->Fields().size() > u->fieldsBefore) {
    st = Fail("form field \"" + u->reader->Fields().back().name + "\" after the file part");
  }
  if (!st) return BodyFailed(u, st.error());
  Flush(u, Pull, BodyEnded);
}

// A piece asked of the connection. Its callback dropped unrun (the server's loops have ended)
// fails the upload.
struct PieceWait {
  std::shared_ptr<Upload> u;
  ~PieceWait() {
    if (!u) return;
    common::logger::GetLogger().Errorf("failed to copy file, err: %s", "http: connection closed");
    u->reader->Discard();
    u->Failed(Error(innererr::kInternalError, "http: connection closed"));
  }
};

void Pull(const std::shared_ptr<Upload>& u) {
  auto wait = std::make_shared<PieceWait>();
  wait->u = u;
  u->body.Next([wait](Result<std::string_view> piece) {
    OnPiece(std::exchange(wait->u, nullptr), std::move(piece));
  });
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

std::size_t LiveUploads() { return live.load(); }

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

hs::Middleware FormFile(fileutil::StreamRegistry& streams) {
  return [&streams](hs::AsyncHandler next) -> hs::AsyncHandler {
    auto then = std::make_shared<const hs::AsyncHandler>(std::move(next));
    return [&streams, then](hs::Request& req, hs::Responder responder) {
      hs::BodyReader body = TakeRequestBody(req);
      if (HeaderOr(req, "x-storage-type") == "local") return (*then)(req, std::move(responder));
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
      // The chain goes on once the form's fields are known, on its executor (the handler then
      // calls the repository): never on the loop that reads the body, and no thread waits for
      // the caller's bytes. A chain that is not offloaded cannot go on later: it takes a
      // buffered body only.
      Resume resume = Later(req);
      if (!resume && body.Streamed()) {
        return Refuse(responder,
                      Error(innererr::kInternalError, "http: body read on the connection's loop"),
                      traceID);
      }
      u->body = std::move(body);
      auto go = [&streams, then, u, &req, traceID](hs::Responder responder, Upload::Form form) {
        if (!form) return Refuse(responder, form.error(), traceID);
        const std::string id = common::utils::UniqueID();
        streams.Set(id, {u->pipe, u->channel, "multipart/form-data; boundary=" + u->boundary});
        req.SetValue(kFormKey, std::shared_ptr<const Fields>(
                                   std::make_shared<Fields>(std::move(form->first))));
        req.SetValue(kTempFileKey, id);
        req.SetValue(kSizeKey, std::move(form->second));
        req.SetValue(kUploadKey, u);
        (*then)(req, std::move(responder).Intercept([&streams, id](hs::Response&) {
          if (streams.Drop(id)) dropped.fetch_add(1);
        }));
      };
      // A buffered body is read whole within Pull: its form is known before Pull returns.
      if (!resume) resume = [](std::function<void()> step) { step(); };
      Pull(u);
      auto answer = std::make_shared<hs::Responder>(std::move(responder));
      u->OnForm([resume, go, answer](Upload::Form form) {
        auto known = std::make_shared<Upload::Form>(std::move(form));
        resume([go, answer, known] { go(std::move(*answer), std::move(*known)); });
      });
    };
  };
}

std::optional<Error> UploadFailure(const hs::Request& request) {
  return UploadFailureLater(request)();
}

std::function<std::optional<Error>()> UploadFailureLater(const hs::Request& request) {
  const auto* u = request.ValueAs<std::shared_ptr<Upload>>(kUploadKey);
  if (u == nullptr) return [] { return std::optional<Error>(); };
  return [u = *u] { return u->Failure(); };
}

}  // namespace taskweave::admin::router
