/*
 * A background thread repeats Step, which compares the fake server's Deployments with the table of
 * started processes: it spawns what is missing, probes what is not yet ready and terminates what
 * has lost its Deployment. The table pods_ is shared with Kill, Running and the destructor and is
 * touched only under mu_.
 */
#include "test/support/kube/pod_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test/support/process/process.h"

namespace taskweave::test::support::kube {

namespace {

using json = nlohmann::json;

// Probes by making a TCP connection and closing it at once. An address that is not dotted IPv4
// counts as not accepting.
bool Accepts(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Modify's result is dropped on purpose of no harm: if the Deployment has been deleted meanwhile,
// nothing is changed.
void SetReady(FakeApiServer& fake, const std::string& ns, const std::string& name, int ready) {
  fake.Modify("deployments", ns, name, [ready](json& d) {
    d["status"]["replicas"] = 1;
    d["status"]["readyReplicas"] = ready;
  });
}

}  // namespace

PodRunner::PodRunner(FakeApiServer& fake, PodRunnerOptions options)
    : fake_(fake), options_(std::move(options)) {
  // Started in the body, when the members that Loop uses are all constructed.
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

PodRunner::~PodRunner() {
  // The thread must be finished before the pods are terminated, or a running Step could spawn a
  // process that nobody stops.
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(mu_);
  for (auto& [_, p] : pods_) process::Terminate(p.pid);
}

void PodRunner::Kill(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = pods_.find(name); it != pods_.end()) {
    process::Kill(it->second.pid);
    // The entry stays in the table. Erasing it would make the next Step find no pod for the
    // Deployment and start a new one.
    it->second.dead = true;
  }
}

// A pod is listed from the moment it is spawned, before its port accepts.
std::vector<std::string> PodRunner::Running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, p] : pods_) {
    if (!p.dead) out.push_back(name);
  }
  return out;
}

void PodRunner::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Step();
    // A stop request is seen only after this sleep, so destruction can take one poll interval
    // longer than the current Step.
    std::this_thread::sleep_for(options_.poll);
  }
}

void PodRunner::Step() {
  std::map<std::string, std::string> live;  // name -> namespace
  for (const auto& d : fake_.List("deployments")) {
    const auto& meta = d["metadata"];
    if (meta.value("labels", json::object()).value("app", "") != "domain-scheduler") continue;
    const std::string name = meta.value("name", "");
    const std::string ns = meta.value("namespace", "");
    // Recorded before the Service is looked up, since the cleanup at the end terminates every pod
    // whose name is not in live.
    live[name] = ns;
    std::unique_lock lock(mu_);
    auto it = pods_.find(name);
    if (it == pods_.end()) {
      auto svc = fake_.Get("services", ns, name);
      // Without a Service or a cluster IP nothing is recorded in pods_, so the next Step tries
      // again.
      if (!svc) continue;
      const std::string ip = (*svc)["spec"].value("clusterIP", "");
      if (ip.empty()) continue;
      const auto& box = d["spec"]["template"]["spec"]["containers"][0];
      Pod p;
      p.ip = ip;
      p.port = box["ports"][0].value("containerPort", 22771);
      std::vector<std::string> argv = {options_.binary, "--module", "domain-scheduler"};
      for (std::string a : box.value("args", json::array())) {
        if (auto at = a.find("$(POD_IP)"); at != std::string::npos) a.replace(at, 9, ip);
        argv.push_back(a);
      }
      argv.insert(argv.end(), {"--global-scheduler-address", options_.globalSchedulerAddress,
                               "--log_config_path", options_.logConfigPath});
      process::SpawnOptions so;
      so.logPath = options_.logDir + "/" + name + ".out";
      so.env = options_.env;
      so.env.emplace_back("POD_IP", ip);
      p.pid = process::Spawn(argv, so);
      pods_[name] = p;
      continue;
    }
    Pod& p = it->second;
    if (p.dead || p.ready) continue;
    // Copied so that the lock can be released: connect may block, and Kill and Running should not
    // wait for it.
    const std::string ip = p.ip;
    const int port = p.port;
    lock.unlock();
    if (Accepts(ip, port)) {
      SetReady(fake_, ns, name, 1);
      std::lock_guard again(mu_);
      // The entry still exists after relocking, because only Step erases entries and it runs on
      // this one thread.
      pods_[name].ready = true;
    }
  }
  std::lock_guard lock(mu_);
  for (auto it = pods_.begin(); it != pods_.end();) {
    if (live.count(it->first) == 0) {
      process::Terminate(it->second.pid);
      it = pods_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace taskweave::test::support::kube
