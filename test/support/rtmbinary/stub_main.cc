// twrtmstub: a stand-in language runtime for the runtime manager's tests and benchmark. Its
// knobs come from its environment (the runtime manager passes "func-" user variables on):
//   STUB_RECORD=dir       record this start: dir/start.<pid> ("pid pgid uid gid groups"), and
//                         the standard input read to its end in dir/stdin.<pid>
//   STUB_EXIT_TIMES=n     exit with STUB_EXIT_CODE (default 3) at the first n starts recorded
//                         in STUB_RECORD (counted in dir/starts)
//   STUB_EXIT_CODE=c      exit status of such a start
//   STUB_SLEEP_MS=n       wait n ms before listening
// Then it listens on POSIX_LISTEN_ADDR (the runtime's gRPC address) and answers every
// connection with one line "<pid> <main ns> <listening ns>" (CLOCK_MONOTONIC) and closes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main() {
  const long long tMain = NowNs();
  const std::string pid = std::to_string(::getpid());
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const std::string rec = Env("STUB_RECORD");
  long starts = 0;
  if (!rec.empty()) {
    gid_t groups[32];
    int ng = ::getgroups(32, groups);
    std::string gs;
    for (int i = 0; i < ng; ++i) gs += (i ? "," : "") + std::to_string(groups[i]);
    WriteFile(rec + "/stdin." + pid, in);
    int fd = ::open((rec + "/starts").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      struct stat st {};
      if (::fstat(fd, &st) == 0) starts = static_cast<long>(st.st_size);
      ::close(fd);
    }
    WriteFile(rec + "/start." + pid, pid + " " + std::to_string(::getpgrp()) + " " +
                                         std::to_string(::getuid()) + " " +
                                         std::to_string(::getgid()) + " " + gs + "\n");
  }
  if (!Env("STUB_EXIT_TIMES").empty() && starts <= std::atol(Env("STUB_EXIT_TIMES").c_str())) {
    const std::string code = Env("STUB_EXIT_CODE");
    return code.empty() ? 3 : std::atoi(code.c_str());
  }
  if (!Env("STUB_SLEEP_MS").empty()) ::usleep(std::atoi(Env("STUB_SLEEP_MS").c_str()) * 1000);
  const std::string addr = Env("POSIX_LISTEN_ADDR");
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 64;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 65;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 64) != 0) {
    std::perror("listen");
    return 66;
  }
  const long long tListen = NowNs();
  std::printf("stub %s listening on %s\n", pid.c_str(), addr.c_str());
  std::fflush(stdout);
  const std::string line = pid + " " + std::to_string(tMain) + " " + std::to_string(tListen) + "\n";
  for (;;) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    (void)!::write(c, line.data(), line.size());
    ::close(c);
  }
}
