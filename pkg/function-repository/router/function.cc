// The function creation and configuration routes of the "functions" group.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>

#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/httpserver/upload.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/function.h"
#include "pkg/function-repository/service/publish.h"
#include "pkg/function-repository/service/reference.h"
#include "pkg/function-repository/service/upload.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

constexpr std::int64_t kDefaultTimeout = 900;
constexpr std::int64_t kMaxTimeout = 8640000;
constexpr const char* kServiceType = "service";

void CreateFunction(RouterCtx& c) {
  model::FunctionCreateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind json :%s", st.error().Text());
    return BadRequest(c, st.error());
  }
  if (req.Timeout < 1) req.Timeout = kDefaultTimeout;
  if (req.Timeout > kMaxTimeout) req.Timeout = kMaxTimeout;
  c.InitResourceInfo({req.Name, "", kServiceType});
  WriteResponse(c, service::CreateFunctionInfo(c, req));
}

void UpdateFunction(RouterCtx& c) {
  const std::string name = c.Param("functionName");
  model::FunctionUpdateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind parameters when updating the function %s",
                       st.error().Text());
    return BadRequest(c, st.error());
  }
  auto ref = service::ParseFunctionInfo(c, name, "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info :%s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({"", "", kServiceType});
  auto r = service::UpdateFunctionInfo(c, {ref->FunctionName, ref->Version, ref->AliasName}, req);
  if (!r) GetLogger().Errorf("failed to update the function %s", r.error().Text());
  WriteResponse(c, r);
}

constexpr std::size_t kMaxContentTypeParts = 100;
constexpr std::size_t kBodyPiece = 256 * 1024;

// A file part spilled to disk, read back for the intake.
class FileStream final : public pkgstore::ByteStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Fail("read package part: " + std::string(std::strerror(errno)));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::map<std::string, std::string>> GetFileInfo(std::string_view contentType) {
  if (contentType.empty()) return Fail("the value of contentType is empty");
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t semi = contentType.find(';', start);
    parts.push_back(contentType.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (parts.size() > kMaxContentTypeParts) return Fail("the value of contentType is out of rang");
  std::map<std::string, std::string> out;
  for (std::string_view p : parts) {
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    if (p.starts_with("application")) continue;
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(p.substr(0, eq))] = std::string(p.substr(eq + 1));
  }
  return out;
}

namespace {

Result<std::int64_t> ParseFileSize(const std::map<std::string, std::string>& info) {
  const auto it = info.find("file-size");
  return utils::ParseDecimal(it == info.end() ? "" : it->second);
}

void UploadFunctionCode(RouterCtx& c) {
  auto ref = service::ParseFunctionInfo(c, c.Param("functionName"), "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info :%s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({ref->FunctionName, "", kServiceType});
  auto info = GetFileInfo(c.Header("Content-Type").value_or(""));
  if (!info) {
    GetLogger().Errorf("failed to get file info :%s", info.error().Text());
    return BadRequest(c, info.error());
  }
  auto size = ParseFileSize(*info);
  if (!size) {
    GetLogger().Errorf("failed to parse file size:%s", size.error().Text());
    return BadRequest(c, size.error());
  }
  model::FunctionCodeUploadRequest req{(*info)["revision-id"], *size};

  // The body's media type is in "X-Content-Type"; parts over 10 MiB go to 0600 files in a
  // directory of the package temp directory that goes with the request.
  auto fail = [&c](const Error& e) {
    GetLogger().Errorf("failed to get package :%s", e.Text());
    BadRequest(c, e);
  };
  auto boundary = common::httpserver::MultipartBoundary(c.Header("X-Content-Type").value_or(""));
  if (!boundary) return fail(boundary.error());
  auto dir = common::httpserver::UploadDir::Create(config::GetConfig().Function.Package.UploadTempPath);
  if (!dir) return fail(dir.error());
  common::httpserver::MultipartReader reader(*boundary, {}, common::httpserver::FileSinks(*dir));
  const std::string_view body = c.Body();
  for (std::size_t at = 0; at < body.size(); at += kBodyPiece) {
    if (auto st = reader.Feed(body.substr(at, kBodyPiece)); !st) return fail(st.error());
  }
  if (auto st = reader.Finish(); !st) return fail(st.error());
  const common::httpserver::MultipartFile* file = nullptr;
  for (const auto& f : reader.Files()) {
    if (f.name == "file") {
      file = &f;
      break;
    }
  }
  if (file == nullptr) {
    GetLogger().Errorf("failed to get MultipartForm file");
    return fail(Error("multipartForm is empty"));
  }
  std::unique_ptr<pkgstore::ByteStream> stream;
  if (file->inMemory) {
    stream = std::make_unique<pkgstore::BytesStream>(file->data);
  } else {
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Error("open package part: " + std::string(std::strerror(errno))));
    stream = std::make_unique<FileStream>(fd);
  }
  WriteResponse(c, service::GetUploadFunctionCodeResponse(
                       c, {ref->FunctionName, ref->Version, ref->AliasName}, req, *stream));
}

void PublishFunction(RouterCtx& c) {
  const std::string name = c.Param("functionName");
  if (name.empty()) return BadRequest(c, Error("empty function name"));
  model::PublishRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind parameters when publish the function: %s",
                       st.error().Text());
    return BadRequest(c, st.error());
  }
  auto ref = service::ParseFunctionInfo(c, name, "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info: %s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({ref->FunctionName, "", kServiceType});
  if (auto st = service::CheckFunctionVersion(c, ref->FunctionName); !st) {
    GetLogger().Errorf("failed to check function versions: %s", st.error().Text());
    return BadRequest(c, st.error());
  }
  auto r = service::PublishFunction(c, ref->FunctionName, req.RevisionID, req.Description);
  if (!r) GetLogger().Errorf("failed to publish function: %s", r.error().Text());
  WriteResponse(c, r);
}

}  // namespace

void RegFunctionHandlers(server::RouterGroup& g) {
  g.POST("", {CreateFunction});
  g.PUT("/:functionName/cfg", {UpdateFunction});
  g.PUT("/:functionName/code", {UploadFunctionCode});
  g.POST("/:functionName/versions", {PublishFunction});
}

}  // namespace taskweave::function_repository::router
