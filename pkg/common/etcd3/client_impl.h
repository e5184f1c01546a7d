// Internal to package etcd3: the connection behind EtcdClient, shared with the watch code.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd_rpc.grpc.pb.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::etcd3 {

struct EtcdClient::Impl {
  EtcdOptions options;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::vector<std::string> endpoints;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;

  // Password authentication: the credentials and the current token.
  std::string user;
  utils::SecretBuffer password;
  mutable std::shared_mutex tokenMu;
  std::string token;

  // Token renewal task (password authentication only).
  std::mutex renewMu;
  std::condition_variable_any renewCv;
  std::jthread renewer;

  // The watches started on this connection that may still run. Their tasks use the
  // connection without owning it, so its end cancels and joins them (watch.cc).
  std::mutex watchMu;
  std::vector<std::shared_ptr<EtcdWatchChan::State>> watches;
  void AddWatch(const std::shared_ptr<EtcdWatchChan::State>& s);
  void EndWatches();

  ~Impl();

  // (Re)creates the channel and stubs for the current endpoints.
  void Connect();
  // Fetches a fresh token with the stored user and password.
  Status Authenticate(const Context& ctx);

  // Prepares cc for one call under ctx: deadline and (unless withToken is false) the token.
  void Prepare(grpc::ClientContext& cc, const Context& ctx, bool withDeadline,
               bool withToken = true) const;
  // Runs fn(ClientContext&) -> grpc::Status under ctx; re-authenticates and retries once when
  // the server has forgotten the token. The error text follows the platform's forms.
  template <class Fn>
  Status Call(const Context& ctx, Fn&& fn);
};

// The platform's error for a failed call under ctx.
Error CallError(const grpc::Status& st, const Context& ctx);
bool IsInvalidToken(const grpc::Status& st);

template <class Fn>
Status EtcdClient::Impl::Call(const Context& ctx, Fn&& fn) {
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return Fail(ctx.Err());
    grpc::ClientContext cc;
    Prepare(cc, ctx, true);
    grpc::Status st;
    {
      std::stop_callback cancelOnDone(ctx.Token(), [&cc] { cc.TryCancel(); });
      st = fn(cc);
    }
    if (st.ok()) return Ok();
    if (attempt == 0 && !user.empty() && IsInvalidToken(st)) {
      if (auto a = Authenticate(ctx); !a) return a;
      continue;
    }
    return Fail(CallError(st, ctx));
  }
}

}  // namespace taskweave::common::etcd3
