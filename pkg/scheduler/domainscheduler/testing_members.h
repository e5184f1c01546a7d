// Test members of a BaseScheduler without a network: each member is an address whose pulls and
// forwarding calls answer what the test scripts. Dials hand out lazy channels that never connect,
// one per address, so that a call can tell its member.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/scheduler/domainscheduler/scheduler.h"

namespace taskweave::scheduler::domainscheduler::testing {

// The handlers from Make capture this object's address, so it must outlive the scheduler that uses
// them and must not be moved or copied away in between.
struct ScriptedMembers {
  using Forward = std::function<Result<pb::ForwardScheduleResponse>(
      const std::string& address, const pb::ForwardScheduleRequest&)>;

  // Handlers may run on several threads at once; they take this lock for each access to the tables
  // and release it before running a test's function.
  mutable std::mutex mu;
  std::map<std::string, Result<MemberMetrics>> figures;  // by address; absent: a failed pull
  std::map<std::string, int> dials;
  std::map<std::string, int> pulls;
  // Keyed by the channel's pointer, since a pull receives only the connection. Entries are not
  // removed; if a new channel lands at a freed address, the dial overwrites the old entry.
  std::map<const grpc::Channel*, std::string> addresses;
  std::vector<std::string> dialFailures;           // addresses whose dials fail
  std::function<void(const std::string&)> onPull;  // runs inside each pull, outside the lock
  Forward down;
  Forward up;
  std::vector<std::pair<std::string, pb::ForwardScheduleRequest>> sent;  // address, request

  void Set(const std::string& address, Result<MemberMetrics> m) {
    std::lock_guard lock(mu);
    // Unlike operator[], insert_or_assign needs no default-constructed Result.
    figures.insert_or_assign(address, std::move(m));
  }
  int Dials(const std::string& address) const {
    std::lock_guard lock(mu);
    auto it = dials.find(address);
    return it == dials.end() ? 0 : it->second;
  }
  int Pulls(const std::string& address) const {
    std::lock_guard lock(mu);
    auto it = pulls.find(address);
    return it == pulls.end() ? 0 : it->second;
  }

  Handlers Make(std::string pullFailureFormat = "failed to pull metrics from %s, error: %s") {
    Handlers h;
    h.pullFailureFormat = std::move(pullFailureFormat);
    h.dialFunc = [this](const std::string& address,
                        const taskweave::common::concurrency::StopSignal*) -> Result<ClientConn> {
      std::lock_guard lock(mu);
      // Counted before the failure list is consulted, so refused dials count too.
      ++dials[address];
      for (const auto& a : dialFailures) {
        if (a == address) return Fail("dial " + address + " refused");
      }
      ClientConn c = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
      addresses[c.get()] = address;
      return c;
    };
    // Locks twice, with the hook in between. The hook may therefore block or call Set, and because
    // the figures are read afterwards, a change it makes already applies to this pull.
    h.pullMetricsFunc = [this](const ClientConn& conn, Deadline) -> Result<MemberMetrics> {
      std::string address;
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu);
        address = addresses[conn.get()];
        ++pulls[address];
        hook = onPull;
      }
      if (hook) hook(address);
      std::lock_guard lock(mu);
      auto it = figures.find(address);
      if (it == figures.end()) return Fail("rpc error: code = Unavailable desc = down");
      return it->second;
    };
    // Both directions share the record in sent, in order of arrival; only the script they pick
    // differs.
    auto forward = [this](bool downward) {
      return [this, downward](const ClientConn&, const std::string& address,
                              const pb::ForwardScheduleRequest& request,
                              Deadline) -> Result<pb::ForwardScheduleResponse> {
        Forward f;
        {
          // The request is recorded before the script runs, so failed calls are listed too. The
          // script is copied and called outside the lock, which lets it use Set, Dials or Pulls.
          std::lock_guard lock(mu);
          sent.emplace_back(address, request);
          f = downward ? down : up;
        }
        if (!f) return Fail("rpc error: code = Unavailable desc = no script");
        return f(address, request);
      };
    };
    h.downForwardScheduleFunc = forward(true);
    h.upForwardScheduleFunc = forward(false);
    return h;
  }
};

// Capacity(1000, 512) gives CPU {1000, 1000, 0, 0} and memory {512, 512, 0, 0}.
inline MemberMetrics Capacity(float cpu, float memory, int nodes = 1) {
  MemberMetrics m;
  m.Resources.CPU = {cpu, cpu, 0, 0};
  m.Resources.Memory = {memory, memory, 0, 0};
  m.LabelInfo.ManagedNodeNumber = nodes;
  return m;
}

}  // namespace taskweave::scheduler::domainscheduler::testing
