/*
 * Starts real redis-server processes for tests: single ones, ones with TLS, and clusters whose
 * slots can be moved between nodes. A server is spawned on loopback ports with its own temporary
 * directory and counts as ready once it answers PING; administration goes through redis-cli, whose
 * printed text is parsed. A cluster is a list of such servers joined by redis-cli, addressed by
 * their index in that list. The shared instances are created on first use under one mutex and
 * stopped by a gtest environment after the tests.
 */
#include "test/support/redis/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "test/support/process/process.h"

namespace taskweave::test::support::redis {

namespace fs = std::filesystem;

namespace {

// Returns an empty string on failure, which callers can test because a created path is never
// empty.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Runs a program with extra environment variables; its output (stdout and stderr) or, when
// it fails, an error holding that output.
Result<std::string> Run(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Both ends are close-on-exec, so the program keeps only the copies that dup2 makes as
  // descriptors 1 and 2. Once the parent has closed its write end too, the read loop sees end of
  // file when the program and its children are done.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Everything is read before waitpid: a program that fills the pipe would otherwise block on its
  // write and never exit.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The output goes into the error, since the tools run here explain their failures there. A
    // program that could not be executed ends up here too, with status 127.
    return Fail(argv[0] + " failed: " + out);
  }
  return out;
}

// Sends PING (after AUTH when a password is set) and expects PONG.
bool Pings(int port, const std::string& password) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req;
    if (!password.empty()) {
      // The command is a RESP array of two bulk strings, each preceded by its length in bytes. The
      // password "abc" is sent as "$3", then "abc".
      req = "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password.size()) + "\r\n" + password + "\r\n";
    }
    req += "*1\r\n$4\r\nPING\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      // Reading ends at PONG or at a "-", which starts a RESP error such as a refused password.
      // The "+OK" that answers AUTH contains neither, so the loop goes on to the reply to PING.
      // Each wait for data lasts at most two seconds.
      while (got.find("PONG") == std::string::npos && got.find("-") == std::string::npos &&
             ::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ok = got.find("PONG") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Calls openssl to make two separate authorities and three leaf certificates, all valid for two
// days. "ca" signs every leaf; "other-ca" signs none, so a peer that trusts only that one must
// reject them. The wrong-name certificate has a good signature but names another host, which lets
// a test tell a name mismatch from an unknown issuer.
Result<RedisTLSFiles> WriteRedisTLSFiles(const std::string& dir) {
  RedisTLSFiles f;
  f.dir = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto path = [&](const std::string& name) { return dir + "/" + name; };
  auto key = [&](const std::string& name) -> Status {
    auto r = Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-out", path(name)});
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto ca = [&](const std::string& name, const std::string& subject) -> Status {
    if (auto st = key(name + ".key"); !st) return st;
    auto r = Run({"openssl", "req", "-x509", "-new", "-key", path(name + ".key"), "-days", "2",
                  "-subj", subject, "-out", path(name + ".pem")});
    if (!r) return Fail(r.error());
    return Ok();
  };
  // Goes from key to extension file to signing request to certificate. It signs with ca.pem and
  // ca.key, so the "ca" step must have run before.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san,
                  const std::string& usage) -> Status {
    if (auto st = key(name + ".key"); !st) return st;
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // openssl reads it below. An empty san leaves the subjectAltName line out.
    std::ofstream(path(name + ".ext"))
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=" << usage << "\n"
        << (san.empty() ? "" : "subjectAltName=" + san + "\n");
    auto csr = Run({"openssl", "req", "-new", "-key", path(name + ".key"), "-subj", "/CN=" + cn,
                    "-out", path(name + ".csr")});
    if (!csr) return Fail(csr.error());
    auto crt = Run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                    path(name + ".ext"), "-out", path(name + ".pem")});
    if (!crt) return Fail(crt.error());
    return Ok();
  };
  if (auto st = ca("ca", "/CN=redis test CA"); !st) return Fail(st.error());
  if (auto st = ca("other-ca", "/CN=other test CA"); !st) return Fail(st.error());
  if (auto st = leaf("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "serverAuth"); !st) {
    return Fail(st.error());
  }
  if (auto st = leaf("wrong-name", "elsewhere.invalid", "DNS:elsewhere.invalid", "serverAuth");
      !st) {
    return Fail(st.error());
  }
  if (auto st = leaf("client", "redis client", "", "clientAuth"); !st) return Fail(st.error());
  f.caCert = path("ca.pem");
  f.otherCaCert = path("other-ca.pem");
  f.serverCert = path("server.pem");
  f.serverKey = path("server.key");
  f.wrongNameCert = path("wrong-name.pem");
  f.wrongNameKey = path("wrong-name.key");
  f.clientCert = path("client.pem");
  f.clientKey = path("client.key");
  return f;
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<RedisServer>> RedisServer::Create(RedisServerOptions options) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  s->dir_ = MakeTempDir("tw-redis-");
  if (s->dir_.empty()) return Fail("mkdtemp failed");
  std::string lastError;
  // A port found free can be taken before redis-server binds it, so a server that does not become
  // ready is tried again on fresh ports, up to three times. A failed fork or a missing port ends
  // the attempts at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto p = FreePort();
    auto t = FreePort();
    auto c = FreePort();
    if (!p || !t || !c) return Fail("no free port");
    if (*p == *t || *p == *c || *t == *c) continue;
    s->port_ = *p;
    // An unused port is kept as 0, so TlsAddr() names a real port only when the TLS option is set.
    s->tlsPort_ = s->options_.tls ? *t : 0;
    s->clusterPort_ = s->options_.cluster ? *c : 0;
    if (auto st = s->Spawn(); !st) return Fail(st.error());
    auto ready = s->WaitReady(s->options_.startTimeout);
    if (ready) return s;
    lastError = ready.error().Text();
    // The old process must be gone before the next round, where Spawn overwrites pid_ and the same
    // directory is used again.
    s->Kill();
  }
  return Fail(lastError);
}

