/*
 * Builds a replica that takes part in a leader election and answers for its outcome. The factory
 * gathers settings, API client, namespace and identity, and fails before any object exists if one
 * is absent. Discovery then starts the election thread, whose callbacks write role_ and
 * leaderProxy_ while request threads read them in Role, Leader and ForwardRequest; mu_ guards that
 * shared state. Code that may block or call back, such as the exit hook, proxying and joining,
 * runs after mu_ is released. Close sets closing_ first, which turns the exit paths into no-ops.
 */
#include "pkg/common/cluster/resource_lock_cluster.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "pkg/common/httpserver/proxy.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/k8sclient/leaderelection/leaderelection.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::common::cluster {
namespace {

namespace le = k8sclient::leaderelection;

// Travels in the JSON body of ForwardRequest's reply, beside the HTTP status 500, not in place of
// it.
constexpr int kActiveNodeNotSelected = 230001;

// "IP:port" (an IPv6 address in brackets) with a port from 1 to 65535.
bool IsIPAndPort(const std::string& identity) {
  // The last colon is the separator, so "[::1]:8443" splits into "[::1]" and "8443" although the
  // address has colons itself.
  auto colon = identity.rfind(':');
  if (colon == std::string::npos || colon + 1 >= identity.size()) return false;
  std::string host = identity.substr(0, colon), port = identity.substr(colon + 1);
  // At most five digits reach atoi, so the largest value is 99999 and cannot overflow; the range
  // check below then refuses 0 and 70000.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::atoi(port.c_str());
  if (p < 1 || p > 65535) return false;
  // Scratch space for inet_pton, sized for the larger IPv6 form; only the return value matters.
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

ExitHook DefaultExitHook() {
  // _Exit skips destructors and atexit handlers, so log lines still queued in the async sinks
  // would be lost without the flush.
  return [](int status) {
    logger::FlushAsyncSinks();
    std::_Exit(status);
  };
}

// Reads everything from options before moving it into the object at the end; a new step that needs
// options.sources or options.unit belongs above that move.
Result<std::shared_ptr<ResourceLockCluster>> NewResourceLockCluster(
    const std::string& listenAddress, concurrency::StopSignal stopCh, const std::string& lockName,
    std::optional<tls::TLSConfig> tlsConfig, ClusterOptions options) {
  auto& log = logger::GetLogger();
  auto kubeConfig = k8sclient::GetKubeConfig(options.sources);
  if (!kubeConfig) {
    log.Errorf("get k8s config error: %s when new resource lock cluster",
               kubeConfig.error().Text());
    return Fail(kubeConfig.error());
  }
  auto leaseConfig = GetResourceLockConfig(options.sources);
  if (!leaseConfig) {
    log.Errorf("failed to get the leader election config :%s", leaseConfig.error().Text());
    return Fail(leaseConfig.error());
  }
  // A request may last one unit longer than the renew deadline: with the defaults (4 + 1) * 1000
  // ms = 5 s.
  kubeConfig->Timeout = (leaseConfig->RenewDeadline + 1) * options.unit;
  auto client = k8sclient::Client::New(*kubeConfig);
  if (!client) {
    log.Errorf("new k8s client set error : %s", client.error().Text());
    return Fail(client.error());
  }
  std::string ns = options.sources.Env("POD_NAMESPACE");
  if (ns.empty()) {
    log.Errorf("failed to get leader election namespace");
    return Fail("no environment 'POD_NAMESPACE'");
  }
  // Replicas sharing one identity would both act as the active node: no identity, no cluster.
  auto identity = GetAdvertiseURL(listenAddress, options.sources);
  if (!identity) {
    log.Errorf("failed to get the advertise address: %s", identity.error().Text());
    return Fail(identity.error());
  }
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  std::shared_ptr<ResourceLockCluster> c(new ResourceLockCluster());
  c->leaseConfig_ = *leaseConfig;
  c->k8sClient_ = std::move(*client);
  c->namespace_ = ns;
  c->lockName_ = lockName;
  c->identity_ = std::move(*identity);
  c->stopCh_ = std::move(stopCh);
  c->tlsConfig_ = std::move(tlsConfig);
  c->options_ = std::move(options);
  // Exit calls the hook without testing it, so it must be filled in here.
  if (!c->options_.exit) c->options_.exit = DefaultExitHook();
  return c;
}

ResourceLockCluster::~ResourceLockCluster() { Close(); }

// A second call finds the thread no longer joinable and does nothing, so an explicit Close
// followed by the destructor works. It must not run on the election thread, which cannot join
// itself.
void ResourceLockCluster::Close() {
  {
    // Set before the stop request, so that the OnStoppedLeading it leads to returns early. The
    // lock ends before join because the callbacks take mu_ and would otherwise deadlock with it.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  if (election_.joinable()) {
    election_.request_stop();
    election_.join();
  }
}

void ResourceLockCluster::Exit(int status) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
  }
  // Called without mu_, since a custom hook may call back into methods that lock it.
  options_.exit(status);
}

