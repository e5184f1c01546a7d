// twcron: the stand-in of the trigger-job runner. It starts `taskweave --module fass-trigger`
// once per firing with the job's variables (NAME=VALUE arguments) as its environment, and
// records each firing's exit status ("firing N exit S", to stdout and to -record):
//
//   twcron -taskweave build/bin/taskweave -once FRONTEND_SERVICE_URL=127.0.0.1:8888 ...
//   twcron -every 30s -count 10 VAR=...        every interval, count firings
//   twcron -cron "*/5 * * * *" -count 3 VAR=... per cron line (UTC), count firings (0: forever)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/flags/flagset.h"
#include "pkg/common/gofmt/forms.h"
#include "test/standins/cronjob/schedule.h"

namespace flags = taskweave::common::flags;
namespace cronjob = taskweave::test::standins::cronjob;

namespace {

// Runs the program once and blocks until it ends. Gives its exit status, 128 plus the signal
// number when a signal ended it (signal 9 gives 137), or -1 when it could not be started or waited
// for.
int Fire(const std::string& bin, const std::vector<std::string>& vars) {
  // The child gets PATH and the job's variables only; nothing is inherited from twcron's own
  // environment.
  std::vector<std::string> envStore{"PATH=/usr/bin:/bin"};
  envStore.insert(envStore.end(), vars.begin(), vars.end());
  std::vector<char*> envp;
  // The pointers refer to the strings inside envStore, so they are taken only after the last
  // insertion, which could move the strings. The closing null ends the array for posix_spawn.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string b = bin, flag = "--module", module = "fass-trigger";
  char* argv[] = {b.data(), flag.data(), module.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, b.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Record(const std::string& file, int n, int exitStatus) {
  std::printf("firing %d exit %d\n", n, exitStatus);
  // Flushed per firing so that a reader on a pipe sees the line at once.
  std::fflush(stdout);
  if (file.empty()) return;
  // Opened in append mode and closed again for each firing, so finished firings are on file while
  // later ones are still pending.
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fprintf(f, "firing %d exit %d\n", n, exitStatus);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "twcron", flags::FlagSet::ErrorHandling::kExitOnError);
  std::string bin, every, cron, record;
  bool once = false;
  std::int64_t count = 1;
  fs.StringVar(&bin, "taskweave", "taskweave", "the taskweave program to start per firing");
  fs.BoolVar(&once, "once", false, "fire once, now");
  fs.StringVar(&every, "every", "", "fire every interval (a duration such as 30s)");
  fs.StringVar(&cron, "cron", "", "fire per five-field cron line, in UTC");
  fs.IntVar(&count, "count", 1, "how many firings (-cron: 0 is without end)");
  fs.StringVar(&record, "record", "", "file each firing's exit status is appended to");
  (void)fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  std::vector<std::string> vars;
  for (const auto& a : fs.Args()) {
    // Refuses "=x", which has an empty name, but lets "A=" through as a variable with an empty
    // value.
    if (a.find('=') == std::string::npos || a.front() == '=') {
      std::fprintf(stderr, "twcron: job variables are NAME=VALUE, not %s\n", a.c_str());
      flags::Exit(2);
    }
    vars.push_back(a);
  }
  // An empty -every or -cron counts as not given.
  const int modes = (once ? 1 : 0) + (every.empty() ? 0 : 1) + (cron.empty() ? 0 : 1);
  if (modes != 1) {
    std::fputs("twcron: give exactly one of -once, -every, -cron\n", stderr);
    flags::Exit(2);
  }
  if (once) {
    // -count has no effect here, and the exit status is 0 whatever the firing returned; its result
    // is found only in the recorded line.
    Record(record, 1, Fire(bin, vars));
    flags::Exit(0);
  }
  if (!every.empty()) {
    auto interval = taskweave::common::gofmt::ParseDuration(every);
    if (!interval || interval->count() <= 0 || count < 1) {
      std::fputs("twcron: -every needs a positive duration and -count at least 1\n", stderr);
      flags::Exit(2);
    }
    // The first deadline is now, so firing 1 starts at once. The steady clock keeps the spacing
    // unaffected by changes to the system time.
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      std::this_thread::sleep_until(next);
      Record(record, n, Fire(bin, vars));
      // Counted from the previous deadline, not from the end of the firing, so run time adds no
      // drift. With 30s and a first firing that takes 70s, the second is already overdue and
      // starts immediately.
      next += *interval;
    }
    flags::Exit(0);
  }
  auto line = cronjob::ParseCronLine(cron);
  if (!line) {
    std::fprintf(stderr, "twcron: %s\n", line.error().Text().c_str());
    flags::Exit(2);
  }
  auto at = std::chrono::system_clock::now();
  for (int n = 1; count == 0 || n <= count; ++n) {
    auto next = cronjob::NextFiring(*line, at);
    // A line such as "0 0 31 2 *" is well formed but names no existing day.
    if (!next) {
      std::fputs("twcron: the cron line never fires\n", stderr);
      flags::Exit(1);
    }
    std::this_thread::sleep_until(*next);
    // Searching on from the planned minute rather than the current time skips no firing. With "* *
    // * * *", a 19:59 firing that takes 150 seconds is followed by the 20:00 one, started late at
    // 20:01:30.
    at = *next;
    Record(record, n, Fire(bin, vars));
  }
  flags::Exit(0);
}
