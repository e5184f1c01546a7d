// The platform as a small cluster on one machine: test/cluster/cluster.sh starts a control
// namespace (etcd, repository, worker manager with its global scheduler, frontend, admin) and
// three node namespaces (functiontask, runtime manager, worker), each node offering room for two
// instances. The frontend stands beside n1's bus, so a call whose instance lives on n2 or n3
// crosses from n1's bus to that node's bus and back. The cases:
//   - the cross-node roads: the schedulers' tree lists every node; a function on n1 calls one
//     whose instance lives elsewhere; creations that n1 cannot place go up to the domain scheduler
//     and land on n2 or n3; calls through the frontend reach instances on every node; a node that
//     stops leaves etcd;
//   - a node killed (kill -9 of every process in its namespace) under a steady load: every call
//     answers within its deadline, calls succeed again within a bound, and the dead node's bus
//     registration leaves etcd with its lease (its instance records and worker registration
//     stay: only the node's own modules remove them).
//   - three faults one after the other under a steady load: every packet of one node's link
//     dropped for 10 s, another node cut from etcd only for 10 s (nftables rules inside that
//     node's namespace), and the global scheduler's leader killed and started again: every call
//     answers within its deadline, calls of instances elsewhere keep succeeding, and the cluster
//     is whole again (the node's bus registered; the tree and placements back) within a bound.
// The test's clients run inside the control namespace (setns on their own thread). Runs as root;
// skipped where network namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/http/client.h"
#include "test/support/process/process.h"
#include "test/support/wait/scale.h"

