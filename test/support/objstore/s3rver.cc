/*
 * Starts an s3rver process under node, checks that it answers signed requests as expected, and
 * shares one such server among the tests of a binary. Create makes a temporary directory, spawns
 * the launcher on a free port, waits in WaitListening and probes in CheckSignatures; an attempt
 * that fails there is stopped and repeated. SharedS3rver creates the server on demand and
 * registers an environment that destroys it when the run ends. TestBucket derives a bucket name
 * from the running test.
 */
#include "test/support/objstore/s3rver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "strix/client.h"
#include "strix/model.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"

namespace taskweave::test::support::objstore {

extern const char* const kS3rverLauncher;

namespace fs = std::filesystem;

namespace {

using ::taskweave::test::support::ports::FreePort;

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Keeps the last 4000 bytes so that the error message stays bounded: a log of 5000 bytes loses
  // its first 1000.
  if (s.size() > 4000) s.erase(0, s.size() - 4000);
  return s;
}

}  // namespace

std::string S3rverInstallDir() {
  // An empty variable counts as unset, here and for XDG_CACHE_HOME.
  if (const char* d = std::getenv("TASKWEAVE_S3RVER_DIR"); d != nullptr && *d != '\0') return d;
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    cache = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr) {
    cache = std::string(h) + "/.cache";
  }
  return cache + "/taskweave/s3rver-3.7.1";
}

Result<std::unique_ptr<S3rverServer>> S3rverServer::Create(std::chrono::milliseconds timeout) {
  const std::string install = S3rverInstallDir();
  const std::string modules = install + "/node_modules";
  // Looks for a file inside the package, so a bare directory does not pass for an installation.
  if (!fs::exists(modules + "/s3rver/lib/middleware/authentication.js")) {
    return Fail("s3rver is not installed in " + install + " (run scripts/install-deps.sh)");
  }
  // The constructor is private, so make_unique cannot call it. From here on an early return runs
  // the destructor, which removes dir_ once it is set.
  std::unique_ptr<S3rverServer> s(new S3rverServer());
  char tmpl[] = "/tmp/tw-s3rver-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  const std::string log = s->dir_ + "/s3rver.log";
  std::string lastError;
  // A port that was free when picked can be taken before node binds it, so a failed start is tried
  // again with a new pick. With the default timeout of 20 s, three attempts can spend about a
  // minute waiting.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (!port) return Fail(port.error());
    s->port_ = *port;
    const std::string data = s->dir_ + "/data";
    fs::create_directories(data);
    const std::string portText = std::to_string(*port);
    const pid_t pid =
        process::Spawn({"node", kS3rverLauncher, portText, data},
                       {.logPath = log, .appendLog = true, .env = {{"NODE_PATH", modules}}});
    if (pid < 0) return Fail("fork failed");
    s->pid_ = pid;
    Status st = s->WaitListening(timeout);
    // An open port could belong to some other process, so the signed probes must pass as well.
    if (st) st = s->CheckSignatures();
    if (st) return s;
    lastError = st.error().Text();
    s->Stop();
  }
  return Fail("s3rver did not start: " + lastError + "; log: " + ReadLog(log));
}

Status S3rverServer::WaitListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pauses between looks are 5, 10, 20, 40 and 80 ms, then 100 ms each. The exit check comes
  // first in the loop, so a process that died is reported at the next pass and not after the whole
  // timeout.
  auto delay = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process::Exited(pid_)) return Fail("s3rver exited");
    if (process::PortOpen(port_)) return Ok();
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
  return Fail("timed out waiting for s3rver");
}

Status S3rverServer::CheckSignatures() const {
  // Yields the HTTP status even when the client reports an error; an error without a code becomes
  // 0, which fails both comparisons below. Retries are off so that the first answer is the one
  // judged.
  auto probe = [this](const char* secret) -> Result<int> {
    auto client = strix::New(kS3rverAccessKey, secret, Endpoint(),
                             {strix::WithPathStyle(true), strix::WithMaxRetryCount(0)});
    if (!client) return Fail(client.error());
    strix::DefaultSerializable input;
    strix::BaseModel output;
    Status st = client->doAction("ListBuckets", "GET", "", "", input, &output, true, false, {});
    client->Close();
    if (!st) return st.error().CodeOr(0);
    return output.StatusCode;
  };
  auto good = probe(kS3rverSecretKey);
  if (!good) return Fail(good.error().Wrap("signed probe"));
  if (*good != 200) {
    return Fail("a correctly signed request got " + std::to_string(*good) +
                " (is the V2 date-line fix installed?)");
  }
  // Shows that signatures are really checked: a server that accepts everything passes the first
  // probe but not this one.
  auto bad = probe("not-the-key");
  if (!bad) return Fail(bad.error().Wrap("wrongly signed probe"));
  if (*bad != 403) return Fail("a wrongly signed request got " + std::to_string(*bad));
  return Ok();
}

std::string S3rverServer::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void S3rverServer::Stop() { process::Terminate(pid_); }

S3rverServer::~S3rverServer() {
  Stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

namespace {

std::mutex sharedMu;
std::unique_ptr<S3rverServer> shared;

// Stops the shared server at the end of the test run instead of leaving it to the destruction of
// static objects.
class SharedS3rverEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(sharedMu);
    shared.reset();
  }
};

}  // namespace

S3rverServer& SharedS3rver() {
  std::lock_guard lock(sharedMu);
  if (shared == nullptr) {
    auto s = S3rverServer::Create();
    if (!s) {
      ADD_FAILURE() << "cannot start s3rver: " << s.error().Text();
      std::fprintf(stderr, "cannot start s3rver: %s\n", s.error().c_str());
      // The function returns a reference, so without a server there is nothing to return.
      std::abort();
    }
    shared = std::move(*s);
    ::testing::AddGlobalTestEnvironment(new SharedS3rverEnvironment);
  }
  return *shared;
}

std::string TestBucket() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string raw = "tw";
  if (info != nullptr) {
    raw += "-";
    raw += info->test_suite_name();
    raw += "-";
    raw += info->name();
  }
  // Upper case becomes lower case and each run of other characters becomes one hyphen: test
  // Put__Get2 of suite ObjStore gives "tw-objstore-put-get2".
  std::string out;
  for (char c : raw) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // S3 allows at most 63 characters. The cut can leave a hyphen at the end, so trailing hyphens
  // are trimmed once more after it.
  if (out.size() > 63) out.resize(63);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace taskweave::test::support::objstore
