// twbin: a stand-in for a function shipped as a ready-built executable. It listens where the
// worker tells it (TCP 127.0.0.1:ZD_RUNTIME_SERVER_PORT, or the unix socket when
// ZD_RUNTIME_CONNECT_TYPE is "unix") and stays until SIGTERM.
//   --exit-after MS  exit by itself after MS milliseconds
//   --code N         the status of that exit (default 0)
//   --socket PATH    the unix socket (default /dcache/runtime.sock)
//   --report FILE    write "key=value" lines first: pid, pgid, uid, gid, groups, nonewprivs, cwd,
//                    listen, env.N (written to FILE.tmp, then renamed)
// Started without arguments it reads them from <argv[0]>.args when that file exists, so a
// test can set them while the worker starts the program bare.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string NoNewPrivs() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NoNewPrivs:", 0) == 0) {
      std::string v = line.substr(11);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

int Listen(const std::string& socketPath, std::string* where) {
  if (Env("ZD_RUNTIME_CONNECT_TYPE") == "unix") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
    ::unlink(socketPath.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0) {
      std::fprintf(stderr, "twbin: listen %s: %s\n", socketPath.c_str(), std::strerror(errno));
      return -1;
    }
    *where = "unix:" + socketPath;
    return fd;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(Env("ZD_RUNTIME_SERVER_PORT").c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "twbin: listen: %s\n", std::strerror(errno));
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *where = "tcp:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

void Report(const std::string& file, const std::string& where) {
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\npgid=" << ::getpgrp() << "\nuid=" << ::getuid()
      << "\ngid=" << ::getgid() << "\n";
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  out << "groups=";
  for (int i = 0; i < n; ++i) out << (i ? "," : "") << groups[static_cast<std::size_t>(i)];
  char cwd[4096] = {};
  out << "\nnonewprivs=" << NoNewPrivs() << "\ncwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "")
      << "\nlisten=" << where << "\n";
  for (int i = 0; environ[i] != nullptr; ++i) out << "env." << i << "=" << environ[i] << "\n";
  const std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp);
    f << out.str();
  }
  ::rename(tmp.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::ifstream in(std::string(argv[0]) + ".args");
    for (std::string a; in >> a;) args.push_back(a);
  }
  long exitAfter = -1;
  int code = 0;
  std::string socketPath = "/dcache/runtime.sock";
  std::string report;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--exit-after") exitAfter = std::atol(args[i + 1].c_str());
    if (args[i] == "--code") code = std::atoi(args[i + 1].c_str());
    if (args[i] == "--socket") socketPath = args[i + 1];
    if (args[i] == "--report") report = args[i + 1];
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::string where;
  int fd = Listen(socketPath, &where);
  if (fd < 0) return 1;
  std::printf("twbin listening on %s\n", where.c_str());
  std::fflush(stdout);
  if (!report.empty()) Report(report, where);
  if (exitAfter >= 0) {
    timespec ts{exitAfter / 1000, (exitAfter % 1000) * 1000000};
    if (sigtimedwait(&set, nullptr, &ts) == SIGTERM) return 0;
    return code;
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
