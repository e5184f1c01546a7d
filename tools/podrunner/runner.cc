/*
 * Runs pool pods as local processes. Informer events go into a queue, and one loop thread takes
 * them: it starts a runtime manager, a worker and a load front for a new pod, probes them until
 * the pod can be reported Running or Failed, and has a deleted pod halted on a thread of its own.
 * That thread hands the pod's key back, and the loop frees the entry. One mutex guards the queue,
 * the pod table and the taken ports, while spawning, API calls and probes run outside it. Stopping
 * joins the loop first, so nothing else touches the table while the pods go down.
 */
#include "tools/podrunner/runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/informer/informer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"
#include "tools/podrunner/load_front.h"
#include "tools/podrunner/registrar.h"

namespace taskweave::tools::podrunner {

namespace fs = std::filesystem;
namespace k8s = common::k8sclient;
namespace cp = common::childproc;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds (or, with dial, connects) a fresh socket to 127.0.0.1:port; whether that worked.
bool Try(int port, bool dial) {
  // The socket is closed either way, so a successful bind only shows that the port is free now and
  // does not hold it. takenPorts does the holding among this runner's pods.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = Loopback(port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  const bool ok = (dial ? ::connect(fd, sa, sizeof a) : ::bind(fd, sa, sizeof a)) == 0;
  ::close(fd);
  return ok;
}

bool CanBind(int port) { return Try(port, false); }
bool Accepts(int port) { return Try(port, true); }

// True when GET path on 127.0.0.1:port answers 200 within about a second.
bool Healthy(int port, const char* path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Check runs on the loop thread, so a worker that accepts but does not answer would hold up all
  // pods without these limits.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in a = Loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[32] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      // "HTTP/1.1 200" is 12 bytes: the version fills 0 to 7, a space is at 8 and the code at 9 to
      // 11. A shorter first read counts as not healthy, and Check asks again in its next round.
      ok = n >= 12 && std::string_view(buf, 12).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

// The process's /proc stat line, or "" when it is gone. Read without a stream: reading the file
// of a process that ends meanwhile fails with ESRCH, which a stream buffer throws.
std::string StatOf(pid_t pid) {
  auto text = common::utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return text ? std::move(*text) : std::string();
}

}  // namespace

// The command name in the stat line stands in parentheses and may itself hold spaces and ')', so
// parsing starts after the last ')'. "42 (a) b) S 7" gives the state "S" and the parent 7. A
// process that is gone gives 0.
pid_t ParentOf(pid_t pid) {
  const std::string text = StatOf(pid);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

namespace {

// Every live descendant of the processes (not themselves).
std::vector<pid_t> Descendants(const std::vector<pid_t>& roots) {
  // Reads the parent of every process once and then works on that table, so the search below needs
  // no further reads of /proc.
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Names made of digits alone are processes; /proc also holds entries such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = ParentOf(pid);
  }
  // Repeats until a pass adds nothing, because the map is walked in pid order and a child may have
  // a lower pid than its parent. With root 10, 20 a child of 10 and 5 a child of 20, the first
  // pass meets 5 too early and adds 20, the second adds 5, and the third adds nothing and ends the
  // loop.
  std::set<pid_t> found(roots.begin(), roots.end());
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (found.count(ppid) != 0 && found.insert(pid).second) grew = true;
    }
  }
  std::vector<pid_t> out;
  for (pid_t p : found) {
    // The roots were put into the set to start the search and are taken out again here.
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) out.push_back(p);
  }
  return out;
}

// Signal 0 only tests that the pid exists. A zombie passes that test until its parent reaps it, so
// the state letter after the name is read as well, and 'Z' counts as not alive.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string text = StatOf(pid);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Makes one word for the shell. A single quote cannot be escaped inside single quotes, so it
// closes them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Status WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream's
  // state before it is tested.
  out.close();
  if (!out) return Fail("cannot write " + path.string());
  return Ok();
}

std::string LogJSON(const fs::path& logs, const std::string& level) {
  return json{{"filepath", logs.string()},
              {"level", level},
              {"rolling", {{"maxsize", 64}, {"maxbackups", 2}, {"maxage", 1}, {"compress", true}}}}
             .dump() +
         "\n";
}

