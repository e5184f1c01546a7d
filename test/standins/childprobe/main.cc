// twchildprobe: a stand-in runtime that reports how it was started, for the tests of the child
// process facility and the runtime manager. Knobs come from its environment:
//   PROBE_REPORT=1     print "key=value" lines: argv.N, env.N, cwd, uid, gid, euid, egid, groups,
//                      pid, pgid, sigblk, sigign, fds, nofile, stdin (with PROBE_STDIN)
//   PROBE_STDIN=1      read standard input to its end first and report it
//   PROBE_OUT=text     write text to standard output ("\n" in it is a line feed)
//   PROBE_ERR=text     the same on standard error
//   PROBE_BYTES=n      write n bytes "x" to standard output without a line feed
//   PROBE_GRANDCHILD=1 fork a child that waits forever; report "grandchild=<pid>"
//   PROBE_SLEEP_MS=n   wait n ms before exiting ("forever": until killed)
//   PROBE_EXIT=n       exit status
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(std::strlen(key));
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

std::string OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  if (Env("PROBE_STDIN") == "1") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) input.append(buf, static_cast<std::size_t>(n));
  }
  pid_t grandchild = 0;
  if (Env("PROBE_GRANDCHILD") == "1") {
    grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
  }
  if (Env("PROBE_REPORT") == "1") {
    std::string r;
    for (int i = 0; i < argc; ++i) r += "argv." + std::to_string(i) + "=" + argv[i] + "\n";
    for (int i = 0; environ[i] != nullptr; ++i) {
      r += "env." + std::to_string(i) + "=" + environ[i] + "\n";
    }
    char cwd[4096];
    r += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
    r += "uid=" + std::to_string(::getuid()) + "\n";
    r += "gid=" + std::to_string(::getgid()) + "\n";
    r += "euid=" + std::to_string(::geteuid()) + "\n";
    r += "egid=" + std::to_string(::getegid()) + "\n";
    gid_t groups[64];
    int ng = ::getgroups(64, groups);
    std::string gs;
    for (int i = 0; i < ng; ++i) gs += (gs.empty() ? "" : ",") + std::to_string(groups[i]);
    r += "groups=" + gs + "\n";
    r += "pid=" + std::to_string(::getpid()) + "\n";
    r += "pgid=" + std::to_string(::getpgrp()) + "\n";
    r += "sigblk=" + StatusField("SigBlk:") + "\n";
    r += "sigign=" + StatusField("SigIgn:") + "\n";
    r += "fds=" + OpenFds() + "\n";
    struct rlimit nofile {};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    r += "nofile=" + std::to_string(nofile.rlim_cur) + "/" + std::to_string(nofile.rlim_max) + "\n";
    if (Env("PROBE_STDIN") == "1") r += "stdin=" + Escape(input) + "\n";
    if (grandchild > 0) r += "grandchild=" + std::to_string(grandchild) + "\n";
    WriteAll(1, r);
  }
  if (!Env("PROBE_OUT").empty()) WriteAll(1, Unescape(Env("PROBE_OUT")));
  if (!Env("PROBE_ERR").empty()) WriteAll(2, Unescape(Env("PROBE_ERR")));
  if (!Env("PROBE_BYTES").empty()) WriteAll(1, std::string(std::stoul(Env("PROBE_BYTES")), 'x'));
  std::string sleep = Env("PROBE_SLEEP_MS");
  if (sleep == "forever") {
    for (;;) ::pause();
  } else if (!sleep.empty()) {
    ::usleep(static_cast<useconds_t>(std::stoul(sleep)) * 1000);
  }
  return std::atoi(Env("PROBE_EXIT").c_str());
}
