/*
 * Starts the domain scheduler from the process arguments. ModuleArgs first removes the flags that
 * belong to the launcher. The rest is parsed twice: once into a probe set, because the log must be
 * set up before the command runs, and again by the command itself, whose run function starts the
 * server and waits for it. Errors inside that function travel out through outcome.
 */
#include "cmd/domain-scheduler/process/process.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/domain-scheduler/process/flags.h"
#include "cmd/domain-scheduler/process/settings.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/common/utils/osargs.h"
#include "pkg/scheduler/domainscheduler/server.h"

namespace taskweave::cmd::domain_scheduler::process {

namespace ds = taskweave::scheduler::domainscheduler;
namespace flags = taskweave::common::flags;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

namespace {

bool IsIP(const std::string& text) {
  // Sized for an IPv6 address, so it also holds the shorter IPv4 form; the converted bytes are not
  // used.
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Keeps plain words and the flags the module knows and drops the others. If own lacks "foo",
// {"--foo", "x", "--name", "ds-1"} becomes {"--name", "ds-1"}.
std::vector<std::string> ModuleArgs(const std::vector<std::string>& args,
                                    const flags::GnuFlagSet& own) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything from "--" on is passed through unchanged, the marker included.
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Also keeps the value word of a known flag, which arrives here on the next pass, and a lone
    // "-".
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    const bool isLong = a[1] == '-';
    const std::string body = a.substr(isLong ? 2 : 1);
    const std::size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    bool known = false;
    // Long names must match in full; a short group such as "-lfoo" is judged by its first letter.
    if (isLong) {
      known = own.Has(name) || name == "help";
    } else {
      // The module's letters: -l, -g, -n and -h.
      known = std::string_view("lgnh").find(name.front()) != std::string_view::npos;
    }
    if (known) {
      out.push_back(a);
      continue;
    }
    // The launcher's flag: dropped with its value word, when it has one.
    if (eq == std::string::npos && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
  }
  return out;
}

std::unique_ptr<flags::Command> NewDomainSchedulerCommand(const common::utils::EnvLookup& getenv,
                                                          Options* opts) {
  // Checked before the command is made because POD_IP becomes part of the default listen address.
  // Text that is neither IPv4 nor IPv6, the empty text included, yields a null command.
  const std::string podIP = getenv("POD_IP");
  if (!IsIP(podIP)) {
    Print(gofmt::Sprintf("failed to get pod ip of domain-scheduler from environment, podIP: %s\n",
                         podIP));
    return nullptr;
  }
  auto cmd = NewCommand(opts, getenv);
  return cmd;
}

int StartDomainSchedulerProcess() {
  // 1.
  common::concurrency::StopSignal stop = common::signals::WaitForSignal();
  // 2.
  Options opts;
  auto cmd = NewDomainSchedulerCommand(common::utils::GetEnv, &opts);
  std::vector<std::string> args;
  if (cmd) {
    const auto& os = common::utils::OsArgs();
    // Skips the program name; an empty list is left alone, since begin() + 1 would be past its
    // end.
    if (!os.empty()) args.assign(os.begin() + 1, os.end());
    args = ModuleArgs(args, cmd->PersistentFlags());
    // The probe fills a separate Options, so a failed parse leaves opts with its defaults.
    flags::GnuFlagSet probe;
    Options parsed;
    DefineFlags(probe, &parsed);
    if (auto st = probe.Parse(args); !st) {
      Print(gofmt::Sprintf("parsed args of os with error %s\n", st.error()));
      // Dropping the command sends a parse error down the same failure path as a bad POD_IP.
      cmd.reset();
    } else {
      opts = parsed;
    }
  }
  // 3.
  if (!cmd) {
    Print("failed to start domain-scheduler");
    return 1;
  }
  // 4.
  if (auto st = logger::InitRunLog(opts.LogConfigPath, "domain-scheduler"); !st) {
    Print("init logger error: " + st.error().Text());
    return 1;
  }
  // 5.
  Status outcome;
  cmd->SetRun([&](const std::vector<std::string>&) {
    Print("starting domain-scheduler server!\n");
    auto server =
        ds::NewServer(opts.Name, opts.ListenAddress, opts.Level, opts.GlobalSchedulerAddress,
                      opts.LogConfigPath, stop, ReadSettings());
    if (!server) {
      outcome = Fail(std::move(server).error());
      return;
    }
    outcome = (*server)->Start();
    // Blocks inside Execute until the server ends, so what the function captured by reference
    // stays alive.
    if (outcome) (*server)->Wait();
  });
  // Execute's own error replaces outcome; otherwise the result set by the run function stands.
  if (auto st = cmd->Execute(args); !st) outcome = std::move(st);
  if (!outcome) {
    std::fputs(("error: " + outcome.error().Text() + "\n").c_str(), stderr);
    std::fflush(stderr);
    (void)logger::GetLogger().Sync();
    // Skips destructors and stream flushing, so stderr and the log are flushed just before.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace taskweave::cmd::domain_scheduler::process
