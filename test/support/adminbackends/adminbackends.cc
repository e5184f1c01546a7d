/*
 * Runs a local HTTP server whose answers are scripts looked up by method and path. Each request
 * goes through Serve, which copies it into a Seen, finds its script, parses the body if it is a
 * code upload, runs the script, logs the request and sends the reply. The setters and log readers
 * share Impl with Serve under one mutex, so replies can be changed while the server runs.
 */
#include "test/support/adminbackends/adminbackends.h"

#include <mutex>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::test::support::adminbackends {
namespace {

namespace hs = common::httpserver;

// Only the two ends of the path are checked, so whatever stands between them counts as the name:
// PUT /function-repository/v1/functions/f1/code is an upload.
bool IsCodeUpload(const Seen& s) {
  return s.method == "PUT" && s.path.size() > 5 && s.path.ends_with("/code") &&
         s.path.starts_with(std::string(kRepositoryBase) + "/functions/");
}

// The sink of a file part past the memory threshold: counts, keeps nothing.
class CountingSink : public hs::PartSink {
 public:
  Status Write(std::string_view bytes) override {
    size_ += bytes.size();
    return Ok();
  }
  Status End(hs::MultipartFile& file) override {
    // The total is known only here, after the last Write, and is all that remains of the part.
    file.size = size_;
    return Ok();
  }

 private:
  std::uint64_t size_ = 0;
};

}  // namespace

std::string Seen::Header(const std::string& name) const {
  auto it = headers.find(hs::CanonicalHeaderKey(name));
  return it == headers.end() ? std::string() : it->second;
}

struct Backend::Impl {
  std::unique_ptr<hs::Server> server;
  mutable std::mutex mu;
  std::map<std::string, Script> scripts;
  std::vector<Seen> seen;
  bool dropUploadBytes = false;
  bool keepLog = true;

  // Works on the caller's own Seen, so it needs no lock. On failure uploadError is set, upload
  // stays empty and the body is kept, even when drop is set.
  void ReadUpload(Seen& s, bool drop) {
    auto boundary = hs::MultipartBoundary(s.Header("X-Content-Type"));
    if (!boundary) {
      s.uploadError = boundary.error().Text();
      return;
    }
    hs::MultipartLimits limits;
    // 1 GiB is above the default 512 MiB body limit, so with that limit file parts stay in memory.
    // When dropping, the default threshold applies and larger parts go to the CountingSink.
    if (!drop) limits.memoryThreshold = std::size_t(1) << 30;
    hs::MultipartReader reader(*boundary, limits, [](const hs::MultipartFile&) {
      return Result<std::unique_ptr<hs::PartSink>>(std::make_unique<CountingSink>());
    });
    Status st = reader.Feed(s.body);
    if (st) st = reader.Finish();
    if (!st) {
      s.uploadError = st.error().Text();
      return;
    }
    s.upload = hs::MultipartForm{std::move(reader.Fields()), std::move(reader.Files())};
    if (drop) s.body.clear();
  }

  void Serve(hs::Request& req, hs::Responder r) {
    Seen s{std::string(req.method),
           std::string(req.path),
           std::string(req.query),
           {},
           {},
           std::string(req.body),
           {},
           {}};
    // Collects keys in order and lets QueryValue supply each value. For a=1&b&a=3 it asks for a,
    // then b (a pair without = is all key), and skips the second a because the first is already
    // stored. Empty pairs, as in a=1&&b=2, are passed over.
    for (std::string_view rest = req.query; !rest.empty();) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const std::string_view key = pair.substr(0, pair.find('='));
      if (!key.empty() && !s.params.count(std::string(key))) {
        s.params[std::string(key)] = req.QueryValue(key).value_or("");
      }
    }
    for (const auto& h : req.headers) {
      // Unlike the query parameters, a repeated header keeps its last value.
      s.headers[hs::CanonicalHeaderKey(h.name)] = std::string(h.value);
    }
    Script script;
    bool drop;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(s.method + " " + s.path);
      // Copied so that it can run without mu: a script may then call SetReply or Requests on the
      // same Backend without deadlock, and replacing it meanwhile does not disturb the running
      // call.
      if (it != scripts.end()) script = it->second;
      drop = dropUploadBytes;
    }
    if (IsCodeUpload(s)) ReadUpload(s, drop);
    Reply reply = script ? script(s) : Reply{404, R"({"code":4115,"message":"not found"})", {}};
    {
      std::lock_guard lock(mu);
      // Logged after the script, which therefore does not find its own request in Requests, but
      // before Send, so a client that has its answer finds the request logged.
      if (keepLog) seen.push_back(std::move(s));
    }
    hs::Response& out = r.Reply();
    out.status = reply.status;
    if (!reply.body.empty()) out.SetHeader("Content-Type", "application/json");
    for (const auto& [k, v] : reply.headers) out.SetHeader(k, v);
    out.body = std::move(reply.body);
    r.Send();
  }
};

Result<std::unique_ptr<Backend>> Backend::Start(std::size_t maxBodyBytes) {
  auto impl = std::make_unique<Impl>();
  auto router = std::make_shared<hs::Router>();
  // The handler keeps a raw pointer. It stays valid when impl is moved into the Backend, because
  // the Impl itself does not move on the heap.
  Impl* self = impl.get();
  router->HandlePrefixAsync(
      "", "/", [self](hs::Request& req, hs::Responder r) { self->Serve(req, std::move(r)); });
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  so.ioThreads = 2;
  so.maxBodyBytes = maxBodyBytes;
  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  impl->server = std::move(*server);
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server must stop while Impl still exists, as its handlers use the mutex, scripts and log
// there.
Backend::~Backend() { impl_->server->Stop(std::chrono::milliseconds(500)); }

std::string Backend::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->Port());
}

void Backend::SetReply(const std::string& method, const std::string& path, Reply reply) {
  SetScript(method, path, [reply = std::move(reply)](const Seen&) { return reply; });
}

void Backend::SetScript(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(impl_->mu);
  // The key must match the one built in Serve: method, one space, then the path as received,
  // without query. Setting it again replaces the earlier script or reply.
  impl_->scripts[method + " " + path] = std::move(script);
}

void Backend::DropUploadBytes(bool drop) {
  std::lock_guard lock(impl_->mu);
  impl_->dropUploadBytes = drop;
}

void Backend::KeepLog(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keepLog = keep;
}

std::vector<Seen> Backend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t Backend::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

void Backend::Clear() {
  std::lock_guard lock(impl_->mu);
  // Empties the log only; scripts and switches stay as set.
  impl_->seen.clear();
}

std::string RepositoryResult(const std::string& result) {
  // The result is pasted in unquoted, so it must already be valid JSON: [] gives "result":[], and
  // a string needs its own quotes.
  return R"({"code":0,"message":"","result":)" + result + "}";
}

}  // namespace taskweave::test::support::adminbackends