namespace cluster {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCtlIP = "10.213.0.1";
constexpr uint16_t kFrontendPort = 12020;  // cluster.sh's frontend port
constexpr const char* kFunction = "0-svc-echo";
constexpr int kFunctionTimeoutSeconds = 5;
constexpr int kMaxInstance = 4;
// The frontend's "resptimeout" (the frontend adds 300 s to it: the longest it awaits a result).
constexpr int kResponseTimeoutSeconds = kFunctionTimeoutSeconds + 1;
// A call's deadline: a call whose callee's node dies is answered once that node's bus
// registration expires (its lease, 8 s), and the frontend then sends it once more, perhaps to
// another instance of the dead node, which its bus gives up after three tries 3 s apart.
constexpr auto kBusLeaseTTL = 8s;
constexpr auto kCallBound = kBusLeaseTTL + 2 * 3s + 4s;
// Bounds of the trial (settings of this test, not of the platform).
constexpr auto kLeaveBound = 30s;      // a stopped or dead node's records leave etcd
constexpr double kRecoveryBound = 10;  // calls succeed again after a node died
constexpr auto kFaultLength = 10s;     // a dropped link or a cut from etcd, then mended
// After a fault ends: a node's bus is registered again, or the restarted leader's tree and
// placements are back.
constexpr double kWholeBound = 30;
constexpr int kLoadThreads = 4;
constexpr int kCallsPerSecond = 40;  // over all threads
constexpr unsigned kSeed = 83;

std::string Quote(const std::string& s) { return process::ShellQuote(s); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Moves the calling thread into the network namespace NAME (its sockets are made there).
bool EnterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// One call of a load, its times in seconds from the trial's start.
struct Call {
  double start = 0, end = 0;
  int status = 0;  // 0: no HTTP answer
  std::string body, error, sent;
};
bool Succeeded(const Call& c) { return c.status == 200 && c.body == c.sent; }
bool Hung(const Call& c) {
  return c.end - c.start >= Seconds(kCallBound) - 0.05 ||
         c.error.find("time-out") != std::string::npos;
}

// Threads in the control namespace that each send one call per slot to the frontend, paced to
// the total rate; bodies are distinct (seeded), so an answer is known to be the call's own.
class Load {
 public:
  // together: every thread sends its first call at once (else they are spread over a slot).
  Load(std::string ns, Clock::time_point epoch, int threads, int perSecond, bool together = false)
      : ns_(std::move(ns)),
        epoch_(epoch),
        threads_(threads),
        perSecond_(perSecond),
        together_(together) {}
  ~Load() { Stop(); }
  void Start() {
    for (int i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { Run(i); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : workers_) t.join();
    workers_.clear();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Run(int index) {
    if (!EnterNamespace(ns_)) {
      std::lock_guard lock(mu_);
      calls_.push_back({0, 0, 0, "", "cannot enter " + ns_, "x"});
      return;
    }
    std::mt19937 random(kSeed + static_cast<unsigned>(index));
    const auto interval = std::chrono::microseconds(1'000'000 * threads_ / perSecond_);
    auto next = together_ ? start_ : Clock::now() + interval * index / threads_;
    const std::string target = std::string("/serverless/v1/functions/zd:cn:vqk:0:function:") +
                               kFunction + ":$latest/invocations";
    std::unique_ptr<http::Client> client;
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += interval;
      Call c;
      c.sent = "call-" + std::to_string(index) + "-" + std::to_string(random());
      c.start = Seconds(Clock::now() - epoch_);
      if (!client) {
        auto dialed =
            http::Client::DialAt(kCtlIP, kFrontendPort, nullptr,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound));
        if (dialed) client = std::move(*dialed);
        if (!dialed) c.error = dialed.error().Text();
      }
      if (client) {
        auto reply = client->Do("POST", target, c.sent);
        if (reply) {
          c.status = reply->status;
          c.body = reply->body;
          const auto connection = reply->Header("Connection");
          if (connection && *connection == "close") client.reset();
        } else {
          c.error = reply.error().Text();
          client.reset();
        }
      }
      c.end = Seconds(Clock::now() - epoch_);
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
  }

  const std::string ns_;
  const Clock::time_point epoch_;
  const int threads_, perSecond_;
  const bool together_;
  const Clock::time_point start_ = Clock::now() + 200ms;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

class PlatformCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the cluster needs root (network namespaces)";
    prefix_ = "twc-" + std::to_string(::getpid());
    RemoveStale();
    const std::string probe = prefix_ + "-probe";
    process::ShellRun made =
        process::Shell("ip netns add " + probe + " 2>&1 && ip netns del " + probe);
    if (made.status != 0) {
      GTEST_SKIP() << "network namespaces cannot be made here: " << made.output;
    }
    dir_ = fs::path("/tmp") / prefix_;
    fs::remove_all(dir_);
    epoch_ = Clock::now();
    process::ShellRun up = Script("up " + Quote(dir_.string()));
    made_ = true;
    ASSERT_EQ(up.status, 0) << up.output;
    std::printf("cluster up in %.1fs\n", Seconds(Clock::now() - epoch_));
    PutFunction(kFunction, "echo");
  }

  void TearDown() override {
    if (!made_) return;
    process::ShellRun down = Script("down " + Quote(dir_.string()));
    if (down.status != 0) std::fprintf(stderr, "%s", down.output.c_str());
    (void)Script("clean " + prefix_);
    if (HasFailure()) {
      std::fprintf(stderr, "the cluster's files are kept in %s\n", dir_.c_str());
    } else {
      fs::remove_all(dir_);
    }
  }

  // env: further VAR=value settings for the script.
  process::ShellRun Script(const std::string& args, const std::string& env = "") {
    return process::Shell(env + " PREFIX=" + prefix_ + " TW_BIN=" + Quote(TW_BIN_DIR) +
                          " RESP_TIMEOUT=" + std::to_string(kResponseTimeoutSeconds) + " " +
                          Quote(std::string(TW_SOURCE_DIR) + "/test/cluster/cluster.sh") + " " +
                          args + " 2>&1");
  }

  // Namespaces of a harness of this test that died without removing them.
  void RemoveStale() {
    process::ShellRun list = process::Shell("ip netns list 2>/dev/null");
    std::set<std::string> stale;
    static const std::regex kName(R"(^twc-([0-9]+)-)");
    std::istringstream in(list.output);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, kName)) continue;
      const pid_t pid = std::stoi(m[1]);
      if (pid != ::getpid() && ::kill(pid, 0) != 0) stale.insert("twc-" + m[1].str());
    }
    for (const auto& p : stale) (void)Script("clean " + p);
  }

  std::string Ctl() const { return prefix_ + "-ctl"; }
  std::string NodeNs(const std::string& node) const { return prefix_ + "-" + node; }

  process::ShellRun Etcd(const std::string& args) {
    return process::Shell("ip netns exec " + Ctl() +
                          " env ETCDCTL_API=3 etcdctl --endpoints=http://127.0.0.1:2379 " + args +
                          " 2>&1");
  }

  // A function's record, as the repository writes it, with a short time-out; its code runs the
  // mini runtime with HANDLER.
  void PutFunction(const std::string& name, const std::string& handler) {
    const fs::path code = dir_ / "code" / name;
    process::WriteRuntimeCode(code, dir_ / "pids", dir_ / "bin" / "twruntime", handler);
    const std::string urn = "zd:cn:vqk:0:function:" + name;
    const std::string record =
        R"({"funcMetaData":{"name":")" + name + R"(","functionUrn":")" + urn +
        R"(","functionVersionUrn":")" + urn + R"(:$latest","handler":"",)" +
        R"("runtime":"posix-custom-runtime","timeout":)" + std::to_string(kFunctionTimeoutSeconds) +
        R"(,"version":"$latest","businessId":"vqk","tenantId":"0",)" +
        R"("revisionId":"20261215000000000","created":"2026-12-15 00:00:00.000"},)" +
        R"("codeMetaData":{"storage_type":"local","code_path":")" + code.string() + R"("},)" +
        R"("resourceMetaData":{"cpu":500,"memory":500},)" +
        R"("extendedMetaData":{"instance_meta_data":{"maxInstance":)" +
        std::to_string(kMaxInstance) + R"(,"minInstance":0,"concurrentNum":1}}})";
    process::ShellRun put =
        Etcd("put " +
             Quote("/zd/functions/business/vqk/tenant/0/function/" + name + "/version/$latest") +
             " " + Quote(record));
    ASSERT_EQ(put.status, 0) << put.output;
  }

  // The nodes the schedulers' tree in etcd lists.
  std::set<std::string> Tree() {
    process::ShellRun got = Etcd("get --prefix /zd/scheduler/business/vqk/ --print-value-only");
    std::set<std::string> out;
    static const std::regex kLeaf(R"re("level":0,"name":"([^"]+)")re");
    for (auto it = std::sregex_iterator(got.output.begin(), got.output.end(), kLeaf);
         it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }

  // The keys of the function's instance records deployed on NODE.
  std::vector<std::string> InstancesOn(const std::string& node) {
    process::ShellRun got = Etcd("get --prefix /zd/instance/");
    std::vector<std::string> out;
    std::istringstream in(got.output);
    std::string key, value;
    while (std::getline(in, key) && std::getline(in, value)) {
      if (key.find(kFunction) != std::string::npos &&
          value.find("\"deployedNode\":\"" + node + "\"") != std::string::npos) {
        out.push_back(key);
      }
    }
    return out;
  }

  // The keys in etcd by which NODE's bus and worker are known (their registrations, which end
  // with the registrar's lease). The node's record under /zd/node/ is not one: it stays.
  std::vector<std::string> RegistrationsOf(const std::string& node) {
    process::ShellRun got = Etcd("get --prefix /zd/ --keys-only");
    std::vector<std::string> out;
    std::istringstream in(got.output);
    for (std::string key; std::getline(in, key);) {
      if (!key.starts_with("/zd/workers/") && !key.starts_with("/zd/workeragent/")) continue;
      const std::string last = key.substr(key.rfind('/') + 1);
      if (last == node || last.starts_with(node + "-")) out.push_back(key);
    }
    return out;
  }

  // The echo runtimes alive now, by node (the network namespace each runs in).
  std::map<std::string, int> EchoRuntimesByNode() {
    std::map<ino_t, std::string> nodeOf;
    for (const char* n : {"n1", "n2", "n3"}) {
      struct stat st {};
      if (::stat(("/run/netns/" + NodeNs(n)).c_str(), &st) == 0) nodeOf[st.st_ino] = n;
    }
    std::map<std::string, int> out;
    for (const auto& e : fs::directory_iterator(dir_ / "pids")) {
      const std::string pid = e.path().filename().string();
      const std::string cmd = process::ReadFile("/proc/" + pid + "/cmdline");
      if (cmd.find("--handler=echo") == std::string::npos) continue;
      struct stat st {};
      if (::stat(("/proc/" + pid + "/ns/net").c_str(), &st) != 0) continue;
      auto it = nodeOf.find(st.st_ino);
      ++out[it == nodeOf.end() ? "?" : it->second];
    }
    return out;
  }

  // N calls at once, each from its own thread in the control namespace.
  std::vector<Call> Burst(int n) {
    Load load(Ctl(), epoch_, n, n, true);  // one call per thread, all at once
    load.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    load.Stop();
    return load.Calls();
  }

  // Waits (polling etcd, bounded) until pred holds; the seconds it took, or -1.
  template <typename Pred>
  double Await(std::chrono::seconds limit, Pred pred) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (pred()) return Seconds(Clock::now() - start);
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  // Loads RULES (an nftables ruleset) into NODE's namespace as the table "inet twcfault"; an
  // empty text removes that table. The rules live and die with the namespace.
  process::ShellRun NodeRules(const std::string& node, const std::string& rules) {
    const std::string run = "ip netns exec " + NodeNs(node) + " nft ";
    if (rules.empty()) return process::Shell(run + "delete table inet twcfault 2>&1");
    return process::Shell("printf '%s' " + Quote("table inet twcfault {\n" + rules + "}\n") +
                          " | " + run + "-f - 2>&1");
  }

  bool BusRegistered(const std::string& node) {
    const auto keys = RegistrationsOf(node);
    return std::any_of(keys.begin(), keys.end(),
                       [](const auto& k) { return k.starts_with("/zd/workers/"); });
  }

  static std::string Describe(const std::map<std::string, int>& m) {
    std::string s;
    for (const auto& [k, v] : m) s += k + ":" + std::to_string(v) + " ";
    return s;
  }
  static std::string Describe(const std::set<std::string>& m) {
    std::string s;
    for (const auto& k : m) s += k + " ";
    return s;
  }

  std::string prefix_;
  fs::path dir_;
  Clock::time_point epoch_;
  bool made_ = false;
};

TEST_F(PlatformCluster, CrossNodeCallsCreationsAndTheTree) {
  // Every node is a leaf of the tree.
  EXPECT_EQ(Tree(), (std::set<std::string>{"n1", "n2", "n3"}));

  // A function on n1 calls another: the caller's instance takes n1's free slot, so the callee's
  // creation goes up to the domain scheduler, and the caller's invocation of it crosses from
  // n1's bus to the callee's node and back.
  PutFunction("0-svc-caller", "call");
  {
    const auto started = Clock::now();
    process::ShellRun called = process::Shell(
        "ip netns exec " + Ctl() + " curl -sS --max-time " + std::to_string(kCallBound.count()) +
        " -X POST -d " +
        Quote(std::string(R"({"callee":"zd:cn:vqk:0:function:)") + kFunction +
              R"(:$latest","argument":"from n1"})") +
        " " +
        Quote(std::string("http://") + kCtlIP + ":" + std::to_string(kFrontendPort) +
              "/serverless/v1/functions/zd:cn:vqk:0:function:0-svc-caller:$latest/invocations") +
        " 2>&1");
    std::printf("function to function: %s in %.2fs\n", called.output.c_str(),
                Seconds(Clock::now() - started));
    EXPECT_EQ(called.output, "from n1");
    process::ShellRun callers = process::Shell(
        "for p in $(ls " + Quote((dir_ / "pids").string()) +
        "); do grep -qs -- --handler=call /proc/$p/cmdline && ip netns identify $p; done");
    EXPECT_EQ(callers.output, NodeNs("n1") + "\n") << "the caller's instance is not on n1";
  }

  // Three calls at once need three instances of one slot each; n1, beside the frontend, holds
  // the faas scheduler and the caller, so they are placed through the domain scheduler on n2
  // and n3 (four slots, one perhaps still held by the callee just killed), and their calls
  // cross from n1's bus to theirs.
  // The callee's instance was killed with its call: the local and the domain schedulers' views
  // of its node carry the CPU it was last measured at (a slow build's runtime can fill the node)
  // until their next pulls of the node's figures, each second, which no event marks.
  EXPECT_GE(Await(20s, [&] { return EchoRuntimesByNode().empty(); }), 0)
      << "the callee's runtime did not end";
  std::this_thread::sleep_for(taskweave::test::support::Scaled(std::chrono::milliseconds(2500)));
  const auto start = Clock::now();
  std::vector<Call> calls = Burst(3);
  int ok = 0;
  for (const Call& c : calls) {
    ok += Succeeded(c);
    EXPECT_TRUE(Succeeded(c)) << c.status << " " << c.body << c.error;
  }
  const auto placed = EchoRuntimesByNode();
  std::printf("burst: calls %zu ok %d in %.2fs; echo instances by node: %s\n", calls.size(), ok,
              Seconds(Clock::now() - start), Describe(placed).c_str());
  EXPECT_EQ(placed.count("n1"), 0u) << Describe(placed);
  EXPECT_GE(placed.size(), 2u) << "creations did not leave n1: " << Describe(placed);

  // A steady load over those instances: every call answers, through whichever node.
  Load load(Ctl(), epoch_, kLoadThreads, kCallsPerSecond);
  load.Start();
  std::this_thread::sleep_for(3s);
  load.Stop();
  calls = load.Calls();
  ok = 0;
  for (const Call& c : calls) ok += Succeeded(c);
  std::printf("steady: calls %zu ok %d\n", calls.size(), ok);
  EXPECT_EQ(ok, static_cast<int>(calls.size()));

  // A node that stops (SIGTERM of its modules, one after the other in the reverse order of
  // their start, as local.sh stops them): its registrations leave etcd. Its leaf stays in the
  // schedulers' tree: the tree has no way to remove a leaf.
  const auto registered = RegistrationsOf("n3");
  EXPECT_FALSE(registered.empty());
  for (const char* m : {"worker-n3", "runtime-manager-n3", "functiontask-n3"}) {
    const pid_t pid = std::stoi(process::ReadFile(dir_ / m / "pid"));
    // The runtime manager may have ended with its worker already.
    ASSERT_TRUE(::kill(pid, SIGTERM) == 0 || errno == ESRCH) << m;
    EXPECT_GE(Await(20s, [&] { return !process::ReadFile(dir_ / m / "status").empty(); }), 0)
        << m << " did not end";
  }
  const double left = Await(std::chrono::duration_cast<std::chrono::seconds>(kLeaveBound),
                            [&] { return RegistrationsOf("n3").empty(); });
  std::printf("n3 stopped: its %zu registrations out of etcd after %.2fs; tree: %s\n",
              registered.size(), left, Describe(Tree()).c_str());
  EXPECT_GE(left, 0) << "left in etcd: " << ::testing::PrintToString(RegistrationsOf("n3"));
}

// Every process of one node (n2 or n3, whichever holds an instance; n1 is the frontend's bus)
// killed with SIGKILL under a steady load.
TEST_F(PlatformCluster, NodeKilledUnderLoad) {
  std::vector<Call> warm = Burst(kMaxInstance);
  for (const Call& c : warm) ASSERT_TRUE(Succeeded(c)) << c.status << " " << c.body << c.error;
  const auto placed = EchoRuntimesByNode();
  const std::string victim = placed.count("n2") ? "n2" : "n3";
  ASSERT_TRUE(placed.count(victim)) << Describe(placed);
  const std::size_t victimInstances = InstancesOn(victim).size();
  EXPECT_GT(victimInstances, 0u) << "no instance record names " << victim;

  Load load(Ctl(), epoch_, kLoadThreads, kCallsPerSecond);
  load.Start();
  std::this_thread::sleep_for(3s);
  const double killedAt = Seconds(Clock::now() - epoch_);
  process::ShellRun pids = process::Shell("ip netns pids " + NodeNs(victim));
  int killed = 0;
  std::istringstream in(pids.output);
  for (pid_t pid; in >> pid;) killed += ::kill(pid, SIGKILL) == 0;
  EXPECT_GT(killed, 0) << pids.output;
  // Watch etcd and the load until the recovery bound has passed, and a little more; stopping
  // the load waits for the calls in flight, each at most until its deadline.
  double busLeft = -1, instancesLeft = -1, registrationsLeft = -1;
  const double watch = kRecoveryBound + 4;
  for (;;) {
    const double since = Seconds(Clock::now() - epoch_) - killedAt;
    const auto registered = RegistrationsOf(victim);
    const bool busGone = std::none_of(registered.begin(), registered.end(),
                                      [](const auto& k) { return k.starts_with("/zd/workers/"); });
    if (busLeft < 0 && busGone) busLeft = since;
    if (instancesLeft < 0 && InstancesOn(victim).empty()) instancesLeft = since;
    if (registrationsLeft < 0 && registered.empty()) registrationsLeft = since;
    if (since >= watch) break;
    std::this_thread::sleep_for(200ms);
  }
  load.Stop();

  int total = 0, ok = 0, failed = 0, hung = 0, late = 0;
  double lastFailure = killedAt, longest = 0;
  std::map<std::string, int> kinds;
  for (const Call& c : load.Calls()) {
    ++total;
    longest = std::max(longest, c.end - c.start);
    if (Succeeded(c)) {
      ++ok;
      continue;
    }
    ++failed;
    hung += Hung(c);
    if (c.start >= killedAt + kRecoveryBound) ++late;
    lastFailure = std::max(lastFailure, c.end);
    ++kinds[(c.status ? std::to_string(c.status) + " " + c.body.substr(0, 100)
                      : c.error.substr(0, 100)) +
            (Hung(c) ? " (unanswered)" : "") + " at +" +
            std::to_string(static_cast<int>(c.start - killedAt)) + "s"];
  }
  std::printf(
      "kill -9 of %s (%d processes, %zu instance records): calls %d ok %d failed %d unanswered %d "
      "longest %.2fs, whole again after %.2fs; bus registration out of etcd after %.2fs, "
      "instances after %.2fs, all registrations after %.2fs (-1: not within %.0fs)\n",
      victim.c_str(), killed, victimInstances, total, ok, failed, hung, longest,
      lastFailure - killedAt, busLeft, instancesLeft, registrationsLeft, watch);
  for (const auto& [kind, n] : kinds) std::printf("    %5d x %s\n", n, kind.c_str());
  std::printf("    left in etcd: %s\n", ::testing::PrintToString(InstancesOn(victim)).c_str());
  // Every call answers within its deadline (an error at worst), no call fails once the
  // recovery bound has passed, and most calls succeed throughout (the functions' other
  // instances keep serving).
  EXPECT_EQ(hung, 0) << "calls without an answer within " << kCallBound.count() << "s";
  // The dead node's bus leaves etcd with its lease, which is what ends the calls it owed.
  EXPECT_GE(busLeft, 0) << "the bus registration of " << victim << " stayed";
  EXPECT_LE(busLeft, Seconds(kBusLeaseTTL) + 2);
  EXPECT_EQ(late, 0) << "calls still failing " << kRecoveryBound << "s after the kill";
  EXPECT_GE(ok, total * 95 / 100);
  // The dead node's instance records and worker registration stay in etcd (nothing but the
  // node's own modules removes them); the figures above show them.
}

// One fault under a steady load: how the calls sent from shortly before it until a while after
// its end fared, and how long after its end the cluster was whole again.
struct FaultFigures {
  int calls = 0, ok = 0, failed = 0, hung = 0, late = 0;
  double longest = 0;
  double whole = -1;  // seconds after the end; -1: not within the bound
};

// Three faults, one after the other on one cluster, each under a steady load of the echo
// function's instances: every packet of one node's link dropped, another node cut from etcd
// only (nftables rules in that node's namespace), and the global scheduler's leader (the worker
// manager) killed and started again.
TEST_F(PlatformCluster, LinkDroppedEtcdCutAndLeaderRestartUnderLoad) {
  if (process::Shell("command -v nft").status != 0) {
    GTEST_SKIP() << "nft (Debian's nftables) is missing: scripts/install-deps.sh installs it";
  }
  std::vector<Call> warm = Burst(kMaxInstance);
  for (const Call& c : warm) ASSERT_TRUE(Succeeded(c)) << c.status << " " << c.body << c.error;
  const auto placed = EchoRuntimesByNode();
  // n1 stands beside the frontend; the node faults hit the other two nodes, whichever holds an
  // instance first.
  const std::string dropped = placed.count("n2") ? "n2" : "n3";
  const std::string cut = dropped == "n2" ? "n3" : "n2";
  std::printf("echo instances by node: %s\n", Describe(placed).c_str());

  auto rules = [&](const std::string& node, const std::string& text) {
    process::ShellRun r = NodeRules(node, text);
    EXPECT_EQ(r.status, 0) << r.output;
  };
  // A creation after the leader's restart: the nodes hold one free slot, not on n1, so it is
  // placed through the domain scheduler the restarted leader brought back.
  PutFunction("0-svc-placed", "echo");
  auto placedAgain = [&] {
    process::ShellRun r = process::Shell(
        "ip netns exec " + Ctl() + " curl -sS --max-time " + std::to_string(kCallBound.count()) +
        " -X POST -d placed " +
        Quote(std::string("http://") + kCtlIP + ":" + std::to_string(kFrontendPort) +
              "/serverless/v1/functions/zd:cn:vqk:0:function:0-svc-placed:$latest/invocations"));
    return r.output == "placed";
  };
  struct Fault {
    std::string name;
    std::function<void()> begin, end;
    std::function<bool()> whole;  // polled after the end
  };
  const std::vector<Fault> faults = {
      {"all packets of " + dropped + "'s link dropped for 10s",
       [&] {
         rules(dropped,
               "chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
               "chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n");
         std::this_thread::sleep_for(kFaultLength);
       },
       [&] { rules(dropped, ""); }, [&] { return BusRegistered(dropped); }},
      {cut + " cut from etcd for 10s",
       [&] {
         rules(cut, std::string("chain in { type filter hook input priority 0; ip saddr ") +
                        kCtlIP +
                        " tcp sport 2379 drop; }\n"
                        "chain out { type filter hook output priority 0; ip daddr " +
                        kCtlIP + " tcp dport 2379 drop; }\n");
         std::this_thread::sleep_for(kFaultLength);
       },
       [&] { rules(cut, ""); }, [&] { return BusRegistered(cut); }},
      {"the global scheduler's leader killed and started again",
       [&] {
         process::ShellRun r = Script("restart-leader " + Quote(dir_.string()));
         EXPECT_EQ(r.status, 0) << r.output;
       },
       [] {},
       [&] {
         return Tree() == std::set<std::string>{"n1", "n2", "n3"} && placedAgain();
       }},
  };
  for (const Fault& f : faults) {
    Load load(Ctl(), epoch_, kLoadThreads, kCallsPerSecond);
    load.Start();
    std::this_thread::sleep_for(2s);
    const double began = Seconds(Clock::now() - epoch_);
    f.begin();
    f.end();
    const double ended = Seconds(Clock::now() - epoch_);
    FaultFigures fig;
    fig.whole = Await(std::chrono::seconds(static_cast<int>(kWholeBound)), f.whole);
    // The load runs on for a while; stopping it waits for the calls in flight, each at most
    // until its deadline.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(fig.whole, 0.0) + 3));
    load.Stop();

    const double settled = ended + std::max(fig.whole, 0.0) + 1;
    std::map<std::string, int> kinds;
    for (const Call& c : load.Calls()) {
      ++fig.calls;
      fig.longest = std::max(fig.longest, c.end - c.start);
      if (Succeeded(c)) {
        ++fig.ok;
        continue;
      }
      ++fig.failed;
      fig.hung += Hung(c);
      fig.late += c.start >= settled;
      ++kinds[(c.status ? std::to_string(c.status) + " " + c.body.substr(0, 100)
                        : c.error.substr(0, 100)) +
              (Hung(c) ? " (unanswered)" : "") + " at +" +
              std::to_string(static_cast<int>(c.start - began)) + "s"];
    }
    std::printf(
        "%s: calls %d ok %d failed %d unanswered %d longest %.2fs; the fault lasted %.2fs, "
        "whole again %.2fs after its end\n",
        f.name.c_str(), fig.calls, fig.ok, fig.failed, fig.hung, fig.longest, ended - began,
        fig.whole);
    for (const auto& [kind, n] : kinds) std::printf("    %5d x %s\n", n, kind.c_str());
    EXPECT_EQ(fig.hung, 0) << f.name << ": calls without an answer within " << kCallBound.count()
                           << "s";
    EXPECT_GE(fig.whole, 0) << f.name << ": not whole again within " << kWholeBound << "s";
    EXPECT_EQ(fig.late, 0) << f.name << ": calls failing once the cluster was whole again";
    // Calls of the instances elsewhere keep succeeding.
    EXPECT_GE(fig.ok, fig.calls * 80 / 100) << f.name;
  }
}

// The CPU time (user and system) a module's process has used, in seconds.
double CPUSeconds(const fs::path& moduleDir) {
  const pid_t pid = std::stoi(process::ReadFile(moduleDir / "pid"));
  const std::string stat = process::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name (which may hold blanks): state is field 3, utime 14, stime 15.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The cluster figure: invocations per second of the same clients and function over three nodes
// (the function's instances spread over them, most calls forwarded from the frontend's bus on
// n1 to another node's bus) and over one node that holds every instance, and each bus's CPU time
// per invocation over the run. It brings a second cluster up, so it runs only when asked for
// (TW_CLUSTER_FIGURE=1).
TEST_F(PlatformCluster, FigureThreeNodesAgainstOne) {
  if (std::getenv("TW_CLUSTER_FIGURE") == nullptr) {
    GTEST_SKIP() << "the cluster figure runs with TW_CLUSTER_FIGURE=1";
  }
  constexpr int kClients = 8;
  constexpr auto kRun = 10s;
  struct Row {
    std::string label, placed;
    int calls = 0, ok = 0;
    double perSecond = 0;
    std::map<std::string, double> busMicros;  // node -> bus CPU µs per invocation
  };
  auto run = [&](const std::string& label, const std::vector<std::string>& nodes) {
    Row row;
    row.label = label;
    std::vector<Call> warm = Burst(kMaxInstance);
    for (const Call& c : warm) EXPECT_TRUE(Succeeded(c)) << c.status << " " << c.body << c.error;
    row.placed = Describe(EchoRuntimesByNode());
    std::map<std::string, double> before;
    for (const auto& n : nodes) before[n] = CPUSeconds(dir_ / ("functiontask-" + n));
    // Closed loop: each client sends its next call when the last one is answered.
    Load load(Ctl(), epoch_, kClients, 1'000'000);
    load.Start();
    std::this_thread::sleep_for(kRun);
    load.Stop();
    double first = 1e30, last = 0;
    for (const Call& c : load.Calls()) {
      ++row.calls;
      row.ok += Succeeded(c);
      first = std::min(first, c.start);
      last = std::max(last, c.end);
    }
    row.perSecond = row.ok / std::max(last - first, 1e-3);
    for (const auto& n : nodes) {
      row.busMicros[n] =
          (CPUSeconds(dir_ / ("functiontask-" + n)) - before[n]) * 1e6 / std::max(row.ok, 1);
    }
    EXPECT_GE(row.ok, row.calls * 99 / 100) << label;
    return row;
  };
  const Row three = run("3 nodes", {"n1", "n2", "n3"});
  // One node with the room of the three (the same instances and clients).
  process::ShellRun down = Script("down " + Quote(dir_.string()));
  ASSERT_EQ(down.status, 0) << down.output;
  fs::remove_all(dir_);
  process::ShellRun up =
      Script("up " + Quote(dir_.string()), "NODES=1 NODE_CPU=3000 NODE_MEMORY=3000");
  ASSERT_EQ(up.status, 0) << up.output;
  PutFunction(kFunction, "echo");
  const Row one = run("1 node", {"n1"});

  const std::string load = process::ReadFile("/proc/loadavg");
  std::printf(
      "cluster figure: %d clients in a closed loop for %llds, function %s with %d "
      "instances of one call at a time; load average %s",
      kClients, static_cast<long long>(kRun.count()), kFunction, kMaxInstance, load.c_str());
  std::printf("  %-8s %9s %9s %12s %12s %12s   %s\n", "cluster", "calls", "calls/s", "n1 bus us/c",
              "n2 bus us/c", "n3 bus us/c", "instances by node");
  for (const Row* r : {&three, &one}) {
    auto micros = [&](const char* n) {
      auto it = r->busMicros.find(n);
      return it == r->busMicros.end() ? std::string("-") : std::to_string(std::lround(it->second));
    };
    std::printf("  %-8s %9d %9.1f %12s %12s %12s   %s\n", r->label.c_str(), r->ok, r->perSecond,
                micros("n1").c_str(), micros("n2").c_str(), micros("n3").c_str(),
                r->placed.c_str());
  }
}

}  // namespace
}  // namespace cluster
