/*
 * Turns a command line and the environment into a running worker manager. NewAPIServerCommand
 * checks the pod address and the arguments, then makes Run the action of the command it returns.
 * Run validates the options, then sets up logging, configuration and optional metrics in that
 * order, because later steps use what earlier ones prepared. It then hands over to a WorkerManager
 * and blocks until serving ends. A failing step prints its reason on stdout and ends the start.
 */
#include "cmd/worker-manager/app/app.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "cmd/worker-manager/app/worker_manager.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/worker-manager/log/log.h"
#include "pkg/worker-manager/metrics/metrics.h"

namespace taskweave::cmd::worker_manager::app {

namespace {

using common::concurrency::StopSignal;
using common::logger::GetLogger;

constexpr std::size_t kMaxOptionLength = 64;

void PrintLine(const std::string& text) {
  // Flushed at once because stdout is buffered when it goes to a file or pipe.
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Accepts numeric IPv4 or IPv6 text; an empty text or a host name fails. The buffer has the IPv6
// size, which also holds an IPv4 address.
bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Characters of a UTF-8 text.
std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  // Skips continuation bytes (binary 10xxxxxx), so the two bytes C3 A9 count as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Status ValidateOptions(const APIServerOptions& opts) {
  const std::pair<const char*, const std::string*> checked[] = {
      {"StorageType", &opts.StorageType},
      {"ProtocolType", &opts.ProtocolType},
      {"ClusterType", &opts.ClusterType},
  };
  for (const auto& [name, value] : checked) {
    // An empty value passes unchecked; 64 characters pass and 65 fail.
    if (!value->empty() && CharCount(*value) > kMaxOptionLength) {
      return Fail(std::string(name) + " must be 1 to 64 characters long, got " +
                  std::to_string(CharCount(*value)));
    }
  }
  return Ok();
}

std::pair<std::unique_ptr<common::flags::Command>, std::unique_ptr<APIServerOptions>>
NewAPIServerCommand(StopSignal stop, const std::vector<std::string>& args, Status* outcome,
                    RunOptions run, const common::utils::EnvLookup& getenv) {
  auto opts = std::make_unique<APIServerOptions>();
  if (!IsIP(getenv("POD_IP"))) {
    PrintLine("failed to get pod ip of worker-manager from environment");
    return {};
  }
  // A scratch parse rejects bad arguments before a command is built. Its values are copied into
  // *opts once NewCommand has been given that object.
  common::flags::GnuFlagSet probe;
  APIServerOptions parsed;
  DefineFlags(probe, &parsed, getenv);
  if (auto st = probe.Parse(args); !st) {
    PrintLine("parsed args of os with error " + st.error().Text());
    return {};
  }
  auto cmd = process::NewCommand(opts.get(), getenv);
  // The action keeps a raw pointer, which stays valid when the unique_ptr moves to the caller. The
  // caller must keep the options and *outcome alive while the command can run.
  APIServerOptions* o = opts.get();
  cmd->SetRun([o, stop, outcome, run = std::move(run)](const std::vector<std::string>&) {
    PrintLine("starting worker-manager api server!");
    *outcome = Run(*o, stop, run);
  });
  *opts = parsed;
  return {std::move(cmd), std::move(opts)};
}

Status Run(const APIServerOptions& opts, StopSignal stop, const RunOptions& run) {
  if (auto st = ValidateOptions(opts); !st) {
    PrintLine("failed to validate option: " + st.error().Text());
    return st;
  }
  if (auto st = wm::log::CreateInterLogger(opts.LogPath); !st) {
    PrintLine("failed to create inter logger: " + st.error().Text());
    return st;
  }
  GetLogger().Infof("run api server with listen address %s", opts.ListenAddress);
  wm::config::InitConfigPath(opts.ConfigFile);
  auto cfg = wm::config::GetConfig();
  if (!cfg) {
    PrintLine("failed to get config: " + cfg.error().Text());
    return Fail(cfg.error());
  }
  if (!cfg->FunctionNameSeparator.empty()) {
    common::urnutils::SetSeparator(cfg->FunctionNameSeparator);
  }
  if (cfg->MetricsConfig) {
    const std::string ip = opts.ListenAddress.substr(0, opts.ListenAddress.find(':'));
    if (auto st = wm::metrics::RegisterComponents(ip, cfg->MetricsConfig); !st) {
      PrintLine("failed to register metrics: " + st.error().Text());
      return st;
    }
  }
  GetLogger().Debugf("run api server with config: %+v", cfg->String());
  WorkerManager manager(opts, *cfg, run);
  if (auto st = manager.Start(stop); !st) {
    PrintLine("run api server with get handler error: " + st.error().Text());
    return st;
  }
  // The result is kept so that Stop runs whether serving ended well or not.
  Status served = manager.Wait();
  manager.Stop();
  if (!served) {
    PrintLine("failed to run server: " + served.error().Text());
    return served;
  }
  return Ok();
}

}  // namespace taskweave::cmd::worker_manager::app
