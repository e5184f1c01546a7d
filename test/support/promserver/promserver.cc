/*
 * Runs a Prometheus server in a temporary directory and checks rule expressions with promtool.
 * Starting writes the configuration, takes a free port, spawns the process and polls its readiness
 * route until it answers 200, the process exits or the time is up. The object owns both the
 * process and the directory, so its destructor also cleans up after a start that fails half-way.
 */
#include "test/support/promserver/promserver.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test/support/http/client.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"

namespace taskweave::test::support::promserver {
namespace {

Result<std::string> TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  return tmpl;
}

// A YAML single-quoted scalar.
std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // YAML writes a quote inside a single-quoted scalar twice: it's becomes 'it''s'. Backslashes
    // and double quotes need no treatment, which suits query expressions.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(PrometheusOptions options) {
  std::unique_ptr<PrometheusServer> s(new PrometheusServer());
  auto dir = TempDir("tw-prom");
  if (!dir) return Fail(dir.error());
  s->dir_ = *dir;
  const std::string interval = std::to_string(options.scrapeInterval.count()) + "s";
  {
    // The enclosing block closes the file, and so flushes it, before the server is started on it.
    std::ofstream cfg(s->dir_ + "/prometheus.yml");
    cfg << "global:\n  scrape_interval: " << interval << "\n  evaluation_interval: " << interval
        << "\nscrape_configs:\n  - job_name: taskweave\n    metrics_path: "
        << SingleQuoted(options.metricsPath) << "\n    static_configs:\n      - targets: ["
        << SingleQuoted(options.target) << "]\n";
    if (!cfg) return Fail("cannot write the prometheus configuration");
  }
  auto port = ports::FreePort();
  if (!port) return Fail(port.error());
  s->port_ = *port;
  process::SpawnOptions spawn;
  spawn.logPath = s->dir_ + "/prometheus.log";
  s->pid_ = process::Spawn({"prometheus", "--config.file=" + s->dir_ + "/prometheus.yml",
                            "--storage.tsdb.path=" + s->dir_ + "/data",
                            "--web.listen-address=127.0.0.1:" + std::to_string(s->port_)},
                           spawn);
  if (s->pid_ <= 0) return Fail("cannot start prometheus");
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t probe = s->pid_;
    if (process::Exited(probe)) {
      // The child has been reaped already; with -1 the destructor's Stop sends no signal to a pid
      // that may since belong to another process.
      s->pid_ = -1;
      return Fail("prometheus exited: " + process::ReadFile(spawn.logPath));
    }
    auto ready = http::Fetch(static_cast<uint16_t>(s->port_), "GET", "/-/ready");
    if (ready && ready->status == 200) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is read into the message before `s` goes out of scope and its directory is deleted.
  return Fail("prometheus did not become ready: " + process::ReadFile(spawn.logPath));
}

PrometheusServer::~PrometheusServer() { Stop(); }

std::string PrometheusServer::Address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void PrometheusServer::Stop() {
  // The process ends first, because it writes its data and log below dir_. With pid_ at -1 and
  // dir_ cleared a second call does nothing, so the destructor may follow an explicit Stop.
  process::Terminate(pid_, std::chrono::seconds(5));
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Status CheckRuleExpressions(const std::vector<std::string>& expressions) {
  auto dir = TempDir("tw-promtool");
  if (!dir) return Fail(dir.error());
  const std::string file = *dir + "/rules.yml";
  {
    std::ofstream rules(file);
    rules << "groups:\n  - name: taskweave\n    rules:\n";
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      // The index keeps the rule names distinct: taskweave_q0, taskweave_q1 and so on.
      rules << "      - record: taskweave_q" << i
            << "\n        expr: " << SingleQuoted(expressions[i]) << "\n";
    }
  }
  auto run = process::Shell("promtool check rules " + process::ShellQuote(file) + " 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  // The count is compared as well as the exit status, so a file in which promtool sees fewer rules
  // does not pass. Three expressions need "SUCCESS: 3 rules found".
  const std::string found = "SUCCESS: " + std::to_string(expressions.size()) + " rules found";
  if (run.status != 0 || run.output.find(found) == std::string::npos) {
    return Fail("promtool: " + run.output);
  }
  return Ok();
}

}  // namespace taskweave::test::support::promserver