// Builds the command line from the options and the ports already chosen, which is why Restart can
// call it again and get the same addresses. Snapshots and the append-only file are both off, so
// keys do not survive a restart.
Status RedisServer::Spawn() {
  std::vector<std::string> argv = {"redis-server",
                                   "--bind",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port_),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  if (options_.tls) {
    // The plain port stays open beside the TLS port, and both Pings and Cli use it. The paths are
    // made absolute because redis-server changes into the directory given by --dir. Clients on the
    // TLS port must present a certificate signed by caFile.
    argv.insert(argv.end(), {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file",
                             fs::absolute(options_.certFile).string(), "--tls-key-file",
                             fs::absolute(options_.keyFile).string(), "--tls-ca-cert-file",
                             fs::absolute(options_.caFile).string(), "--tls-auth-clients", "yes"});
  }
  if (options_.cluster) {
    // A short node time-out makes the cluster bus gossip often, so that a new cluster agrees
    // on its configuration within redis-cli's first one-second check.
    argv.insert(argv.end(),
                {"--cluster-enabled", "yes", "--cluster-port", std::to_string(clusterPort_),
                 "--cluster-config-file", dir_ + "/nodes.conf", "--cluster-node-timeout", "1000"});
  }
  pid_ = process::Spawn(argv);
  if (pid_ < 0) return Fail("fork failed");
  return Ok();
}

Status RedisServer::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pause doubles from 2 ms through 4, 8, 16 and 32 and then stays at 50, so a quick start is
  // noticed early without busy polling.
  auto delay = std::chrono::milliseconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // Exited reaps the child and sets pid_ to -1, so a later Stop or Kill does nothing. The log is
    // the only account of the cause, since the process's own output goes to /dev/null.
    if (process::Exited(pid_)) {
      std::ifstream log(dir_ + "/redis.log");
      std::stringstream text;
      text << log.rdbuf();
      return Fail("redis-server exited; log: " + text.str());
    }
    if (Pings(port_, options_.password)) return Ok();
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
  return Fail("timed out waiting for redis-server on port " + std::to_string(port_));
}

std::string RedisServer::Addr() const { return "127.0.0.1:" + std::to_string(port_); }
std::string RedisServer::TlsAddr() const { return "127.0.0.1:" + std::to_string(tlsPort_); }

