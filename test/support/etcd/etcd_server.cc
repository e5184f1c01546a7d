/*
 * Runs a real etcd process for tests and takes it down again. Create makes a temporary directory,
 * picks two ports and calls Launch, which spawns etcd and polls it until it reports healthy. Ports
 * and directory stay with the object, so a restart finds the same data. The process id ties the
 * methods together: Launch sets it, Stop ends that process, Pause and Resume signal it. One server
 * for the whole binary is kept behind a mutex and released by a GoogleTest environment.
 */
#include "test/support/etcd/etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace taskweave::test::support::etcd {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;

namespace {

using process::PortOpen;

}  // namespace

Result<std::unique_ptr<EtcdServer>> EtcdServer::Create(EtcdServerOptions options) {
  std::unique_ptr<EtcdServer> s(new EtcdServer());
  s->options_ = options;
  // With only one or two of the files set, TLS stays off and no error is raised.
  s->tls_ = !options.certFile.empty() && !options.keyFile.empty() && !options.trustedCaFile.empty();
  std::string tmpl = options.parentDir + "/tw-etcd-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. dir_ is set only on
  // success, which keeps the destructor from removing a directory that was never made.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  // A port found free can be taken by another process before etcd binds it, so a failed launch is
  // tried again with two new ports. Drawing the same port twice also uses up one of the three
  // attempts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cp = FreePort();
    auto pp = FreePort();
    if (!cp || !pp) return Fail("no free port");
    if (*cp == *pp) continue;
    s->clientPort_ = *cp;
    s->peerPort_ = *pp;
    if (auto st = s->Launch(); st) return s;
    s->Stop();
  }
  // The log has to be read before returning: s is destroyed on the way out and its destructor
  // deletes the directory. At most the first 4095 bytes are kept.
  std::string log;
  if (FILE* f = std::fopen((s->dir_ + "/etcd.log").c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = std::fread(buf.data(), 1, buf.size() - 1, f);
    log.assign(buf.data(), n);
    std::fclose(f);
  }
  return Fail("etcd did not become healthy; log: " + log);
}

// Serves both Create and Restart, and so takes ports and directory from the members. When the
// health wait fails, the spawned process is left for the caller to stop, as Create does, or for
// the destructor.
Status EtcdServer::Launch() {
  const std::string scheme = tls_ ? "https" : "http";
  const std::string client = scheme + "://127.0.0.1:" + std::to_string(clientPort_);
  // The peer URL stays http under TLS too; the certificate flags below cover only the client
  // listener.
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
  // A cluster of one member: the name "t" must match the key in --initial-cluster, and the URL
  // there must equal the advertised peer URL, or etcd refuses to start. The short election
  // time-out lets the lone member become leader quickly; etcd wants it at least five times the
  // heartbeat, and 100 ms against 10 ms meets that.
  std::vector<std::string> argv = {"etcd",
                                   "--name",
                                   "t",
                                   "--data-dir",
                                   dir_ + "/data",
                                   "--listen-client-urls",
                                   client,
                                   "--advertise-client-urls",
                                   client,
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   "t=" + peer,
                                   "--initial-cluster-state",
                                   "new",
                                   "--listen-metrics-urls",
                                   "",
                                   "--heartbeat-interval",
                                   "10",
                                   "--election-timeout",
                                   "100",
                                   "--logger",
                                   "zap",
                                   "--log-outputs",
                                   "stderr"};
  if (tls_) {
    argv.insert(argv.end(), {"--cert-file", options_.certFile, "--key-file", options_.keyFile,
                             "--trusted-ca-file", options_.trustedCaFile, "--client-cert-auth"});
  }
  argv.insert(argv.end(), options_.extraFlags.begin(), options_.extraFlags.end());
  process::SpawnOptions spawn;
  spawn.logPath = dir_ + "/etcd.log";
  pid_ = process::Spawn(argv, spawn);
  if (pid_ < 0) return Fail("fork failed");
  return WaitHealthy(options_.startTimeout);
}

namespace {

// True when every thread of pid is in the stopped state ('T' or 't' in its stat line).
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  bool any = false;
  // If the process is gone, the listing fails into ec instead of throwing, and the result is
  // false.
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    FILE* f = std::fopen((t.path() / "stat").c_str(), "r");
    // A thread may end between the listing and this open; it is skipped.
    if (f == nullptr) continue;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The state follows the command name, which is in parentheses and may hold spaces.
    const char* close = std::strrchr(buf, ')');
    // In "71 (etcd) T 1", close[1] is the blank and close[2] the state. Testing close[1] first
    // keeps a cut-off line from being read past its terminator.
    if (close == nullptr || close[1] == '\0' || (close[2] != 'T' && close[2] != 't')) return false;
    any = true;
  }
  // Without any, a listing that yielded no thread would count as stopped.
  return any && !ec;
}

}  // namespace

