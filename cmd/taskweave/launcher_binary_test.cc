// Runs the real launcher binary in child processes and checks its output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// status stays -1 until the child has been reaped, a value no exit status or signal number maps
// to.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the binary with args (and env as its whole environment when given), collects both
// output streams until they close, and waits.
Outcome RunLauncher(const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env = std::nullopt) {
  // Close-on-exec drops the original pipe ends in the child at exec, while the dup2 copies on
  // descriptors 1 and 2 stay open. The streams therefore end once those copies are closed.
  int outPipe[2];
  int errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  // argv holds raw pointers into these strings, so argvStore must be complete before the first
  // pointer is taken; a later insert could reallocate and leave them dangling.
  std::vector<std::string> argvStore{TASKWEAVE_BINARY};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Both pointer arrays are built before the fork, so the child allocates nothing and makes only
  // plain system calls until exec.
  std::vector<std::string> envStore = env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // An environment that is given replaces the inherited one entirely, even when its vector is
    // empty; without one the child inherits the test's. If exec fails, the child ends with 127,
    // which then shows up as the outcome's status.
    if (env) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  // Both pipes are drained in turn as data arrives. Reading one to its end first could hang: a
  // child blocked on the other, full pipe would never close the first.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream is marked with -1, which poll ignores. Any event counts, not just POLLIN,
      // because a hang-up without data must still lead to the read that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      // End of stream and a read error are treated alike: the descriptor is closed and the loop
      // waits for one stream fewer.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Reaping comes after the draining, so a child with more output than a pipe holds can finish
  // writing before it is waited for.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Uses the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 128 + 9 =
  // 137.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

// The complete usage text, compared byte for byte, so a changed name, default or help text in
// DefineRootFlags has to be changed here too. Flags appear sorted by name, not in definition
// order, with "-" before "_" (enable-tenant, then enable_ds). False, zero and empty defaults are
// left out: --enable-tenant shows none, --enable-apiv1 shows "(default true)".
constexpr char kUsage[] =
    "Usage:\n"
    "  startprocess [flags]\n"
    "\n"
    "Flags:\n"
    "      --busGrpcPort string                Default bus grpc port\n"
    "      --cluster-type string               the cluster type of worker-manager (default "
    "\"etcd\")\n"
    "      --config string                     Default configuration path (default "
    "\"/home/zd/config/config.yaml\")\n"
    "      --config_path string                configuration path (default "
    "\"/home/zd/config/config.json\")\n"
    "      --cpu int                           Allocatable CPU (default 500)\n"
    "      --ds_port string                    data system worker port (default \"31501\")\n"
    "      --enable-apiv1                      enable api v1 (default true)\n"
    "      --enable-tenant                     enable tenant support\n"
    "      --enable_ds                         enable data system\n"
    "      --enable_scheduler                  enable scheduler (default true)\n"
    "      --global-scheduler-address string   global scheduler address (default "
    "\"worker-manager:22770\")\n"
    "      --global_scheduler_port string      global scheduler port for receiving requests from "
    "runtime (default \"22770\")\n"
    "      --grpc_port string                  grpc port for receiving requests from runtime "
    "(default \"22769\")\n"
    "      --health_enable                     enable health check (default true)\n"
    "  -h, --help                              help for startprocess\n"
    "      --http_port string                  http port for receiving requests from frontend "
    "(default \"22423\")\n"
    "      --is-cluster-mode                   is enable cluster mode, default use etcd standby "
    "cluster mode\n"
    "      --level int                         the domain scheduler manage local "
    "scheduler(level=1) or subdomain scheduler(level>1) (default 1)\n"
    "      --listen-address string             api server listen address of the worker-manager or "
    "domain-scheduler\n"
    "      --local_scheduler_port string       local scheduler port for receiving requests from "
    "runtime (default \"22772\")\n"
    "      --log-dir string                    Log path (default \"/home/zd/log/\")\n"
    "      --log-path string                   the worker-manager log path (default "
    "\"/home/zd/log\")\n"
    "      --log_config_path string            log configuration path (default "
    "\"/home/zd/config/log.json\")\n"
    "      --mem int                           Allocatable memory (default 500)\n"
    "      --metrics_enable                    enable metrics listen (default true)\n"
    "      --module string                     The name of the module that needs to be started\n"
    "      --name string                       the domain scheduler name\n"
    "      --print_metrics                     Default metrics\n"
    "  -p, --proc_metrics_cpu int              init proc metrics cpu\n"
    "      --proc_metrics_memory int           init proc metrics memory\n"
    "      --protocol-type string              the worker-manager api server protocol type "
    "(default \"http\")\n"
    "      --pythonDependencyPath string       init runtime path for runtimes\n"
    "      --rm_port int                       Default runtime manager port (default 31530)\n"
    "      --runtime_dir string                init runtime dir for runtimes (default "
    "\"/home/zduser\")\n"
    "      --runtime_logs_dir string           init runtime logs dir for runtimes (default "
    "\"/home/zduser\")\n"
    "      --setCmdCred                        init runtime path for runtimes (default true)\n"
    "      --storage_config_path string        storage configuration path (default "
    "\"/home/zd/config/conf.json\")\n"
    "      --tcp_port string                   tcp port for peer bus proxy communication (default "
    "\"22568\")\n"
    "      --worker_agent_port string          Default worker agent port (default \"22888\")\n";

// Near misses show that the name must match exactly: wrong case, an added letter, and "admin" as a
// mere prefix of "admin-service". The cases with further options also prove that those options
// parse, since a rejected one would give status 1 and an error instead of "error module".
TEST(LauncherBinaryTest, UnknownOrMissingModuleSaysErrorModule) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--module=Frontend"},
      {"--module", "frontend2"},
      {"--module", "admin", "-p", "5"},
      {"--module=domain-schedulers", "--name", "ds-1", "--level", "2"},
      {"--module=worker-managers", "--listen-address=1.2.3.4:5", "--enable-apiv1=false",
       "--enable-tenant", "--protocol-type", "http", "--is-cluster-mode", "--cluster-type=etcd",
       "--log-path=/tmp", "--global-scheduler-address=a:1"},
  };
  for (const auto& args : cases) {
    Outcome o = RunLauncher(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(o.status, 0) << joined;
    EXPECT_EQ(o.out, "error module\n") << joined;
    EXPECT_EQ(o.err, "") << joined;
  }
}