Result<std::string> RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> env;
  // The password travels in the environment, because redis-cli prints a warning when it is given
  // as an argument, and Run would mix that into the output.
  if (!options_.password.empty()) env.emplace_back("REDISCLI_AUTH", options_.password);
  return Run(argv, env);
}

void RedisServer::Stop() { process::Terminate(pid_, std::chrono::seconds(3)); }

void RedisServer::Kill() { process::Kill(pid_); }

Status RedisServer::Restart() {
  // Stop reaps the old process before the new one starts, so the ports are released by then.
  Stop();
  if (auto st = Spawn(); !st) return st;
  return WaitReady(options_.startTimeout);
}

RedisServer::~RedisServer() {
  // The server is stopped before its directory goes, since its log and cluster files live there.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<RedisCluster>> RedisCluster::Create(int masters) {
  const auto start = std::chrono::steady_clock::now();
  auto c = std::make_unique<RedisCluster>();
  // The nodes get no password, so redis-cli can talk to all of them with no further arguments
  // while it forms the cluster.
  RedisServerOptions o;
  o.cluster = true;
  for (int i = 0; i < masters; ++i) {
    auto node = RedisServer::Create(o);
    if (!node) return Fail(node.error());
    c->nodes_.push_back(std::move(*node));
  }
  std::vector<std::string> argv = {"--cluster", "create"};
  for (const auto& n : c->nodes_) argv.push_back(n->Addr());
  // Zero replicas makes every node a master. redis-cli refuses to create a cluster of fewer than
  // three masters, and "--cluster-yes" answers its question about the proposed layout.
  argv.insert(argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  auto made = c->nodes_.front()->Cli(argv);
  if (!made) return Fail(made.error());
  // The text is checked in addition to the exit status: the cluster is usable only when each of
  // the 16384 slots has an owner.
  if (made->find("[OK] All 16384 slots covered") == std::string::npos) {
    return Fail("redis-cli --cluster create: " + *made);
  }
  if (auto st = c->AwaitHealthy(std::chrono::seconds(30)); !st) return Fail(st.error());
  c->startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return c;
}

Status RedisCluster::AwaitHealthy(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every node is asked, because each holds its own view of the cluster and they can agree at
  // different moments. The deadline is shared by all nodes, not granted to each.
  for (const auto& n : nodes_) {
    for (;;) {
      auto info = n->Cli({"cluster", "info"});
      if (info && info->find("cluster_state:ok") != std::string::npos) break;
      // Checked after the query, so every node is asked at least once and the error can quote its
      // last answer.
      if (std::chrono::steady_clock::now() > deadline) {
        return Fail("cluster not healthy: " + (info ? *info : info.error().Text()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return Ok();
}

std::string RedisCluster::Seeds() const {
  std::string out;
  for (const auto& n : nodes_) {
    if (!out.empty()) out += ",";
    out += n->Addr();
  }
  return out;
}

Result<int> RedisCluster::KeySlot(const std::string& key) const {
  auto out = nodes_.front()->Cli({"cluster", "keyslot", key});
  if (!out) return Fail(out.error());
  return std::atoi(out->c_str());
}

Result<std::string> RedisCluster::NodeID(int node) const {
  auto out = nodes_.at(static_cast<std::size_t>(node))->Cli({"cluster", "myid"});
  if (!out) return Fail(out.error());
  std::string id = *out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

Result<int> RedisCluster::NodeOfSlot(int slot) const {
  // Lines of CLUSTER NODES: id ip:port@cport flags master ping pong epoch state slots...
  auto out = nodes_.front()->Cli({"cluster", "nodes"});
  if (!out) return Fail(out.error());
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The first eight words describe the node and slots start at the ninth, so a shorter line
    // belongs to a node without slots.
    if (w.size() < 9) continue;
    for (std::size_t i = 8; i < w.size(); ++i) {
      if (w[i].front() == '[') continue;  // a migration note
      int lo = std::atoi(w[i].c_str());
      auto dash = w[i].find('-');
      // "0-5460" gives lo 0 and hi 5460, as atoi stops at the dash; a lone "5461" gives 5461 for
      // both.
      int hi = dash == std::string::npos ? lo : std::atoi(w[i].c_str() + dash + 1);
      if (slot < lo || slot > hi) continue;
      for (std::size_t n = 0; n < nodes_.size(); ++n) {
        // The "@" closes the port number, so an address ending in 1200 does not match one ending
        // in 12000.
        if (w[1].rfind(nodes_[n]->Addr() + "@", 0) == 0) return static_cast<int>(n);
      }
    }
  }
  return Fail("no node serves slot " + std::to_string(slot));
}

// Opens the migration of a slot and moves just the given keys, leaving the slot between two nodes:
// the source still owns it, but answers ASK redirects for keys it no longer has. FinishMigration
// completes the move. `to` must be a valid index other than the current owner's, which MoveSlot
// checks but this method does not.
Status RedisCluster::StartMigration(int slot, int to, const std::vector<std::string>& keys) {
  auto from = NodeOfSlot(slot);
  if (!from) return Fail(from.error());
  auto fromID = NodeID(*from);
  auto toID = NodeID(to);
  if (!fromID || !toID) return Fail("cannot read node ids");
  auto& src = *nodes_.at(static_cast<std::size_t>(*from));
  auto& dst = *nodes_.at(static_cast<std::size_t>(to));
  const std::string s = std::to_string(slot);
  // Run judges only the exit status, so the reply is examined here. NOKEY is accepted because it
  // means the key does not exist on the source, so nothing has to move.
  auto check = [](const Result<std::string>& r) -> Status {
    if (!r) return Fail(r.error());
    if (r->rfind("OK", 0) != 0 && r->rfind("NOKEY", 0) != 0) return Fail("redis-cli: " + *r);
    return Ok();
  };
  // The target is prepared first. Once the source is marked as migrating it may redirect clients,
  // and the target must by then be ready to take ASKING requests for the slot.
  if (auto st = check(dst.Cli({"cluster", "setslot", s, "importing", *fromID})); !st) return st;
  if (auto st = check(src.Cli({"cluster", "setslot", s, "migrating", *toID})); !st) return st;
  for (const auto& key : keys) {
    // The last two arguments are the database, the only one a cluster has, and a timeout in
    // milliseconds.
    auto r = src.Cli({"migrate", "127.0.0.1", std::to_string(dst.Port()), key, "0", "5000"});
    if (auto st = check(r); !st) return st;
  }
  return Ok();
}

Status RedisCluster::FinishMigration(int slot, int to) {
  // While a migration is open the slot still counts as the source's, so this lookup finds the same
  // node that StartMigration used.
  auto from = NodeOfSlot(slot);
  if (!from) return Fail(from.error());
  auto toID = NodeID(to);
  if (!toID) return Fail(toID.error());
  auto& src = *nodes_.at(static_cast<std::size_t>(*from));
  auto& dst = *nodes_.at(static_cast<std::size_t>(to));
  const std::string s = std::to_string(slot);
  // Keys are fetched in batches of up to 100 until the source reports none. The slot has to be
  // empty by then, because redis refuses to assign a slot to another node while the old owner
  // still holds keys of it.
  for (;;) {
    auto keys = src.Cli({"cluster", "getkeysinslot", s, "100"});
    if (!keys) return Fail(keys.error());
    std::istringstream lines(*keys);
    std::vector<std::string> names;
    for (std::string k; std::getline(lines, k);) {
      if (!k.empty()) names.push_back(k);
    }
    if (names.empty()) break;
    for (const auto& k : names) {
      auto r = src.Cli({"migrate", "127.0.0.1", std::to_string(dst.Port()), k, "0", "5000"});
      if (!r) return Fail(r.error());
    }
  }
  // The new owner first, then the old one, then the rest: nobody is left pointing nowhere.
  std::vector<std::size_t> order = {static_cast<std::size_t>(to), static_cast<std::size_t>(*from)};
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    // With three nodes, a source of 0 and a target of 2, the order becomes 2, 0, 1. Telling every
    // node directly means the first one, which NodeOfSlot asks, knows the new owner without
    // waiting for gossip.
    if (n != order[0] && n != order[1]) order.push_back(n);
  }
  for (std::size_t n : order) {
    auto r = nodes_[n]->Cli({"cluster", "setslot", s, "node", *toID});
    if (!r) return Fail(r.error());
    if (r->rfind("OK", 0) != 0) return Fail("setslot node: " + *r);
  }
  return Ok();
}

Status RedisCluster::MoveSlot(int slot, int to) {
  auto from = NodeOfSlot(slot);
  if (!from) return Fail(from.error());
  // Returns early because redis rejects importing a slot on the node that already owns it.
  if (*from == to) return Ok();
  // No keys are named here, since FinishMigration moves whatever the slot holds.
  if (auto st = StartMigration(slot, to, {}); !st) return st;
  return FinishMigration(slot, to);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The servers and files shared by all tests of one binary, each made when first asked for. `mu`
// guards every field; helpers whose name ends in Locked expect the caller to hold it.
struct Shared {
  std::mutex mu;
  std::unique_ptr<RedisServer> single;
  std::unique_ptr<RedisServer> tls;
  std::optional<RedisTLSFiles> tlsFiles;
  std::string tlsDir;
  std::unique_ptr<RedisCluster> cluster;
  bool registered = false;
};

Shared& State() {
  static Shared* s = new Shared;  // outlives the environment's TearDown
  return *s;
}

class SharedRedisEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& s = State();
    std::lock_guard lock(s.mu);
    // The processes are stopped here because State() is never destroyed and no destructor would do
    // it. The certificate directory goes last, after the server that was started with its files.
    s.cluster.reset();
    s.tls.reset();
    s.single.reset();
    std::error_code ec;
    if (!s.tlsDir.empty()) fs::remove_all(s.tlsDir, ec);
  }
};

// The accessors below return references and have no way to report an error, so a failed start ends
// the whole test binary. The message goes to stderr as well as to gtest.
[[noreturn]] void Abort(const char* what, const Error& e) {
  ADD_FAILURE() << what << ": " << e.Text();
  std::fprintf(stderr, "%s: %s\n", what, e.c_str());
  std::abort();
}

void RegisterLocked(Shared& s) {
  if (s.registered) return;
  s.registered = true;
  ::testing::AddGlobalTestEnvironment(new SharedRedisEnvironment);
}

// Takes the state instead of locking it, so that SharedTLSRedis can call it while holding the
// mutex; std::mutex is not recursive, and calling SharedRedisTLSFiles from there would deadlock.
const RedisTLSFiles& TLSFilesLocked(Shared& s) {
  if (!s.tlsFiles) {
    s.tlsDir = MakeTempDir("tw-redis-tls-");
    auto f = WriteRedisTLSFiles(s.tlsDir);
    if (!f) Abort("cannot write redis TLS files", f.error());
    s.tlsFiles = std::move(*f);
    RegisterLocked(s);
  }
  return *s.tlsFiles;
}

}  // namespace

// The lock is held during the start, so tests on several threads get one server and the later
// callers wait for it. The data is shared as well: keys written by one test are visible to the
// next.
RedisServer& SharedRedis() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (!s.single) {
    RedisServerOptions o;
    o.password = "shared-test-password";
    auto r = RedisServer::Create(o);
    if (!r) Abort("cannot start redis-server", r.error());
    s.single = std::move(*r);
    RegisterLocked(s);
  }
  return *s.single;
}

const RedisTLSFiles& SharedRedisTLSFiles() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return TLSFilesLocked(s);
}

RedisServer& SharedTLSRedis() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (!s.tls) {
    const auto& f = TLSFilesLocked(s);
    RedisServerOptions o;
    o.tls = true;
    o.certFile = f.serverCert;
    o.keyFile = f.serverKey;
    o.caFile = f.caCert;
    auto r = RedisServer::Create(o);
    if (!r) Abort("cannot start redis-server with TLS", r.error());
    s.tls = std::move(*r);
    RegisterLocked(s);
  }
  return *s.tls;
}

RedisCluster& SharedRedisCluster() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (!s.cluster) {
    // Three is the smallest number of masters redis-cli accepts. Slots moved by one test stay
    // moved for the others, since all of them get this same cluster.
    auto r = RedisCluster::Create(3);
    if (!r) Abort("cannot start a redis cluster", r.error());
    s.cluster = std::move(*r);
    RegisterLocked(s);
  }
  return *s.cluster;
}

}  // namespace taskweave::test::support::redis
