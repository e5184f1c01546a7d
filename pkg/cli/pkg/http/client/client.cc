/*
 * Sends the management library's requests through one shared HTTP client, adding the trace id and,
 * when credentials are set, a signature. Plain calls and forms without a file are built in memory,
 * signed and then sent. A form with a file is streamed instead: a writer task on the elastic
 * executor fills a bounded pipe while the calling thread sends what it reads from that pipe.
 * Headers are completed and signed before the transfer starts, and the pipe is closed from the
 * reading side once the transfer returns, whatever its outcome.
 */
#include "pkg/cli/pkg/http/client/client.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "pkg/cli/pkg/cert/cert.h"
#include "pkg/cli/pkg/colorprint/colorprint.h"
#include "pkg/cli/utils/utils.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::cli::pkg::http::client {
namespace {

using namespace std::chrono_literals;
namespace hc = common::httpclient;
namespace sign = common::adminhttputil;

constexpr char kJSONType[] = "application/json;charset=UTF-8";
// Given to both multipart paths, so a streamed upload has to fit its whole file into this limit.
constexpr std::chrono::milliseconds kMultipartTimeout = 90s;

// The in-process pipe of a streamed upload: the writer task puts bytes in (waiting while
// `kLimit` bytes are queued), the transfer takes them out. Either side may close; the writer
// may close with an error, which the reading side then sees instead of the end.
class Pipe {
 public:
  // Bounds the memory held per upload whatever the file size.
  static constexpr std::size_t kLimit = 1 << 20;

