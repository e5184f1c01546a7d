// The metrics endpoint from which Prometheus scrapes a module: plain HTTP on host:port, with a
// router of its own that holds only the metrics path (and a health path when asked for), so
// that no other route of the process is exposed without authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"

namespace prometheus {
class Registry;
}
namespace taskweave::common::httpserver {
class Router;
}

namespace taskweave::common::metrics {

// The process-wide registry the modules register their metrics in.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

struct MetricsServerOptions {
  std::shared_ptr<prometheus::Registry> registry;  // empty: DefaultRegistry()
  std::string healthPath;                          // GET answers 200, empty body; empty: none
};

class MetricsServer {
 public:
  // Serves the registry's metrics at `path` (any method; gzip when the scraper accepts it).
  static Result<std::unique_ptr<MetricsServer>> Start(const std::string& host,
                                                      const std::string& port,
                                                      const std::string& path,
                                                      MetricsServerOptions options = {});
  ~MetricsServer();
  uint16_t Port() const;
  void Stop();
  // Blocks until stopped; yields why serving ended.
  Status Wait();

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Adds the metrics handler of the registry (empty: DefaultRegistry()) under path, any method, to a
// router that other listeners share; call it before any of them serves.
void AddMetricsRoute(httpserver::Router& router, const std::string& path,
                     std::shared_ptr<prometheus::Registry> registry = nullptr);

// Starts a metrics server on the default registry; a failure prints
// "metrics client initialization error: %s" to the standard output and yields null.
std::unique_ptr<MetricsServer> StartOrReport(const std::string& host, const std::string& port,
                                             const std::string& path);

// Serves the default registry on host:port at path until `stop` closes (without one: for the
// life of the process). A failure to serve prints "metrics client initialization error: %s" to
// the standard output and returns.
void InitMetricsServer(const std::string& host, const std::string& port, const std::string& path,
                       std::optional<concurrency::StopSignal> stop = std::nullopt);

}  // namespace taskweave::common::metrics