// Resolves an environment entry's fieldRef from the pod object, or from the values this runner
// stands for (node, host and pod address). An unlisted path gives "".
std::string FieldValue(const json& pod, const std::string& path, const std::string& nodeName,
                       const std::string& hostIP, const std::string& podIP) {
  const json meta = pod.value("metadata", json::object());
  // nullopt means that the path is not of this kind, so the caller goes on looking. A missing key
  // gives "" and ends the search. For "metadata.labels['app']" the prefix is cut off, then the
  // closing "']", which leaves "app".
  auto mapped = [&](const char* member, const std::string& prefix) -> std::optional<std::string> {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string key = path.substr(prefix.size());
    if (key.size() >= 2 && key.ends_with("']")) key = key.substr(0, key.size() - 2);
    const json m = meta.value(member, json::object());
    return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
  };
  if (path == "metadata.name") return meta.value("name", "");
  if (path == "metadata.namespace") return meta.value("namespace", "");
  if (path == "metadata.uid") return meta.value("uid", "");
  if (auto v = mapped("labels", "metadata.labels['")) return *v;
  if (auto v = mapped("annotations", "metadata.annotations['")) return *v;
  if (path == "spec.nodeName") return nodeName;
  if (path == "spec.serviceAccountName")
    return pod.value("spec", json::object()).value("serviceAccountName", "");
  if (path == "status.hostIP") return hostIP;
  if (path == "status.podIP") return podIP;
  return "";
}

}  // namespace

// Collects the environment of the named container in the order of the pod's spec, which matters
// because a reference can name only entries before it. Text that is not a JSON object gives an
// empty list.
std::vector<std::pair<std::string, std::string>> PodEnv(const std::string& podJSON,
                                                        const std::string& container,
                                                        const std::string& nodeName,
                                                        const std::string& hostIP,
                                                        const std::string& podIP) {
  std::vector<std::pair<std::string, std::string>> out;
  const json pod = json::parse(podJSON, nullptr, false);
  if (!pod.is_object()) return out;
  const json containers = pod.value("spec", json::object()).value("containers", json::array());
  for (const json& c : containers) {
    if (!c.is_object() || c.value("name", "") != container) continue;
    for (const json& e : c.value("env", json::array())) {
      if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
      const std::string name = e["name"];
      std::string value;
      if (e.contains("value") && e["value"].is_string()) {
        value = e["value"];
        // "$(NAME)" names an earlier entry; "$$(" keeps the text.
        std::string expanded;
        // With an earlier A=x, the value "$(A)/$$(A)/$(B)" becomes "x/$(A)/$(B)": the known name
        // is replaced, the doubled dollar loses one sign, and the unknown name stays as written.
        // The doubled form is tested first, or its second dollar would start a reference.
        for (std::size_t i = 0; i < value.size();) {
          if (value.compare(i, 3, "$$(") == 0) {
            expanded += "$(";
            i += 3;
            continue;
          }
          const auto end = value.find(')', i);
          if (value.compare(i, 2, "$(") == 0 && end != std::string::npos) {
            const std::string ref = value.substr(i + 2, end - i - 2);
            // Searched from the back, so the latest of several entries with the same name is used.
            auto it = std::find_if(out.rbegin(), out.rend(),
                                   [&](const auto& kv) { return kv.first == ref; });
            expanded += it != out.rend() ? it->second : value.substr(i, end - i + 1);
            i = end + 1;
            continue;
          }
          expanded += value[i++];
        }
        value = std::move(expanded);
      } else if (e.contains("valueFrom") && e["valueFrom"].is_object() &&
                 e["valueFrom"].contains("fieldRef")) {
        value = FieldValue(pod, e["valueFrom"]["fieldRef"].value("fieldPath", ""), nodeName, hostIP,
                           podIP);
      } else {
        continue;  // secrets, config maps and resource fields are not resolved here
      }
      out.emplace_back(name, std::move(value));
    }
  }
  return out;
}

// Held by a shared_ptr so that the informer's handlers and the stopper threads can keep weak
// references to it and do nothing once it is gone.
struct Runner::Impl : std::enable_shared_from_this<Impl> {
  RunnerOptions options;
  std::shared_ptr<k8s::Client> client;
  std::unique_ptr<Registrar> registrar;
  std::unique_ptr<k8s::informer::SharedInformer> informer;