  // False once the reading side has gone.
  bool Write(std::string_view data) {
    // One mutex guards all the pipe's state, and one condition variable serves both sides; hence
    // notify_all, with each side testing its own condition again on waking.
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return readClosed_ || queued_ < kLimit; });
      if (readClosed_) return false;
      // Takes only what still fits. With an empty queue, a 1.5 MiB write queues 1 MiB and waits;
      // after a 64 KiB read it queues another 64 KiB, and so on until the rest is in.
      const std::size_t n = std::min(data.size(), kLimit - queued_);
      chunks_.emplace_back(data.substr(0, n));
      queued_ += n;
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return true;
  }
  // Queued bytes stay readable after this; the end or the error is seen only once they are
  // drained.
  void CloseWrite(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    error_ = std::move(err);
    cv_.notify_all();
  }
  // Wakes a writer waiting for room, whose Write then returns false. Queued bytes are dropped, as
  // nobody will read them.
  void CloseRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    chunks_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  // Bytes read into out (0 at the end); the writer's error once it closed with one.
  Result<std::size_t> Read(char* out, std::size_t size) {
    std::unique_lock lock(mu_);
    // Waits for data or for the writer's close, so a result of 0 means the end and not a pause in
    // writing.
    cv_.wait(lock, [&] { return !chunks_.empty() || writeClosed_; });
    if (chunks_.empty()) {
      if (error_) return Fail(*error_);
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    // Serves from the front chunk alone and may return less than asked. A 100000-byte chunk read
    // into a 65536-byte buffer gives 65536 bytes, then 34464, and only then is the chunk removed.
    const std::size_t n = std::min(size, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, n);
    offset_ += n;
    // Lowered by the bytes taken rather than by whole chunks, so the writer gets room even while a
    // chunk is half read.
    queued_ -= n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  // Bytes of the front chunk already handed out; back to 0 when that chunk is removed.
  std::size_t offset_ = 0;
  // Unread bytes over all chunks; Write keeps it at or below kLimit.
  std::size_t queued_ = 0;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::optional<Error> error_;
};

// The pipe's reading end as a stream. A writer's error surfaces as a failed read (the stream
// turns bad), so the transfer aborts instead of ending the body early.
class PipeBuf final : public std::streambuf {
 public:
  explicit PipeBuf(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}

 protected:
  // Called by the stream when its buffer is used up. It blocks until the writer delivers
  // something, then exposes just the bytes received as the new read area.
  int_type underflow() override {
    auto n = pipe_->Read(buf_, sizeof(buf_));
    if (!n) throw std::ios_base::failure(n.error().Text());  // caught by the stream: badbit
    if (*n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  char buf_[64 * 1024];
};

// The istream base is constructed before `buf`, so it starts without a buffer and is attached in
// the constructor body; rdbuf also clears the bad state that a null buffer leaves behind.
struct PipeStream final : std::istream {
  explicit PipeStream(std::shared_ptr<Pipe> pipe) : std::istream(nullptr), buf(std::move(pipe)) {
    rdbuf(&buf);
  }
  PipeBuf buf;
};

void PrintFailure(const std::string& prefix, const std::string& message) {
  colorprint::PrintFail(std::cerr, prefix, message, "\n");
}

}  // namespace

// Keeps references to the configuration and the context, so both must outlive the client.
Fast::Fast(const constant::CliConfig& cfg, const context::Context& ctx,
           std::shared_ptr<hc::HTTPClient> client)
    : cfg_(cfg), ctx_(ctx), client_(std::move(client)) {}

std::unique_ptr<Fast> Fast::newClient(const constant::CliConfig& cfg, context::Context& ctx) {
  hc::Config c;
  c.TLS = cert::GetTLSConf(cfg, ctx);
  c.ConnectTimeout = 10s;
  c.KeepAlivePeriod = 10s;
  c.ReadBufferSize = 1 << 20;
  c.IPv4Only = true;
  // Only reports to stderr. It captures nothing and so doesn't depend on the lifetime of the Fast
  // object.
  c.OnConnectionFailure = [](hc::Config::ConnectionFailure f, const std::string& address,
                             const Error& err) {
    switch (f) {
      case hc::Config::ConnectionFailure::kDial:
        PrintFailure("failed to dial " + address + ", error ", err.Text());
        break;
      case hc::Config::ConnectionFailure::kKeepAlive:
        PrintFailure("failed to set connection keepalive " + address + ", error:", err.Text());
        break;
      case hc::Config::ConnectionFailure::kKeepAlivePeriod:
        PrintFailure("failed to set connection keepalive period " + address + ", error: ",
                     err.Text());
        break;
    }
  };
  return std::make_unique<Fast>(cfg, ctx, hc::New(c));
}

// The trace id goes in first, so a caller's own header of the same canonical name replaces it.
// Canonical keys also make names that differ only in case fall together, leaving one value.
StringMap Fast::setRequestHeaders(const StringMap& headers) const {
  StringMap out;
  out["X-Trace-Id"] = ctx_.TraceID;
  for (const auto& [k, v] : headers) out[common::httpserver::CanonicalHeaderKey(k)] = v;
  return out;
}

// Leaves the request unsigned, without an error, when the access name or key is empty. The
// signature covers the method, URL, body and current time in milliseconds; the other headers
// aren't passed to it. Call it before the body is moved into the request options.
Status Fast::Sign(std::string_view method, const std::string& url, std::string& body,
                  StringMap& headers) const {
  if (cfg_.AccessName.empty() || cfg_.AccessKey.empty()) return Ok();
  auto auth = sign::CreateAuthorization(method, url, body, cfg_.AccessName, cfg_.AccessKey.view(),
                                        "", common::timeutil::NowUnixMillisecond());
  if (!auth) return Fail(auth.error());
  headers["Authorization"] = std::move(*auth);
  return Ok();
}

// The options, signature included, are fixed before this call, so repeated attempts carry the same
// authorization.
Result<SuccessResponse> Fast::Send(std::string_view method, const std::string& url,
                                   std::vector<hc::Option> options, bool replayable) {
  return sign::SendWithAttempts(*client_, method, url, options, replayable);
}

// Common path of the four operations without a form. Content-Type is set after the caller's
// headers and overrides theirs. A zero timeout adds no timeout option, leaving the HTTP client's
// own setting; any other value, including Post's -1, is passed on.
Result<SuccessResponse> Fast::Plain(std::string_view method, const std::string& url,
                                    std::string body, const StringMap& headers,
                                    std::chrono::milliseconds timeout) {
  StringMap h = setRequestHeaders(headers);
  h["Content-Type"] = kJSONType;
  // Must come before the body is moved below, or an empty body would be signed.
  if (auto st = Sign(method, url, body, h); !st) return Fail(st.error());
  std::vector<hc::Option> options = {hc::WithHeaders(std::move(h))};
  if (!body.empty()) options.push_back(hc::WithBody(std::move(body)));
  if (timeout.count() != 0) options.push_back(hc::WithTimeout(timeout));
  return Send(method, url, std::move(options));
}

Result<SuccessResponse> Fast::Get(const std::string& url, const StringMap& headers) {
  return Plain("GET", url, {}, headers, {});
}
Result<SuccessResponse> Fast::Delete(const std::string& url, const StringMap& headers) {
  return Plain("DELETE", url, {}, headers, {});
}
Result<SuccessResponse> Fast::Post(const std::string& url, std::string body,
                                   const StringMap& headers) {
  return Plain("POST", url, std::move(body), headers, std::chrono::milliseconds(-1));
}
Result<SuccessResponse> Fast::Put(const std::string& url, std::string body,
                                  const StringMap& headers) {
  return Plain("PUT", url, std::move(body), headers, {});
}

Result<SuccessResponse> Fast::PostMultipart(const std::string& url, const StringMap& fields,
                                            const StringMap& headers, const std::string& filePath) {
  return Multipart("POST", url, fields, headers, filePath);
}
Result<SuccessResponse> Fast::PutMultipart(const std::string& url, const StringMap& fields,
                                           const StringMap& headers, const std::string& filePath) {
  return Multipart("PUT", url, fields, headers, filePath);
}

// The file path alone chooses the form: empty means built in memory, otherwise streamed.
Result<SuccessResponse> Fast::Multipart(std::string_view method, const std::string& url,
                                        const StringMap& fields, const StringMap& headers,
                                        const std::string& filePath) {
  StringMap h = setRequestHeaders(headers);
  if (filePath.empty()) return processFormRequest(method, url, fields, std::move(h));
  return processMultipartRequest(method, url, fields, std::move(h), filePath);
}

// Builds the whole form as one string, so it can be sent again on a repeated attempt. Fields with
// empty values are included here, whereas the streamed form skips them.
Result<SuccessResponse> Fast::processFormRequest(std::string_view method, const std::string& url,
                                                 const StringMap& fields, StringMap h) {
  h["Content-Type"] = "multipart/form-data";
  h["X-Storage-Type"] = "local";
  const std::string boundary = sign::NewFormBoundary();
  std::string form;
  for (const auto& [k, v] : fields) form += sign::FormField(boundary, k, v);
  form += sign::FormEnd(boundary);
  // Without a file the signed body is empty, as it is for the admin's check.
  std::string signedBody;
  if (auto st = Sign(method, url, signedBody, h); !st) return Fail(st.error());
  // Replaces the bare type with the one naming the boundary, without which the receiver couldn't
  // split the form.
  h["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  return Send(method, url,
              {hc::WithHeaders(std::move(h)), hc::WithBody(std::move(form)),
               hc::WithTimeout(kMultipartTimeout)});
}

// Opens and measures the file, signs, starts the writer task, then sends from the pipe on the
// calling thread. The two must run side by side: the pipe holds at most 1 MiB, so writing a larger
// file first would block with no reader.
Result<SuccessResponse> Fast::processMultipartRequest(std::string_view method,
                                                      const std::string& url,
                                                      const StringMap& fields, StringMap h,
                                                      const std::string& filePath) {
  // Opened here, so that a file that cannot be opened fails before anything is sent.
  auto file = std::make_shared<std::ifstream>(filePath, std::ios::binary);
  if (!*file) {
    return Fail("open " + filePath + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  // The size as decimal text is both the digest header and the body that is signed; the file's
  // contents don't enter the signature.
  std::string size = std::to_string(utils::GetFileSize(filePath));
  h["X-File-Digest"] = size;
  h["X-Storage-Type"] = "s3";
  h["Content-Type"] = "multipart/form-data";
  if (auto st = Sign(method, url, size, h); !st) return Fail(st.error());
  const std::string boundary = sign::NewFormBoundary();
  h["Content-Type"] = "multipart/form-data; boundary=" + boundary;

  auto pipe = std::make_shared<Pipe>();
  const std::string name = std::filesystem::path(filePath).filename().string();
  StringMap fieldsCopy = fields;
  // Captures by value, with shared ownership of the pipe and file, because the task may still be
  // running when this function returns. A false Write means the reader has gone, so the task just
  // stops.
  auto writer = [pipe, file, boundary, name, fieldsCopy] {
    for (const auto& [k, v] : fieldsCopy) {
      if (v.empty()) continue;
      if (!pipe->Write(sign::FormField(boundary, k, v))) return pipe->CloseWrite();
    }
    if (!pipe->Write(sign::FormFileHead(boundary, name))) return pipe->CloseWrite();
    char buf[64 * 1024];
    // The last read usually comes up short and ends the loop, but its bytes are still sent. A
    // 100000-byte file goes out as 65536 and then 34464 bytes.
    while (*file) {
      file->read(buf, sizeof(buf));
      const auto n = static_cast<std::size_t>(file->gcount());
      if (n > 0 && !pipe->Write(std::string_view(buf, n))) return pipe->CloseWrite();
    }
    // Tells a read error from the normal end of file. Closing with an error makes the transfer
    // fail instead of sending a cut-off file as if it were complete.
    if (file->bad()) return pipe->CloseWrite(Error("read " + name + ": input/output error"));
    file->close();
    // The line break ends the file's content before the closing boundary.
    if (!pipe->Write("\r\n" + sign::FormEnd(boundary))) return pipe->CloseWrite();
    pipe->CloseWrite();
  };
  if (!common::concurrency::ElasticExecutor::Default().Submit(writer)) {
    return Fail("the upload task could not be started");
  }
  // Marked as not replayable because the first attempt consumes the pipe; a second PUT attempt
  // would find only the remainder.
  auto reply =
      Send(method, url,
           {hc::WithHeaders(std::move(h)), hc::WithBodyStream(std::make_shared<PipeStream>(pipe)),
            hc::WithTimeout(kMultipartTimeout)},
           /*replayable=*/false);
  // Whatever happened, the writer is released.
  pipe->CloseRead();
  return reply;
}

// The static's initialisation is thread-safe and runs once. The client is never deleted, so
// references to it stay valid through process exit.
Fast& GetInstance() {
  static Fast* client = [] {
    return Fast::newClient(constant::ProcessCliConfig(), context::ProcessContext()).release();
  }();
  return *client;
}

}  // namespace taskweave::cli::pkg::http::client
