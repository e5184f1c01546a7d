#include "pkg/admin/router/formfile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/innererr/innererr.h"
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

// One upload's stream: what its task reads and the pipe it writes.
struct Upload {
  std::optional<hs::UploadDir> dir;  // holds the spilled part until the task ends
  hs::MultipartFile file;
  std::shared_ptr<common::httpclient::BodyPipe> pipe;
  std::shared_ptr<fileutil::OptionChannel> channel;
  std::string boundary;
};

std::string BaseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The streaming task: the file part, then the fields handed over, then the closing boundary.
// A failure aborts the pipe, so that the upload fails instead of sending a short body.
void Stream(const std::shared_ptr<Upload>& u) {
  auto& log = common::logger::GetLogger();
  auto& pipe = *u->pipe;
  if (!pipe.Write(common::adminhttputil::FormFileHead(u->boundary, BaseName(u->file.filename)))) {
    return pipe.Abort();
  }
  if (u->file.inMemory) {
    std::string_view data = u->file.data;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      if (!pipe.Write(data.substr(at, kPiece))) return pipe.Abort();
    }
  } else {
    std::FILE* f = std::fopen(u->file.path.c_str(), "rb");
    if (f == nullptr) {
      log.Errorf("failed to copy file, err: %s", "open " + u->file.path + " failed");
      return pipe.Abort();
    }
    std::array<char, kPiece> buf;
    std::uint64_t copied = 0;
    bool taken = true;  // the consumer still reads
    for (;;) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n > 0 && !pipe.Write(std::string_view(buf.data(), n))) {
        taken = false;
        break;
      }
      copied += n;
      if (n < buf.size()) break;
    }
    const bool bad = std::ferror(f) != 0 || copied != u->file.size;
    std::fclose(f);
    if (!taken) return pipe.Abort();
    if (bad) {
      log.Errorf("failed to copy file, err: %s", "short read of the uploaded package");
      return pipe.Abort();
    }
  }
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

void Refuse(hs::Responder& responder, const std::string& text, std::string_view traceID) {
  common::logger::GetLogger().Errorf("failed to get file, err: %s, traceID: %s", text, traceID);
  innererr::WriteError(responder.Reply(), innererr::kInternalError, text);
  responder.Send();
}

}  // namespace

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
      if (HeaderOr(req, "x-storage-type") == "local") return next(req, std::move(responder));
      const std::string traceID(HeaderOr(req, "X-Trace-ID"));
      auto u = std::make_shared<Upload>();
      auto dir = hs::UploadDir::Create();
      if (!dir) {
        common::logger::GetLogger().Errorf("failed to create upload dir, err: %s, traceID: %s",
                                           dir.error().Text(), traceID);
        innererr::WriteError(responder.Reply(), innererr::kInternalError, dir.error().Text());
        return responder.Send();
      }
      u->dir.emplace(std::move(*dir));
      auto form = ParseMultipart(HeaderOr(req, "Content-Type"), req.body, hs::FileSinks(*u->dir));
      if (!form) return Refuse(responder, form.error().Text(), traceID);
      auto file = std::find_if(form->files.begin(), form->files.end(),
                               [](const hs::MultipartFile& f) { return f.name == "file"; });
      if (file == form->files.end()) {
        common::logger::GetLogger().Errorf("failed to get MultipartForm file");
        return Refuse(responder, "multipartForm is empty", traceID);
      }
      u->file = std::move(*file);
      if (u->file.inMemory) u->file.size = u->file.data.size();
      u->pipe = std::make_shared<common::httpclient::BodyPipe>(kPiece * 4);
      u->channel = std::make_shared<fileutil::OptionChannel>();
      u->boundary = common::adminhttputil::NewFormBoundary();
      const std::string id = common::utils::UniqueID();
      fileutil::SetFileStream(
          id, {u->pipe, u->channel, "multipart/form-data; boundary=" + u->boundary});
      std::thread([u] { Stream(u); }).detach();
      req.SetValue(kFormKey, std::shared_ptr<const Fields>(
                                 std::make_shared<Fields>(std::move(form->fields))));
      req.SetValue(kTempFileKey, id);
      req.SetValue(kSizeKey, std::to_string(u->file.size));
      next(req, std::move(responder).Intercept([id](hs::Response&) {
        if (fileutil::DropFileStream(id)) dropped.fetch_add(1);
      }));
    };
  };
}

}  // namespace taskweave::admin::router