  // Owned by the pods map and freed on the loop thread, or by StopAll once that thread is joined.
  // phase, ready and stopping change under mu after the pod is in the map, because Pods() reads
  // from other threads.
  struct Pod {
    std::string ns;
    std::string name;
    std::string uid;
    fs::path dir;
    std::string phase = "Pending";
    bool ready = false;
    bool stopping = false;
    int rmPort = 0, rtFirst = 0, health = 0, agent = 0, invoke = 0, tcp = 0, ds = 0, rpc = 0;
    // All ports reserved for this pod, the single ones and the runtimes' block, so that its
    // stopper can release them in one loop.
    std::vector<int> ports;
    // Both children are empty until spawned. A launch that fails halfway can leave the manager
    // without a worker, so code using them tests each one.
    std::optional<cp::Child> rm;
    std::optional<cp::Child> worker;
    std::unique_ptr<LoadFront> front;
    Clock::time_point started;
    // Must stay the last member: members are destroyed in reverse order, so this thread is joined
    // before the children and the front that Halt works on go away.
    std::jthread stopper;
  };

  mutable std::mutex mu;
  std::condition_variable_any wake;
  std::deque<std::pair<std::string, k8s::informer::ObjectPtr>> events;  // key, object (null: gone)
  std::map<std::string, std::unique_ptr<Pod>> pods;                     // by "namespace/name"
  // A port stays here from the moment it is picked until its pod is halted. CanBind alone would
  // offer it again as long as the pod's process has not bound it.
  std::set<int> takenPorts;
  std::mt19937 rng{std::random_device{}()};
  std::jthread loop;

  // Draws at random until a port is neither taken nor in use. Its range, 28000 to 30999, lies
  // above that of PickBlock, so single ports do not break up the blocks.
  int PickPort() {  // under mu
    std::uniform_int_distribution<int> d(28000, 30999);
    for (;;) {
      const int p = d(rng);
      if (takenPorts.count(p) == 0 && CanBind(p)) {
        takenPorts.insert(p);
        return p;
      }
    }
  }
  // Reserves n ports in a row and returns the first. With n = 100 the first is at most 27899 and
  // the last 27998, still below PickPort's range. n may be at most 4999, or the distribution's
  // bounds would cross. One busy port discards the whole block, and nothing is reserved until all
  // are found free.
  int PickBlock(int n) {  // under mu
    std::uniform_int_distribution<int> d(23000, 27999 - n);
    for (;;) {
      const int p = d(rng);
      bool ok = true;
      for (int i = 0; i < n && ok; ++i) ok = takenPorts.count(p + i) == 0 && CanBind(p + i);
      if (!ok) continue;
      for (int i = 0; i < n; ++i) takenPorts.insert(p + i);
      return p;
    }
  }

  // Called from the informer's handlers. It only queues, so the handlers return quickly and
  // starting or removing a pod stays with the loop thread.
  void Post(const std::string& key, k8s::informer::ObjectPtr obj) {
    std::lock_guard lock(mu);
    events.emplace_back(key, std::move(obj));
    wake.notify_all();
  }

  // A merge patch changes just the members it names and leaves the rest of the pod as it is.
  Result<json> PatchPod(const Pod& p, const json& patch) {
    auto r = client->Patch(k8s::kPods, p.ns, p.name, k8s::PatchType::kMerge, patch.dump());
    if (!r) return Fail(r.error());
    return *r;
  }

  // Reads the pod, rewrites its status and sends the result back through the status call.
  // Conditions are replaced as a whole, while an empty message leaves an earlier one in place.
  Status SetStatus(const Pod& p, const std::string& phase, bool ready, const std::string& message) {
    auto cur = client->Get(k8s::kPods, p.ns, p.name);
    if (!cur) return Fail(cur.error());
    json pod = *cur;
    // Without a resourceVersion the write is unconditional. With it, the API would refuse the
    // update if the pod had changed since the read.
    pod["metadata"].erase("resourceVersion");
    json& st = pod["status"];
    if (!st.is_object()) st = json::object();
    st["phase"] = phase;
    st["hostIP"] = options.hostIP;
    st["podIP"] = "127.0.0.1";
    st["podIPs"] = json::array({{{"ip", "127.0.0.1"}}});
    const char* r = ready ? "True" : "False";
    st["conditions"] = json::array({{{"type", "PodScheduled"}, {"status", "True"}},
                                    {{"type", "Initialized"}, {"status", "True"}},
                                    {{"type", "ContainersReady"}, {"status", r}},
                                    {{"type", "Ready"}, {"status", r}}});
    if (!message.empty()) st["message"] = message;
    auto done = client->UpdateStatus(k8s::kPods, p.ns, pod);
    if (!done) return Fail(done.error());
    return Ok();
  }

