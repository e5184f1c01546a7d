// The code upload route of the "functions" group. Its body streams: the multipart reader takes
// the body as it arrives, and the bytes of the first "file" part go on to the package intake
// without being gathered first. Other file parts stay in memory up to 10 MiB and past that go
// to 0600 files of a directory of the package temp directory that goes with the request.
#include "pkg/common/httpserver/upload.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/reference.h"
#include "pkg/function-repository/service/upload.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::router {
namespace {

namespace http = common::httpserver;
using common::logger::GetLogger;

constexpr const char* kUploadFunctionType = "service";
constexpr std::size_t kMaxContentTypeParts = 100;
// The reader gets the body in slices below its memory threshold, so the "file" part's bytes are
// taken from it before they could reach a sink.
constexpr std::size_t kFeedSlice = 256 * 1024;
constexpr std::string_view kFilePart = "file";

// The multipart body of one upload as the intake's byte stream: the bytes of the first part
// named "file", read from the connection as the intake asks for them. Once the intake has the
// declared size, the rest of the body is read and checked, so a malformed body fails the
// intake before anything is stored.
class UploadBody final : public pkgstore::ByteStream {
 public:
  UploadBody(http::BodyReader body, std::string boundary, http::UploadDir& dir,
             std::int64_t expected)
      : body_(std::move(body)),
        reader_(std::move(boundary), http::MultipartLimits{}, http::FileSinks(dir)),
        expected_(expected) {}
  ~UploadBody() override { reader_.Discard(); }

  // Reads the body up to the beginning of the "file" part; false when the body has none.
  Result<bool> FindFilePart() {
    while (!file_) {
      if (bodyEnded_) return false;
      if (auto st = Pump(); !st) return Fail(st.error());
    }
    return true;
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    while (pendingAt_ == pending_.size()) {
      pending_.clear();
      pendingAt_ = 0;
      if (partEnded_) return 0;
      if (auto st = Pump(); !st) return Fail(st.error());
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
    std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
    pendingAt_ += n;
    delivered_ += static_cast<std::int64_t>(n);
    if (delivered_ >= expected_) {
      if (auto st = DrainRest(); !st) return Fail(st.error());
    }
    return n;
  }

  // Why reading the body failed, when it did (a failed intake reports its own code).
  const std::optional<Error>& BodyError() const { return error_; }

 private:
  // One piece of the body into the reader.
  Status Pump() {
    auto piece = body_.Read();
    if (!piece) return Failed(piece.error());
    if (piece->empty()) {
      bodyEnded_ = true;
      if (auto st = reader_.Finish(); !st) return Failed(st.error());
      Collect();
      return Ok();
    }
    for (std::size_t at = 0; at < piece->size(); at += kFeedSlice) {
      if (auto st = reader_.Feed(piece->substr(at, kFeedSlice)); !st) return Failed(st.error());
      Collect();
    }
    return Ok();
  }

  // Moves what the reader holds of the "file" part to the pending bytes.
  void Collect() {
    auto& files = reader_.Files();
    if (!file_) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].name == kFilePart) {
          file_ = i;
          fieldsAtFile_ = reader_.Fields().size();
          break;
        }
      }
      if (!file_) return;
    }
    if (partEnded_) return;
    http::MultipartFile& f = files[*file_];
    if (f.inMemory) {
      if (pending_.empty()) {
        pending_.swap(f.data);
      } else {
        pending_.append(f.data);
        f.data.clear();
      }
    }
    // The part has ended once another part has begun or the body is over.
    partEnded_ = files.size() > *file_ + 1 || reader_.Fields().size() > fieldsAtFile_ || bodyEnded_;
  }

  // Reads the body to its end once the declared size was delivered; a "file" part longer than
  // its declared size is refused rather than cut short.
  Status DrainRest() {
    std::int64_t extra = static_cast<std::int64_t>(pending_.size() - pendingAt_);
    pending_.clear();
    pendingAt_ = 0;
    while (!bodyEnded_) {
      if (auto st = Pump(); !st) return st;
      extra += static_cast<std::int64_t>(pending_.size());
      pending_.clear();
    }
    if (extra > 0) {
      return Failed(Error(pkgstore::kZipFileSizeExceeded,
                          common::gofmt::Sprintf("zip file size [%d] is larger than %d",
                                                 expected_ + extra, expected_)));
    }
    return Ok();
  }

  Status Failed(const Error& e) {
    error_ = e;
    return Fail(e);
  }

  http::BodyReader body_;
  http::MultipartReader reader_;
  std::int64_t expected_;
  std::int64_t delivered_ = 0;
  std::optional<std::size_t> file_;
  std::size_t fieldsAtFile_ = 0;
  bool partEnded_ = false;
  bool bodyEnded_ = false;
  std::string pending_;
  std::size_t pendingAt_ = 0;
  std::optional<Error> error_;
};

Result<std::int64_t> ParseFileSize(const std::map<std::string, std::string>& info) {
  const auto it = info.find("file-size");
  return utils::ParseDecimal(it == info.end() ? "" : it->second);
}

// The body's package through the intake and the service.
Result<model::FunctionVersion> TakeUpload(server::RouterCtx& c, const model::FunctionQueryInfo& ref,
                                          const model::FunctionCodeUploadRequest& req) {
  auto fail = [](const Error& e) {
    GetLogger().Errorf("failed to get package :%s", e.Text());
    return tl::unexpected<Error>(e);
  };
  // The body's media type is in "X-Content-Type".
  auto boundary = http::MultipartBoundary(c.Header("X-Content-Type").value_or(""));
  if (!boundary) return fail(boundary.error());
  auto dir = http::UploadDir::Create(c.Repo().Config().Function.Package.UploadTempPath);
  if (!dir) return fail(dir.error());
  UploadBody body(c.TakeBodyReader(), std::move(*boundary), *dir, req.FileSize);
  auto found = body.FindFilePart();
  if (!found) return fail(found.error());
  if (!*found) {
    GetLogger().Errorf("failed to get MultipartForm file");
    return fail(Error("multipartForm is empty"));
  }
  auto r = service::GetUploadFunctionCodeResponse(c, ref, req, body);
  // A body that broke off or was malformed is the request's fault, not the intake's.
  if (!r && body.BodyError()) return fail(*body.BodyError());
  return r;
}

}  // namespace

Result<std::map<std::string, std::string>> GetFileInfo(std::string_view contentType) {
  if (contentType.empty()) return Fail("the value of contentType is empty");
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t semi = contentType.find(';', start);
    parts.push_back(
        contentType.substr(start, semi == std::string_view::npos ? semi : semi - start));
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

void UploadFunctionCode(server::RouterCtx& c) {
  auto ref = service::ParseFunctionInfo(c, c.Param("functionName"), "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info :%s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({ref->FunctionName, "", kUploadFunctionType});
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
  // The request's files are gone before the answer leaves.
  WriteResponse(c, TakeUpload(c, {ref->FunctionName, ref->Version, ref->AliasName}, req));
}

}  // namespace taskweave::function_repository::router