void ResourceLockCluster::SetRole(const char* role) {
  std::lock_guard lock(mu_);
  role_ = role;
}

// Turns the lease settings into an elector configuration, wires the callbacks to this object and
// starts the election thread. Returns once the thread is started, without waiting for a leader;
// errors from creating the lock or the elector are returned.
Status ResourceLockCluster::Discovery() {
  auto& log = logger::GetLogger();
  auto lock = le::NewResourceLock(leaseConfig_.ResourceLockType, namespace_, lockName_, k8sClient_,
                                  identity_);
  le::LeaderElectionConfig config;
  if (lock) config.Lock = std::move(*lock);
  // The settings are plain counts; unit makes them durations, so 5 * 1000 ms gives a 5 s lease by
  // default.
  config.LeaseDuration = leaseConfig_.LeaseDuration * options_.unit;
  config.RenewDeadline = leaseConfig_.RenewDeadline * options_.unit;
  config.RetryPeriod = leaseConfig_.RetryPeriod * options_.unit;
  config.ReleaseOnCancel = true;
  config.Name = lockName_;
  config.Callbacks.OnStartedLeading = [this](std::stop_token) {
    // The role changes before the callback runs, so code it starts already sees this replica as
    // leader.
    SetRole(kRoleLeader);
    logger::GetLogger().Infof("I'm the leader:%s", identity_);
    if (!callback_) return;
    if (auto st = callback_(stopCh_); !st) {
      logger::GetLogger().Errorf("failed to callback ,err is : %s", st.error().Text());
      // A leader whose module failed to start must not keep the lease, so the process ends.
      Exit(1);
    }
  };
  config.Callbacks.OnStoppedLeading = [this] {
    {
      std::lock_guard lock(mu_);
      // The closing check and the role change share one lock, so a deliberate Close never reaches
      // the error log or the exit below.
      if (closing_) return;
      role_ = kRoleNode;
    }
    logger::GetLogger().Errorf("failed to renew the lease. Stop and exit");
    Exit(1);
  };
  config.Callbacks.OnNewLeader = [this](const std::string& holder) {
    if (holder == identity_) {
      SetRole(kRoleLeader);
      return;
    }
    // The proxy first: a request that sees "node" finds the way to the active node.
    InitReverseProxy(holder);
    SetRole(kRoleNode);
  };
  // A failed lock is carried on as the elector's error, so both failures meet in the one check
  // below; New runs only when the lock exists.
  auto elector = lock ? le::LeaderElector::New(std::move(config))
                      : Result<std::unique_ptr<le::LeaderElector>>(Fail(lock.error()));
  if (!elector) {
    log.Errorf("new leaderElector error: %v", elector.error().Text());
    log.Errorf("Failed to initialize the lease.The cluster does not have a master node.%s",
               elector.error().Text());
    return Fail(elector.error());
  }
  // Shared by the thread, which runs it, and by leaderElector_, through which Leader queries it.
  std::shared_ptr<le::LeaderElector> shared = std::move(*elector);
  std::lock_guard guard(mu_);
  // A repeated Discovery keeps the running election and drops the new elector. Assigning over a
  // joinable jthread would stop and join the old one while mu_ is held.
  if (closing_ || election_.joinable()) return Ok();
  leaderElector_ = shared;
  election_ = std::jthread([shared](std::stop_token stop) { shared->Run(stop); });
  return Ok();
}