  Result<cp::Child> SpawnModule(const Pod& p, const std::string& module,
                                const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& podEnv,
                                const std::vector<std::string>& extra) {
    const fs::path dir = p.dir / module;
    // The shell only redirects the output and then execs, so the child's pid is the module itself
    // and signals reach it. The binary and its arguments come in as $0 and $@ and need no quoting;
    // the output path is part of the script text and does.
    std::string script = "exec \"$0\" \"$@\" >>" + Quote((dir / "output").string()) + " 2>&1";
    cp::SpawnOptions so;
    so.path = "/bin/sh";
    so.argv = {"sh", "-c", script, options.binary, "--module", module};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    // The pod's own environment first; this machine's settings (key and resource paths that
    // exist here, not the cluster's) override it; what the runner owns wins over both.
    std::map<std::string, std::string> env(podEnv.begin(), podEnv.end());
    for (const auto& e : options.env) {
      // Split at the first '=', so values may contain more of them. An entry without one is
      // skipped.
      const auto eq = e.find('=');
      if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    for (const auto& e : extra) {
      // Not tested for a missing '=': each entry passed here must have the form NAME=VALUE.
      const auto eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    env["POD_IP"] = "127.0.0.1";
    env["HOST_IP"] = options.hostIP;
    env["NODE_ID"] = options.nodeName;
    env["POD_NAME"] = p.name;
    env["POD_NAMESPACE"] = p.ns;
    env["HOSTNAME"] = p.name;
    for (const auto& [k, v] : env) so.env.push_back(k + "=" + v);
    so.dir = dir.string();
    // In a group of its own a child does not get a Ctrl-C typed at the runner's terminal, so Halt
    // decides the order in which things stop.
    so.newProcessGroup = true;
    so.blockStopSignals = true;  // a pod stopped while its processes still load ends cleanly
    return cp::Spawn(so);
  }

  // Makes the directories and config files, then starts the runtime manager, the worker and the
  // load front. The pod's ports must be picked before. After a failure the children already
  // started stay in p, where Halt finds them later.
  Status Launch(Pod& p, const json& obj) {
    std::error_code ec;
    fs::create_directories(p.dir / "runtime-manager" / "runtime", ec);
    fs::create_directories(p.dir / "runtime-manager" / "rtlogs", ec);
    fs::create_directories(p.dir / "runtime-manager" / "logs", ec);
    // dep/dcache: where the worker puts code fetched from the object store.
    for (const char* d : {"config", "resource", "dep/dcache", "logs"}) {
      fs::create_directories(p.dir / "worker" / d, ec);
    }
    if (ec) return Fail("cannot make the pod's directory " + p.dir.string() + ": " + ec.message());
    if (!options.workerResourceDir.empty()) {
      for (const auto& e : fs::directory_iterator(options.workerResourceDir, ec)) {
        // Only plain files at the top level are copied; subdirectories are left out.
        if (!e.is_regular_file()) continue;
        fs::copy_file(e.path(), p.dir / "worker" / "resource" / e.path().filename(),
                      fs::copy_options::overwrite_existing, ec);
        if (ec) break;
      }
      if (ec) return Fail("cannot copy the worker's keys: " + ec.message());
    }
    ::chmod(p.dir.c_str(), 0755);
    ::chmod((p.dir / "runtime-manager").c_str(), 0755);
    ::chmod((p.dir / "runtime-manager" / "runtime").c_str(), 0755);
    ::chmod((p.dir / "runtime-manager" / "rtlogs").c_str(), 0777);
    const fs::path rm = p.dir / "runtime-manager";
    const fs::path wk = p.dir / "worker";
    if (auto st = WriteFile(rm / "log.json", LogJSON(rm / "logs", options.logLevel)); !st)
      return st;
    // The runtimes' ports are given as a first port and a count, and must match the block
    // PickBlock reserved in Add.
    if (auto st = WriteFile(rm / "rm-config.json",
                            json{{"serverPort", p.rmPort},
                                 {"portNum", options.runtimePorts},
                                 {"retryTimes", 0},
                                 {"recycleLog", 1},
                                 {"runtimeConfigs", {{"initial", {{"port", p.rtFirst}}}}}}
                                    .dump() +
                                "\n");
        !st) {
      return st;
    }
    if (auto st = WriteFile(wk / "config" / "log.json", LogJSON(wk / "logs", options.logLevel));
        !st) {
      return st;
    }
    // The indentation carries the structure: the s3Config part has two spaces because it belongs
    // to "deployment", so it must stay right after that section's other members. It is left out
    // when no object store is set.
    const std::string yaml =
        "commandLine:\n  logDir: " + (wk / "logs").string() +
        "\nruntime:\n  type: cpp\n  rpcPort: " + std::to_string(p.rpc) +
        "\n  runtimeLogDir: " + (rm / "rtlogs").string() +
        "\ndeployment:\n  depDir: " + (wk / "dep").string() +
        "\n  storageType: local\n  codePackage:\n    fileCountsMax: 1000\n"
        "    zipFileSizeMaxMB: 100\n    unzipFileSizeMaxMB: 500\n"
        "    dirDepthMax: 10\n" +
        (options.objectStore.empty() ? std::string()
                                     : "  s3Config:\n    endpoint: " + options.objectStore + "\n") +
        "server:\n  readTimeout: 30\n"
        "  writeTimeout: 30\n  port: " +
        std::to_string(p.health) +
        "\n  maxHeaderBytes: 65536\n  ioReadTimeout: 30\netcd:\n"
        "  servers: [\"" +
        options.etcd + "\"]\ninvokeServer:\n  port: " + std::to_string(p.invoke) +
        "\nbackgroundProcessLimit:\n  enable: false\n";
    if (auto st = WriteFile(wk / "config" / "config.yaml", yaml); !st) return st;

    const std::string text = obj.dump();
    // The pod's spec names the manager's container "runtime" and the other one "worker". Each
    // process gets the environment of its own container.
    auto rmEnv = PodEnv(text, "runtime", options.nodeName, options.hostIP, "127.0.0.1");
    auto wkEnv = PodEnv(text, "worker", options.nodeName, options.hostIP, "127.0.0.1");
    auto rmChild = SpawnModule(
        p, "runtime-manager",
        {"--config_path", (rm / "rm-config.json").string(), "--log_config_path",
         (rm / "log.json").string(), "--runtime_dir", (rm / "runtime").string(),
         "--runtime_logs_dir", (rm / "rtlogs").string(),
         std::string("--setCmdCred=") + (options.setCmdCred ? "true" : "false"),
         "--proc_metrics_cpu=" + options.nodeCPU, "--proc_metrics_memory=" + options.nodeMemory},
        rmEnv, {});
    if (!rmChild) return Fail(rmChild.error().Wrap("start the runtime manager"));
    // Stored before the worker is spawned, so that the manager is still found and stopped if the
    // worker cannot start.
    p.rm.emplace(std::move(*rmChild));
    // Started without waiting for the manager to listen; Check later makes sure the two are
    // connected. The scheduler port is the registrar's, so the worker registers with this runner.
    auto wkChild =
        SpawnModule(p, "worker",
                    {"--config", (wk / "config" / "config.yaml").string(), "--log_config_path",
                     (wk / "config" / "log.json").string(), "--local_scheduler_port",
                     std::to_string(registrar->Port()), "--rm_port", std::to_string(p.rmPort),
                     "--worker_agent_port", std::to_string(p.agent), "--tcp_port",
                     std::to_string(p.tcp), "--ds_port", std::to_string(p.ds)},
                    wkEnv, {"MULTI_RUNTIME_MODE=1", "RUNTIME_TYPE=posix-custom-runtime"});
    if (!wkChild) return Fail(wkChild.error().Wrap("start the worker"));
    p.worker.emplace(std::move(*wkChild));
    LoadFrontOptions lo;
    lo.agentAddress = "127.0.0.1:" + std::to_string(p.agent);
    lo.etcdEndpoint = options.etcd;
    lo.nodeID = options.nodeName;
    lo.hostIP = options.hostIP;
    lo.busGrpcPort = options.busGrpcPort;
    // The same directory as depDir in the worker's config, so the front's deploy requests name a
    // place the worker uses.
    lo.deployDir = (wk / "dep").string();
    lo.loadBudget = options.loadBudget;
    auto front = LoadFront::Start(lo);
    if (!front) return Fail(front.error().Wrap("start the load front"));
    p.front = std::move(*front);
    return Ok();
  }

  // Runs on the loop thread. The pod enters the map only at the end, so until then no other thread
  // can see it and its fields need no lock. A pod that is already being deleted is not started.
  void Add(const std::string& key, const json& obj) {
    auto& log = common::logger::GetLogger();
    const json meta = obj.value("metadata", json::object());
    if (meta.contains("deletionTimestamp") && !meta["deletionTimestamp"].is_null()) return;
    auto p = std::make_unique<Pod>();
    p->ns = meta.value("namespace", "");
    p->name = meta.value("name", "");
    p->uid = meta.value("uid", "");
    p->dir = fs::path(options.rootDir) / p->name;
    {
      // Picking ports uses takenPorts and rng, which mu guards. The lock is dropped before the
      // slow launch.
      std::lock_guard lock(mu);
      for (int* port : {&p->rmPort, &p->health, &p->agent, &p->invoke, &p->tcp, &p->ds, &p->rpc}) {
        *port = PickPort();
        p->ports.push_back(*port);
      }
      p->rtFirst = PickBlock(options.runtimePorts);
      for (int i = 0; i < options.runtimePorts; ++i) p->ports.push_back(p->rtFirst + i);
    }
    p->started = Clock::now();
    Status st = Launch(*p, obj);
    if (st && p->front) {
      // Written before the pod can be reported Running, so that whoever sees it Running also finds
      // the load port and the node.
      auto patched = PatchPod(
          *p, {{"metadata",
                {{"annotations", {{kLoadPortAnnotation, std::to_string(p->front->Port())}}}}},
               {"spec", {{"nodeName", options.nodeName}}}});
      if (!patched) st = Fail(patched.error());
    }
    if (st) st = SetStatus(*p, "Pending", false, "");
    if (!st) {
      log.Errorf("pod %s cannot start: %s", key, st.error().Text());
      p->phase = "Failed";
      (void)SetStatus(*p, "Failed", false, st.error().Text());
    } else {
      log.Infof("pod %s started: worker pid %d, runtime manager pid %d, load port %d", key,
                p->worker->Pid(), p->rm->Pid(), p->front->Port());
    }
    std::lock_guard lock(mu);
    // A failed pod is kept too: its key stays known, so later updates do not start it again, and
    // its deletion stops whatever processes did start.
    pods[key] = std::move(p);
  }

  // Stops the pod's processes; the entry goes once they are down.
  void Remove(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = pods.find(key);
    // One deletion can arrive twice, as an update with a deletion timestamp and then as the delete
    // event. The second finds stopping set, or the entry gone.
    if (it == pods.end() || it->second->stopping) return;
    Pod* p = it->second.get();
    p->stopping = true;
    p->phase = "Stopping";
    std::weak_ptr<Impl> weak = weak_from_this();
    // Halt may wait through several grace periods, which would hold up the other pods on the loop
    // thread. The pointer p stays valid because the entry is freed only after this thread is
    // joined.
    p->stopper = std::jthread([weak, key, p] {
      auto self = weak.lock();
      if (self) self->Halt(*p);
      if (!self) return;
      std::lock_guard again(self->mu);
      // Released only after Halt, so a new pod cannot be given a port that an ending process still
      // uses.
      for (int port : p->ports) self->takenPorts.erase(port);
      // The thread ends itself: the entry is released on the loop thread.
      self->finished.push_back(key);
      self->wake.notify_all();
    });
  }
  // Keys of halted pods, added by the stoppers and taken out by Loop, both under mu.
  std::vector<std::string> finished;

  // Stops the front, then the two modules, then the runtimes they left behind, and prints how each
  // module ended. It blocks until that is done, so it must run without mu.
  void Halt(Pod& p) {
    auto& log = common::logger::GetLogger();
    // First, so that no load can start another runtime while the processes are being listed and
    // stopped.
    if (p.front) p.front->Stop();
    std::vector<pid_t> roots;
    for (auto* c : {&p.rm, &p.worker}) {
      // A child that has ended is left out, since its pid may belong to another process by now.
      if (*c && !(*c)->Exit()->Done()) roots.push_back((*c)->Pid());
    }
    // The runtimes outlive the runtime manager: note them while their parent is there.
    std::vector<pid_t> runtimes = Descendants(roots);
    // Both get the signal before either is waited for, so the manager can shut down during the
    // worker's grace period.
    for (auto* c : {&p.worker, &p.rm}) {
      if (*c) (void)(*c)->Signal(SIGTERM);
    }
    for (auto* c : {&p.worker, &p.rm}) {
      if (!*c) continue;
      if (!(*c)->Exit()->WaitFor(options.killGrace)) {
        log.Warnf("pod %s: process %d killed after the grace period", p.name, (*c)->Pid());
        (void)(*c)->Signal(SIGKILL);
        (void)(*c)->Exit()->Wait();
      }
    }
    for (pid_t r : Descendants(roots)) {
      if (std::find(runtimes.begin(), runtimes.end(), r) == runtimes.end()) runtimes.push_back(r);
    }
    for (pid_t r : runtimes) ::kill(r, SIGTERM);
    // One deadline for all runtimes: ten slow ones still take one grace period, not ten. They are
    // not the runner's own children and cannot be waited for, so Alive is polled.
    const auto end = Clock::now() + options.runtimeGrace;
    for (pid_t r : runtimes) {
      while (Alive(r) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (Alive(r)) ::kill(r, SIGKILL);
    }
    for (auto* c : {&p.rm, &p.worker}) {
      if (!*c) continue;
      const auto status = (*c)->Exit()->Wait();
      // The shell's convention for a process ended by a signal: SIGKILL, number 9, gives 137.
      const int code = status.signaled ? 128 + status.signal : status.code;
      std::printf("pod %s %s: exit status %d\n", p.name.c_str(),
                  c == &p.rm ? "runtime-manager" : "worker", code);
    }
    std::fflush(stdout);
    log.Infof("pod %s stopped", p.name);
  }

  // Moves a starting pod to Running or Failed. Both are final here, so a pod in either state is
  // not probed again. The fields are read without mu because, while the loop runs, only its own
  // thread changes them.
  void Check(const std::string& key, Pod& p) {
    if (p.stopping || p.phase == "Failed" || p.ready) return;
    std::string ended;
    if (p.rm && p.rm->Exit()->Done()) ended = "runtime-manager " + p.rm->Exit()->Wait().String();
    if (p.worker && p.worker->Exit()->Done()) ended = "worker " + p.worker->Exit()->Wait().String();
    // The time counts from before the launch, so writing files and spawning use up part of
    // readyTimeout. A process that has ended fails the pod at once.
    if (!ended.empty() || Clock::now() - p.started > options.readyTimeout) {
      const std::string why = ended.empty() ? "not ready in time" : ended + " before ready";
      common::logger::GetLogger().Errorf("pod %s failed: %s", key, why);
      {
        std::lock_guard lock(mu);
        p.phase = "Failed";
      }
      (void)SetStatus(p, "Failed", false, why);
      return;
    }
    // Ready once a load can be served: the worker's agent, the load front and the health route
    // answer, and the worker holds its connection to the runtime manager (started together, the
    // worker may find the manager not yet listening and try again only a second later; a deploy
    // meanwhile would wait for that).
    if (Accepts(p.agent) && Accepts(p.front->Port()) && Healthy(p.health, "/healthz") &&
        ConnectionsTo(p.rmPort) > 0) {
      // The pod counts as ready only after the API has taken the status. If the call fails, the
      // next round probes and tries again until readyTimeout has passed.
      if (SetStatus(p, "Running", true, "")) {
        std::lock_guard lock(mu);
        p.phase = "Running";
        p.ready = true;
      }
    }
  }

  // Each round frees the pods whose stoppers are done, handles the queued events and then checks
  // the pods for readiness. New events or a finished stopper end the wait early; otherwise a round
  // comes every options.check.
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      wake.wait_for(lock, stop, options.check,
                    [&] { return !events.empty() || !finished.empty(); });
      if (stop.stop_requested()) break;
      while (!finished.empty()) {
        const std::string key = finished.back();
        finished.pop_back();
        auto it = pods.find(key);
        if (it == pods.end()) continue;
        // Taken out of the map and destroyed with mu free, so that joining the stopper and tearing
        // down the front do not hold up Post and Pods().
        auto gone = std::move(it->second);
        pods.erase(it);
        lock.unlock();
        gone.reset();  // joins its stopper, which has ended
        lock.lock();
      }
      // The whole queue is taken at once, so handlers can post more during the round. The clear is
      // needed because a moved-from deque has no guaranteed content.
      auto batch = std::move(events);
      events.clear();
      std::vector<std::pair<std::string, Pod*>> pending;
      // The raw pointers stay valid for the round because only this thread erases entries. Pods
      // added below are first checked in the next round, and pods removed below are skipped by
      // Check since stopping is set.
      for (auto& [key, p] : pods) pending.emplace_back(key, p.get());
      lock.unlock();
      for (auto& [key, obj] : batch) {
        bool known;
        {
          std::lock_guard again(mu);
          known = pods.count(key) != 0;
        }
        // A null object is the delete event; an object with a deletion timestamp is a pod asked to
        // go. Other updates of a known pod change nothing here.
        const bool deleting =
            obj == nullptr ||
            (obj->contains("metadata") && (*obj)["metadata"].contains("deletionTimestamp") &&
             !(*obj)["metadata"]["deletionTimestamp"].is_null());
        if (deleting) {
          Remove(key);
        } else if (!known) {
          Add(key, *obj);
        }
      }
      for (auto& [key, p] : pending) Check(key, *p);
      lock.lock();
    }
  }

  void StopAll() {
    // The loop is joined first, so that from here on no other thread adds or frees pods.
    loop.request_stop();
    if (loop.joinable()) loop.join();
    if (informer) informer->Stop();
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu);
      for (const auto& [k, p] : pods) keys.push_back(k);
    }
    // Starts all the stoppers before any is joined, so the pods go down side by side.
    for (const auto& k : keys) Remove(k);
    std::map<std::string, std::unique_ptr<Pod>> all;
    {
      std::lock_guard lock(mu);
      // The pods are moved out so that they can be destroyed with mu free: each stopper needs mu
      // to release its ports, and joining it under mu would deadlock.
      all.swap(pods);
    }
    all.clear();  // joins every stopper
    // After the pods, so that a worker shutting down can still reach the registrar.
    if (registrar) registrar->Stop();
  }
};

