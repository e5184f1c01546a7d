/*
 * Runs domain schedulers as servers inside the calling process, each on a port from a pool laid
 * out at construction. A creation reserves a port, starts a server on it and files the server
 * under its name; a removal takes it out, stops it, waits for its end and only then frees the
 * port. portMutex_ guards the port table and runningMu_ the map of servers, and neither is held
 * while a server starts or stops. The destructor ends whatever still runs through Stop().
 */
#include "pkg/scheduler/globalscheduler/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/domainscheduler/server.h"

namespace taskweave::scheduler::globalscheduler {

namespace ds = taskweave::scheduler::domainscheduler;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

namespace {

constexpr int kDefaultPoolSize = 200;
constexpr int kDefaultFirstPort = 22771;
constexpr int kDefaultServerPort = 22770;

// True when something can listen on host:port now.
bool CheckPort(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Accepts numeric IPv4 only; a host name or an IPv6 address counts as a port that cannot be
  // used.
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The trial socket is closed again before returning, so the answer holds only for this moment
  // and reserves nothing with the system.
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct ProcessResourceProvider::Running {
  std::unique_ptr<ds::Server> server;
  int port = 0;
};

ProcessResourceProvider::ProcessResourceProvider(std::string ip, const config::Config& config,
                                                 ProcessProviderOptions options)
    : ip_(std::move(ip)), config_(config), options_(std::move(options)) {
  // A check passed in the options takes the place of the real bind.
  if (!options_.checkport) options_.checkport = CheckPort;
  const int size =
      config.DomainSchedulerPoolSize > 0 ? config.DomainSchedulerPoolSize : kDefaultPoolSize;
  const int first = config.DomainSchedulerPort > 0 ? config.DomainSchedulerPort : kDefaultFirstPort;
  for (int i = 0; i < size; ++i) {
    const int port = first + i;
    // The pool is cut at the highest TCP port: starting at 65500 with size 200 it holds 65500 to
    // 65535, 36 ports.
    if (port > 65535) {
      logger::GetLogger().Warnf("exceeded port number limit. num is %d", port - kDefaultFirstPort);
      break;
    }
    ports_[port] = false;
  }
  serverPort_ = config.GlobalSchedulerPort > 0 ? config.GlobalSchedulerPort : kDefaultServerPort;
}

ProcessResourceProvider::~ProcessResourceProvider() { Stop(); }

std::map<int, bool> ProcessResourceProvider::Ports() const {
  std::lock_guard lock(portMutex_);
  return ports_;
}

// Hands out the lowest usable port, as the map is sorted, or -1 when there is none. The lock is
// held from the check to the mark, so two creations cannot get the same port. A port busy
// elsewhere is skipped without being marked and is tried again next time.
int ProcessResourceProvider::getPort() {
  std::lock_guard lock(portMutex_);
  for (auto& [port, taken] : ports_) {
    if (taken) continue;
    if (!options_.checkport(ip_ + ":" + std::to_string(port))) continue;
    taken = true;
    return port;
  }
  return -1;
}

void ProcessResourceProvider::putPort(int port) {
  std::lock_guard lock(portMutex_);
  if (auto it = ports_.find(port); it != ports_.end()) it->second = false;
}

Result<std::string> ProcessResourceProvider::CreateDomainScheduler(const std::string& name,
                                                                   int level) {
  // From here on the port is reserved, so each failing path below has to give it back.
  const int port = getPort();
  if (port == -1) return Fail("no port available");
  const std::string address = gofmt::Sprintf("%s:%d", ip_, port);
  const std::string global = ip_ + ":" + std::to_string(serverPort_);
  logger::GetLogger().Infof("create domain scheduler address %s, level %d with global sch addr: %s",
                            address, level, global);
  // The in-process domain schedulers use the global scheduler's own TLS settings.
  auto conf = std::make_shared<ds::config::DomainSchedulerConfig>();
  conf->MutualTLSConfig = config_.MutualTLSConfig;
  ds::ServerOptions o;
  o.config = conf;
  // The creation runs under the tree's lock: the listen tries end within listenWait.
  o.listenAttempts = 1 + static_cast<int>(options_.listenWait / o.listenPause);
  auto server = ds::NewServer(name, address, level, global, "", {}, o);
  if (!server) {
    putPort(port);
    return Fail(std::move(server).error());
  }
  auto r = std::make_unique<Running>();
  r->server = std::move(*server);
  r->port = port;
  // The lineage calls that follow do not wait for a connection: answer once it listens.
  if (auto st = r->server->Start(); !st) {
    logger::GetLogger().Errorf("domain scheduler %s ended, error: %s", address, st.error());
    r->server->Stop();
    putPort(port);
    return Fail(std::move(st).error());
  }
  std::lock_guard lock(runningMu_);
  running_[name] = std::move(r);
  return address;
}

// An unknown name is ignored. The entry leaves the map under the lock, so of two removals of one
// name just one stops the server.
void ProcessResourceProvider::RemoveDomainScheduler(const std::string& name, int) {
  std::unique_ptr<Running> r;
  {
    std::lock_guard lock(runningMu_);
    auto it = running_.find(name);
    if (it == running_.end()) return;
    r = std::move(it->second);
    running_.erase(it);
  }
  r->server->Stop();
  r->server->Wait();
  // Comes after Wait(), so that the port is not offered again while the old server may still hold
  // it.
  putPort(r->port);
}

// Swapping the map out lets the slow part run without the lock and makes a second call, such as
// the destructor's, find nothing to do.
void ProcessResourceProvider::Stop() {
  std::map<std::string, std::unique_ptr<Running>> all;
  {
    std::lock_guard lock(runningMu_);
    all.swap(running_);
  }
  // All servers are told to stop before the first wait, so they can wind down side by side.
  for (auto& [_, r] : all) r->server->Stop();
  for (auto& [_, r] : all) r->server->Wait();
}

}  // namespace taskweave::scheduler::globalscheduler