// Builds a proxy to the holder and swaps it in under mu_. Each early return leaves leaderProxy_ as
// it was.
void ResourceLockCluster::InitReverseProxy(const std::string& identity) {
  // Only an address can be a target: a writer of the lock must not redirect the API elsewhere.
  if (!IsIPAndPort(identity)) {
    logger::GetLogger().Errorf("new leader url error: %s",
                               "holder identity \"" + identity + "\" is not an IP:port address");
    return;
  }
  httpserver::ProxyOptions options;
  options.target = std::string(tlsConfig_ ? "https" : "http") + "://" + identity;
  // options.tls is a raw pointer, so ctx is declared outside the block to live until Create has
  // returned.
  tls::SslCtxPtr ctx;
  if (tlsConfig_) {
    auto c = tls::NewClientContext(*tlsConfig_);
    if (!c) {
      logger::GetLogger().Errorf("new leader url error: %s", c.error().Text());
      return;
    }
    ctx = std::move(*c);
    options.tls = ctx.get();
  }
  options.dialTimeout = std::chrono::seconds(30);
  options.tlsHandshakeTimeout = std::chrono::seconds(10);
  auto proxy = httpserver::ReverseProxy::Create(options);
  if (!proxy) {
    logger::GetLogger().Errorf("new leader url error: %s", proxy.error().Text());
    return;
  }
  std::lock_guard lock(mu_);
  if (leaderProxy_) retired_.push_back(std::move(leaderProxy_));
  leaderProxy_ = std::move(*proxy);
}

void ResourceLockCluster::ForwardRequest(httpserver::Request& request,
                                         httpserver::Responder responder) {
  // The copied shared_ptr keeps the proxy alive while Serve runs, without holding mu_ for the
  // length of a request.
  std::shared_ptr<httpserver::ReverseProxy> proxy;
  {
    std::lock_guard lock(mu_);
    proxy = leaderProxy_;
  }
  if (proxy) {
    proxy->Serve(request, std::move(responder));
    return;
  }
  logger::GetLogger().Errorf("the active node was not selected");
  httpserver::Response reply;
  reply.status = 500;
  reply.SetHeader("Content-Type", "application/json");
  reply.body = jsoncodec::Marshal(zderror::BadResponse{
      kActiveNodeNotSelected, "the active node was not selected. Please try again later"});
  responder.Send(std::move(reply));
}

// A leader answers with its own identity without asking the elector. Before Discovery there is no
// elector, and the result is a LeaderInfo with an empty address, not nullopt.
std::optional<LeaderInfo> ResourceLockCluster::Leader() {
  std::shared_ptr<le::LeaderElector> elector;
  {
    std::lock_guard lock(mu_);
    if (role_ == kRoleLeader) return LeaderInfo{identity_};
    elector = leaderElector_;
  }
  return LeaderInfo{elector ? elector->GetLeader() : std::string()};
}

std::string ResourceLockCluster::Role() {
  std::lock_guard lock(mu_);
  return role_;
}

void ResourceLockCluster::SetCallback(DiscoverCallback callback) {
  // Stored without mu_; starting the election thread afterwards is what makes the value visible
  // there.
  callback_ = std::move(callback);
}

}  // namespace taskweave::common::cluster