Runner::Runner(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runner::~Runner() { Stop(); }

// The registrar comes before the loop because Launch hands its port to the workers. The handler is
// added and the loop is running before the informer starts to deliver pods.
Result<std::unique_ptr<Runner>> Runner::Start(RunnerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  auto client = k8s::Client::New(impl->options.kube);
  if (!client) return Fail(client.error().Wrap("the cluster's API"));
  impl->client = *client;
  RegistrarOptions ro;
  ro.poll = impl->options.registrarPoll;
  auto registrar = Registrar::Start(ro);
  if (!registrar) return Fail(registrar.error());
  impl->registrar = std::move(*registrar);
  std::error_code ec;
  fs::create_directories(impl->options.rootDir, ec);
  if (ec) return Fail("cannot make " + impl->options.rootDir + ": " + ec.message());
  k8s::informer::InformerOptions io;
  // A selector of a bare key matches pods that have this label, whatever its value.
  io.labelSelector = "isPoolPod";
  impl->informer = std::make_unique<k8s::informer::SharedInformer>(impl->client, k8s::kPods, io);
  // The Impl owns the informer and the informer owns the handlers, so a shared_ptr in them would
  // form a cycle and the Impl would not be freed.
  std::weak_ptr<Impl> weak = impl;
  k8s::informer::ResourceEventHandler h;
  h.OnAdd = [weak](const k8s::informer::ObjectPtr& o) {
    if (auto s = weak.lock()) s->Post(k8s::informer::SharedInformer::KeyOf(*o), o);
  };
  h.OnUpdate = [weak](const k8s::informer::ObjectPtr&, const k8s::informer::ObjectPtr& o) {
    if (auto s = weak.lock()) s->Post(k8s::informer::SharedInformer::KeyOf(*o), o);
  };
  h.OnDelete = [weak](const k8s::informer::ObjectPtr& o, bool) {
    // The null object tells the loop that the pod is gone; the key is all that Remove needs.
    if (auto s = weak.lock()) s->Post(k8s::informer::SharedInformer::KeyOf(*o), nullptr);
  };
  impl->informer->AddEventHandler(std::move(h));
  // A raw pointer is enough, because StopAll joins the loop thread before the Impl is destroyed.
  Impl* p = impl.get();
  impl->loop = std::jthread([p](std::stop_token stop) { p->Loop(stop); });
  impl->informer->Run();
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

void Runner::Stop() {
  if (impl_) impl_->StopAll();
}

int Runner::RegistrarPort() const { return impl_->registrar ? impl_->registrar->Port() : 0; }

// Keyed by the agent's address instead of its id, so that a caller can match a worker to a pod
// through PodView's agentPort.
std::map<std::string, int> Runner::RegisteredWorkers() const {
  std::map<std::string, int> out;
  if (!impl_->registrar) return out;
  for (const auto& [id, w] : impl_->registrar->Workers()) out[w.address] = w.polls;
  return out;
}

// Returns a copy made under mu, so the caller can use it while pods come and go. A pod appears
// once Add has finished with it.
std::map<std::string, PodView> Runner::Pods() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, PodView> out;
  for (const auto& [key, p] : impl_->pods) {
    PodView v;
    v.phase = p->phase;
    v.ready = p->ready;
    // 0 when the launch failed before the front was started.
    v.loadPort = p->front ? p->front->Port() : 0;
    v.agentPort = p->agent;
    v.healthPort = p->health;
    v.runtimeManagerPort = p->rmPort;
    for (auto* c : {&p->rm, &p->worker}) {
      // The runtime manager's pid comes first, then the worker's. A process that was not spawned
      // is left out, so the list may be shorter than two.
      if (*c) v.pids.push_back((*c)->Pid());
    }
    v.dir = p->dir.string();
    out[p->name] = v;
  }
  return out;
}

}  // namespace taskweave::tools::podrunner