// A false after the time-out leaves the SIGSTOP in force; Resume lifts it.
bool EtcdServer::Pause() const {
  if (::kill(pid_, SIGSTOP) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!AllThreadsStopped(pid_)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool EtcdServer::Resume() const { return ::kill(pid_, SIGCONT) == 0; }

Status EtcdServer::Restart() {
  Stop();
  return Launch();
}

Status EtcdServer::WaitHealthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pause doubles from 5 ms up to a cap of 100 ms: 5, 10, 20, 40, 80, 100.
  auto delay = std::chrono::milliseconds(5);
  // GET /health says "true" once the member has a leader and serves reads. Asked directly:
  // starting etcdctl for it cost more than the server's own start.
  const http::TlsOptions tls{options_.trustedCaFile, "localhost", options_.certFile,
                             options_.keyFile};
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round so that a server that quits at once, over a bad flag say, fails here
    // and not after the whole time-out.
    if (process::Exited(pid_)) return Fail("etcd exited");
    if (PortOpen(clientPort_)) {
      auto reply = http::Fetch(static_cast<uint16_t>(clientPort_), "GET", "/health", {}, {},
                               tls_ ? &tls : nullptr);
      if (reply && reply->body.find("\"health\":\"true\"") != std::string::npos) return Ok();
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
  return Fail("timed out waiting for etcd");
}

std::string EtcdServer::Endpoint() const { return "127.0.0.1:" + std::to_string(clientPort_); }

Result<std::string> EtcdServer::Etcdctl(const std::vector<std::string>& args) const {
  std::string cmd = "ETCDCTL_API=3 etcdctl --dial-timeout=3s --endpoints=";
  cmd += (tls_ ? "https://" : "http://") + Endpoint();
  if (tls_) {
    cmd += " --cacert='" + options_.trustedCaFile + "' --cert='" + options_.certFile + "' --key='" +
           options_.keyFile + "'";
  }
  for (const auto& a : args) {
    // Arguments pass through a shell, so each is put in single quotes, and a quote inside closes,
    // escapes and reopens them: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : a) {
      if (c == '\'') {
        q += "'\\''";
      } else {
        q += c;
      }
    }
    cmd += " " + q + "'";
  }
  // Error output is merged in, so the failure below can quote it; a successful result may hold
  // warnings too.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Fail("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  if (rc != 0) return Fail("etcdctl failed: " + out);
  return out;
}

void EtcdServer::Stop() { process::Terminate(pid_); }

EtcdServer::~EtcdServer() {
  // The process must end before its directory is removed, or it could still be writing there.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

namespace {

std::mutex sharedMu;
std::unique_ptr<EtcdServer> shared;

// GoogleTest owns the registered object and calls TearDown after the last test, so the server
// stops before static objects are destroyed.
class SharedEtcdEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(sharedMu);
    shared.reset();
  }
};

}  // namespace

// The lock is held during the start, so tests racing for the first use wait and get the same
// server. A reference cannot express failure, hence the abort.
EtcdServer& SharedEtcd() {
  std::lock_guard lock(sharedMu);
  if (shared == nullptr) {
    auto s = EtcdServer::Create();
    if (!s) {
      ADD_FAILURE() << "cannot start etcd: " << s.error().Text();
      std::fprintf(stderr, "cannot start etcd: %s\n", s.error().c_str());
      std::abort();
    }
    shared = std::move(*s);
    ::testing::AddGlobalTestEnvironment(new SharedEtcdEnvironment);
  }
  return *shared;
}

// Suite Kv and test Put give "/test/Kv/Put/". The closing slash keeps a prefix scan of Put from
// matching the keys of PutAll. Outside a running test the result is just "/test/".
std::string TestPrefix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string p = "/test/";
  if (info != nullptr) {
    p += info->test_suite_name();
    p += "/";
    p += info->name();
    p += "/";
  }
  for (char& c : p) {
    if (c == ' ') c = '_';
  }
  return p;
}

}  // namespace taskweave::test::support::etcd
