/*
 * Serves a Prometheus registry as text over HTTP, compressed when the client accepts gzip.
 * MetricsServer::Start checks the port, builds a router, lets AddMetricsRoute put the handler on
 * it and only then creates and starts the HTTP server. The handler collects the registry anew on
 * each request. InitMetricsServer goes through StartOrReport and then blocks its caller until
 * serving is to end.
 */
#include "pkg/common/metrics/server.h"

#include <prometheus/registry.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>

#include "pkg/common/httpserver/server.h"
#include "pkg/common/metrics/exposition.h"

namespace taskweave::common::metrics {
namespace {

namespace hs = httpserver;

// Walks the comma-separated items of each Accept-Encoding header, comparing names without regard
// to case. For "deflate, GZIP;q=1" the second item loses its leading space and its parameters,
// leaving "GZIP", which matches.
bool AcceptsGzip(const hs::Request& req) {
  for (const hs::HeaderField& h : req.headers) {
    if (!hs::EqualFold(h.name, "Accept-Encoding")) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      // After the last item the rest becomes empty, which ends the loop.
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      std::string_view coding = item.substr(0, item.find(';'));
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      if (hs::EqualFold(coding, "gzip") && item.find("q=0") == std::string_view::npos) return true;
    }
  }
  return false;
}

// Compresses in one call into a buffer sized beforehand. On false the output may hold partial
// data, so the caller must overwrite it.
bool Gzip(const std::string& in, std::string& out) {
  z_stream z{};
  // Window bits of 15 are zlib's largest window; adding 16 selects the gzip wrapper instead of the
  // zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, Z_STREAM_END is the one result that means the whole input was consumed and the
  // trailer written.
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

// The pointer is allocated once and never freed, so the registry stays usable while other static
// objects are destroyed at exit.
std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

struct MetricsServer::Impl {
  std::unique_ptr<hs::Server> server;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, which destroying the unique_ptr needs.
// It also runs after an explicit Stop, so stopping twice has to work.
MetricsServer::~MetricsServer() { Stop(); }

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const std::string& host,
                                                            const std::string& port,
                                                            const std::string& path,
                                                            MetricsServerOptions options) {
  uint16_t portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole string must be a number that fits 16 bits: "", "80x" and "70000" are refused, while
  // "0" passes and leaves the choice of port to the system.
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Fail("listen tcp " + host + ":" + port + ": invalid port");
  }
  auto router = std::make_shared<hs::Router>(hs::RouterProfile::kWorker);
  // Routes go in before the server is created, which receives the router as const.
  AddMetricsRoute(*router, path, options.registry);
  if (!options.healthPath.empty()) {
    router->Handle("GET", options.healthPath, [](hs::Request&, hs::Response&) {});
  }
  hs::ServerOptions so;
  so.address = host;
  so.port = portNumber;
  so.ioThreads = 1;
  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(*server);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

void AddMetricsRoute(hs::Router& router, const std::string& path,
                     std::shared_ptr<prometheus::Registry> registry) {
  if (!registry) registry = DefaultRegistry();
  // The lambda holds its own reference to the registry, keeping it alive as long as the route.
  router.Handle("", path, [registry](hs::Request& req, hs::Response& resp) {
    std::string text = SerializeText(registry->Collect());
    resp.SetHeader("Content-Type", kTextContentType);
    if (AcceptsGzip(req) && Gzip(text, resp.body)) {
      resp.SetHeader("Content-Encoding", "gzip");
    } else {
      resp.body = std::move(text);
    }
  });
}

uint16_t MetricsServer::Port() const { return impl_->server->Port(); }
void MetricsServer::Stop() { (void)impl_->server->Stop(std::chrono::seconds(1)); }
Status MetricsServer::Wait() { return impl_->server->Wait(); }

std::unique_ptr<MetricsServer> StartOrReport(const std::string& host, const std::string& port,
                                             const std::string& path) {
  auto server = MetricsServer::Start(host, port, path);
  if (!server) {
    std::printf("metrics client initialization error: %s", server.error().c_str());
    // The message has no newline, so a buffered stdout could otherwise hold it back.
    std::fflush(stdout);
    return nullptr;
  }
  return std::move(*server);
}

void InitMetricsServer(const std::string& host, const std::string& port, const std::string& path,
                       std::optional<concurrency::StopSignal> stop) {
  auto server = StartOrReport(host, port, path);
  if (!server) return;
  if (stop) {
    // Blocks the calling thread until the signal closes, then stops the server before it is
    // destroyed on return.
    stop->Wait();
    server->Stop();
    return;
  }
  (void)server->Wait();
}

}  // namespace taskweave::common::metrics