// The first case names a real module, yet nothing starts: the whole command line has to parse
// before the module is looked up.
TEST(LauncherBinaryTest, CommandLineErrorExitsOneWithTheErrorTwice) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--module=worker", "--x"}, "unknown flag: --x"},
      {{"-l", "1.2.3.4:5"}, "unknown shorthand flag: 'l' in -l"},
      {{"--cpu=abc"},
       "invalid argument \"abc\" for \"--cpu\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--module"}, "flag needs an argument: --module"},
  };
  for (const auto& [args, err] : cases) {
    Outcome o = RunLauncher(args);
    EXPECT_EQ(o.status, 1) << err;
    EXPECT_EQ(o.out, "") << err;
    // The line with "Error: " and the usage come from the command itself; the bare repetition at
    // the end is written by Run when Execute returns the error.
    EXPECT_EQ(o.err, "Error: " + err + "\n" + kUsage + "\n" + err + "\n");
  }
}

// A module whose start fails ends the process with status 1, its error line written to its
// output or its run log (a supervisor, the pod runner or scripts/local.sh, sees the status).
// The inputs are the cheapest failure of each module's start.
TEST(LauncherBinaryTest, FailedStartExitsOneWithItsErrorLine) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart, and remove_all clears what
  // an earlier process with the same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("launcher-failed-start-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "log");
  // Points the run log into the test's own directory, where the loop below can read it.
  const std::string logConfig = (dir / "log.json").string();
  std::ofstream(logConfig) << R"({"filepath": ")" << (dir / "log").string()
                           << R"(", "level": "DEBUG"})";
  const std::string log = "--log_config_path=" + logConfig;
  // This path is never created, so opening it must fail.
  const std::string missing = (dir / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // beside PATH
    std::string line;              // in the output or the run log
  };
  // Rows that pass the missing path fail on reading their configuration. The others, apart from
  // their log setting, pass nothing and fail because an environment variable they need is absent.
  const Case cases[] = {
      {{"--module=frontend", log}, {}, "failed to get pod ip from environment"},
      {{"--module=functiontask", log, "--storage_config_path=" + missing},
       {"FUNCTIONTASK_DELAY_EXIT_MS=1"},
       "panic, module: taskConfig, err: open " + missing + ": no such file or directory"},
      {{"--module=worker", log, "--config=" + missing}, {}, "config loading error: "},
      {{"--module=runtime-manager", log, "--config_path=" + missing},
       {},
       "failed to get config with error: "},
      {{"--module=function-repo", log, "--config_path=" + missing},
       {},
       "failed to init config, error: open " + missing},
      {{"--module=admin-service", log, "--config_path=" + missing},
       {},
       "failed to init config, path: " + missing},
      {{"--module=domain-scheduler", log},
       {},
       "failed to get pod ip of domain-scheduler from environment"},
      {{"--module=worker-manager", log},
       {},
       "failed to get pod ip of worker-manager from environment"},
      {{"--module=fass-trigger"}, {}, "failed to get ENV 'FRONTEND_SERVICE_URL'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Starts from PATH alone, so a variable set on the test machine, such as a pod address, cannot
    // let a start get further than intended.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Outcome o = RunLauncher(c.args, env);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // The error line may land on either stream or in a log file, so all of them are joined into
    // one text and searched together.
    std::string text = o.out + o.err;
    for (const auto& f : fs::directory_iterator(dir / "log")) {
      std::ifstream in(f.path());
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Empties the log directory after each case; otherwise a line left by one module could satisfy
    // the check for a later one.
    for (const auto& f : fs::directory_iterator(dir / "log")) fs::remove(f.path());
  }
  fs::remove_all(dir);
}

// Help takes precedence over the module: worker is named, but only the help text appears and the
// status is 0.
TEST(LauncherBinaryTest, HelpExitsZeroWithUsage) {
  for (const char* h : {"--help", "-h"}) {
    Outcome o = RunLauncher({"--module=worker", h});
    EXPECT_EQ(o.status, 0) << h;
    // Requested help goes to standard output with the long description first, whereas the usage
    // after a command-line error goes to standard error without it.
    EXPECT_EQ(o.out, std::string("start velquin module process\n\n") + kUsage) << h;
    EXPECT_EQ(o.err, "") << h;
  }
}

}  // namespace
