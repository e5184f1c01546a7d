// A real metrics store for tests: Debian's prometheus started on 127.0.0.1 with a free port and
// a temporary data directory, scraping one loopback target at a short interval; stopped (and
// its directory removed) when the object goes away. Also runs promtool over a rules file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::promserver {

struct PrometheusOptions {
  std::string target;  // "127.0.0.1:port" scraped at metricsPath
  std::string metricsPath = "/metrics";
  std::chrono::seconds scrapeInterval{1};
  std::chrono::milliseconds startTimeout{20000};
};

class PrometheusServer {
 public:
  static Result<std::unique_ptr<PrometheusServer>> Start(PrometheusOptions options);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // "http://127.0.0.1:port".
  std::string Address() const;
  int Port() const { return port_; }
  void Stop();

 private:
  PrometheusServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// Runs "promtool check rules" over a rules file of one group with a recording rule per
// expression; Ok when promtool accepts every one, else its output.
Status CheckRuleExpressions(const std::vector<std::string>& expressions);

}  // namespace taskweave::test::support::promserver
