/*
 * Connects to etcd over gRPC and offers reads, writes, transactions, leases, member listing and
 * watches on that connection. NewEtcdWatcher picks the credentials, dials, logs in if a password
 * is used, aligns the endpoints with the member list and last of all starts the token renewal
 * thread. The unary operations follow one path: build a protobuf request, run the stub through
 * Impl's Call, then convert the response or return the error. Channel, stubs and token live in the
 * Impl, where tokenMu guards the token between Authenticate and Prepare. Connect replaces channel
 * and stubs without a lock, so it may run only while nothing else uses the client.
 */
#include "pkg/common/etcd3/client.h"

#include <utility>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/etcd3/client_impl.h"
#include "pkg/common/etcd3/convert.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::etcd3 {

namespace pb = etcdserverpb;
namespace logger = common::logger;
namespace utils = common::utils;

namespace {

// RenewToken reads this key only for the sake of an authenticated request; the value is ignored,
// and etcd answers a read of a missing key with an empty result, not an error.
constexpr std::string_view kRenewKey = "/keyforrenew";

// Carries the remaining time over from one clock to the other, since their time points cannot be
// compared directly: a deadline 5 s ahead on Context::Clock becomes the system time now plus 5 s.
std::chrono::system_clock::time_point ToSystem(Context::Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Context::Clock::now());
}

// "http://host:port" or "host:port" → "host:port".
std::string StripScheme(std::string_view ep) {
  // At most one scheme is removed. It has no say in whether TLS is used; that comes from SslEnable
  // alone.
  for (std::string_view scheme : {"http://", "https://", "unix://", "unixs://"}) {
    if (ep.substr(0, scheme.size()) == scheme) {
      ep.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(ep);
}

bool IsIPv4Endpoint(std::string_view ep) {
  // Without a colon rfind gives npos and the whole text counts as the host.
  auto colon = ep.rfind(':');
  std::string_view host = ep.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// One gRPC target for the endpoints: a static address list when every endpoint is an IPv4
// address, else the first endpoint through the resolver.
std::string Target(const std::vector<std::string>& endpoints) {
  bool allIPv4 = true;
  for (const auto& ep : endpoints) allIPv4 = allIPv4 && IsIPv4Endpoint(ep);
  if (allIPv4 && endpoints.size() > 1) {
    std::string t = "ipv4:";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (i > 0) t += ',';
      t += endpoints[i];
    }
    return t;
  }
  return "dns:///" + endpoints.front();
}

// Looks for the PEM marker only and does not parse what follows it.
bool HasCertificate(std::string_view pem) {
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

// The authentication kinds, in the order the configuration selects them.
enum class AuthKind { kNone, kTls, kPassword };

// TLS wins over a user name and password, which are then ignored. A user without a password, or
// the reverse, selects no authentication.
AuthKind GetEtcdAuthType(const EtcdConfig& c) {
  if (c.SslEnable) return AuthKind::kTls;
  if (!c.User.empty() && !c.Passwd.empty()) return AuthKind::kPassword;
  return AuthKind::kNone;
}

// The configuration's secrets are enciphered with the configuration work key.
Result<std::string> DecryptWithConfigKey(std::string_view cipherText) {
  return crypto::Decrypt(cipherText, crypto::GetWorkKey(crypto::kConfigWorkKey));
}

// TLS settings: trusted roots from the CA file only, the client certificate and its key.
// The plain key lives in one SecretBuffer, so that every way out wipes it.
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(const EtcdConfig& c,
                                                                 const EtcdOptions& o) {
  auto& log = logger::GetLogger();
  auto ca = utils::ReadFile(c.CaFile);
  if (!ca) {
    log.Errorf("failed to read ca cert file %s: %s", c.CaFile, ca.error().Text());
    log.Errorf("failed to getX509CACertPool: %s", ca.error().Text());
    return Fail(ca.error());
  }
  auto cert = utils::ReadFile(c.CertFile);
  if (!cert) {
    log.Errorf("failed to read cert file %s", c.CertFile);
    log.Errorf("failed to loadServerTLSCertificate: %s", cert.error().Text());
    return Fail(cert.error());
  }
  auto key = utils::ReadSecretFile(c.KeyFile);
  if (!key) {
    log.Errorf("failed to read key file %s", c.KeyFile);
    log.Errorf("failed to loadServerTLSCertificate: %s", key.error().Text());
    return Fail(key.error());
  }
  // The caller's decrypter, when set, replaces the configuration work key; the tests supply their
  // own this way.
  auto plain = o.decryptKey ? o.decryptKey(key->view()) : DecryptWithConfigKey(key->view());
  if (!plain) {
    log.Errorf("failed to decrypt key content, err: %s", plain.error().Text());
    log.Errorf("failed to loadServerTLSCertificate: %s", plain.error().Text());
    return Fail(plain.error());
  }
  const utils::SecretBuffer keyPem(std::move(*plain));
  // Decrypted text that is not PEM at all gets its own message here, before the certificate and
  // key are parsed as a pair.
  if (keyPem.view().find("-----BEGIN") == std::string_view::npos) {
    Error e("failed to decode key file");
    log.Errorf("failed to loadServerTLSCertificate: %s", e.Text());
    return Fail(e);
  }
  // The key must belong to the certificate; a mismatch would only show as a failing handshake.
  if (auto pair = tls::Certificate::FromPEM(*cert, keyPem.view()); !pair) {
    log.Errorf("failed to load the X509 key pair from cert file %s with key file %s: %s",
               c.CertFile, c.KeyFile, pair.error().Text());
    log.Errorf("failed to loadServerTLSCertificate: %s", pair.error().Text());
    return Fail(pair.error());
  }
  // The CA file alone is trusted. Without a certificate in it no server can be verified (an
  // empty root list would make the transport fall back to the system roots), so the dial
  // cannot succeed: fail as the dial would, without waiting for it.
  if (!HasCertificate(*ca)) {
    log.Warnf("no CA certificate in %s, no etcd server can be trusted", c.CaFile);
    return Fail("context deadline exceeded");
  }
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = std::move(*ca);
  opts.pem_cert_chain = std::move(*cert);
  opts.pem_private_key = keyPem.str();
  auto creds = grpc::SslCredentials(opts);
  // SecretBuffer does not cover this second copy of the plain key, which had to be an ordinary
  // string for gRPC, so it is wiped by hand.
  utils::Cleanse(opts.pem_private_key);  // the transport keeps its own copy
  return creds;
}

}  // namespace

// Either sign is enough: the status code, or etcd's message when it arrives under another code.
bool IsInvalidToken(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         st.error_message() == "etcdserver: invalid auth token";
}

Error CallError(const grpc::Status& st, const Context& ctx) {
  const int code = static_cast<int>(st.error_code());
  // When the caller's context has ended, its own error says why, whereas the gRPC status only
  // shows that the call was cut off. Other statuses are kept even then, because the server's
  // answer is more precise.
  if (ctx.Done() && (st.error_code() == grpc::StatusCode::CANCELLED ||
                     st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return Error(code, ctx.Err());
  }
  // The context is not done here, so the limit that ran out may be the default one that Prepare
  // sets for a context without a deadline.
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Error(code, "context deadline exceeded");
  }
  const std::string& msg = st.error_message();
  // rfind with position 0 is a starts-with test. Errors from etcd itself pass unchanged, such as
  // "etcdserver: user name is empty"; the rest get the gRPC error wording around code and message.
  if (msg.rfind("etcdserver: ", 0) == 0 || msg.rfind("mvcc: ", 0) == 0 ||
      msg.rfind("auth: ", 0) == 0) {
    return Error(code, msg);
  }
  return Error(code, gofmt::GrpcErrorText(code, msg));
}

// The renewal thread works on this object through a plain pointer, so it must be joined before the
// members go. The stop request also cancels a read in progress, which keeps the join short even
// when the server hangs. Without password authentication there is no thread to join.
EtcdClient::Impl::~Impl() {
  EndWatches();
  if (renewer.joinable()) {
    renewer.request_stop();
    renewCv.notify_all();
    renewer.join();
  }
}

// Builds everything from endpoints and creds, which must be set beforehand. It can be called again
// after endpoints change: the stubs are bound to their channel, so all of them are made anew along
// with it.
void EtcdClient::Impl::Connect() {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limit; the default for received messages is 4 MB, which a large
  // range response could exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepAliveTimeout.count()));
  channel = grpc::CreateCustomChannel(Target(endpoints), creds, args);
  kv = pb::KV::NewStub(channel);
  watch = pb::Watch::NewStub(channel);
  lease = pb::Lease::NewStub(channel);
  cluster = pb::Cluster::NewStub(channel);
  auth = pb::Auth::NewStub(channel);
}

Status EtcdClient::Impl::Authenticate(const Context& ctx) {
  pb::AuthenticateRequest req;
  req.set_name(user);
  req.set_password(password.str());
  pb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  Prepare(cc, ctx, true, false);  // a stale token would make the server refuse the login
  // Declared after cc, so it is destroyed first and can never cancel a context that is already
  // gone.
  std::stop_callback cancelOnDone(ctx.Token(), [&cc] { cc.TryCancel(); });
  grpc::Status st = auth->Authenticate(&cc, req, &resp);
  // The request holds a copy of the password; it is wiped before the status is looked at, so a
  // failed login leaves none behind either.
  utils::Cleanse(*req.mutable_password());
  if (!st.ok()) return Fail(CallError(st, ctx));
  // The lock covers only the store, not the network call, so other calls can go on reading the old
  // token meanwhile. A failed login leaves that token in place.
  std::unique_lock lock(tokenMu);
  token = resp.token();
  return Ok();
}

// Sets deadline and token for one call. With withDeadline the context's deadline applies or,
// failing that, now plus defaultCallTimeout; without it a context that has no deadline leaves the
// call unbounded.
void EtcdClient::Impl::Prepare(grpc::ClientContext& cc, const Context& ctx, bool withDeadline,
                               bool withToken) const {
  if (withDeadline) {
    auto d = ctx.Deadline().value_or(Context::Clock::now() + options.defaultCallTimeout);
    cc.set_deadline(ToSystem(d));
  } else if (auto d = ctx.Deadline()) {
    cc.set_deadline(ToSystem(*d));
  }
  // user is filled only for password authentication, so other clients send no token. The empty
  // check covers the time before the first login.
  if (withToken && !user.empty()) {
    std::shared_lock lock(tokenMu);
    if (!token.empty()) cc.AddMetadata("token", token);
  }
}

// Derives a child context, so that the cancel at the end of an operation ends the child and not
// the parent, which can serve further operations, as dialCtx does in NewEtcdWatcher.
EtcdCtxInfo CreateEtcdCtxInfo(const Context& parent) {
  return EtcdCtxInfo{Context::WithCancel(parent)};
}

namespace {

// Calls Cancel of an EtcdCtxInfo on every way out of an operation.
struct CancelOnExit {
  // Only a reference: the EtcdCtxInfo must outlive the guard. Since its context is cancelled when
  // the operation ends, each operation needs an EtcdCtxInfo of its own.
  const EtcdCtxInfo& info;
  ~CancelOnExit() { info.Cancel(); }
};

Error NoClient() { return Error("etcd client is not connected"); }

}  // namespace

Result<RangeResponse> EtcdClient::GetResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                              std::initializer_list<OpOption> opts) const {
  // Placed before the client check so that even this early return releases the context.
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::RangeRequest req;
  BuildRange(req, key, opts);
  pb::RangeResponse resp;
  auto st = impl_->Call(ctx.Ctx,
                        [&](grpc::ClientContext& cc) { return impl_->kv->Range(&cc, req, &resp); });
  if (!st) return Fail(st.error());
  return FromPb(std::move(resp));
}

// GetResponse does the cancelling, so no guard is needed here. Values come in the order of the
// response; when no key matches, the result is an empty vector and not an error.
Result<std::vector<std::string>> EtcdClient::GetValues(const EtcdCtxInfo& ctx, std::string_view key,
                                                       std::initializer_list<OpOption> opts) const {
  auto resp = GetResponse(ctx, key, opts);
  if (!resp) return Fail(resp.error());
  std::vector<std::string> out;
  out.reserve(resp->kvs.size());
  for (auto& kv : resp->kvs) out.push_back(std::move(kv.value));
  return out;
}

Result<std::vector<std::string>> EtcdClient::GetKeys(const EtcdCtxInfo& ctx, std::string_view key,
                                                     std::initializer_list<OpOption> opts) const {
  auto resp = GetResponse(ctx, key, opts);
  if (!resp) {
    logger::GetLogger().Errorf("failed to get keys from etcd");
    return Fail(resp.error());
  }
  std::vector<std::string> out;
  out.reserve(resp->kvs.size());
  for (auto& kv : resp->kvs) out.push_back(std::move(kv.key));
  return out;
}

Result<PutResponse> EtcdClient::PutWithResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                                std::string_view value,
                                                std::initializer_list<OpOption> opts) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::PutRequest req;
  BuildPut(req, key, value, opts);
  pb::PutResponse resp;
  auto st = impl_->Call(ctx.Ctx,
                        [&](grpc::ClientContext& cc) { return impl_->kv->Put(&cc, req, &resp); });
  if (!st) return Fail(st.error());
  return FromPb(std::move(resp));
}

// For callers that need only success or failure; PutWithResponse does the work and cancels the
// context.
Status EtcdClient::Put(const EtcdCtxInfo& ctx, std::string_view key, std::string_view value,
                       std::initializer_list<OpOption> opts) const {
  auto r = PutWithResponse(ctx, key, value, opts);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<DeleteResponse> EtcdClient::DeleteWithResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                                      std::initializer_list<OpOption> opts) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::DeleteRangeRequest req;
  BuildDelete(req, key, opts);
  pb::DeleteRangeResponse resp;
  auto st = impl_->Call(
      ctx.Ctx, [&](grpc::ClientContext& cc) { return impl_->kv->DeleteRange(&cc, req, &resp); });
  if (!st) return Fail(st.error());
  return FromPb(std::move(resp));
}

// Deleting a key that does not exist succeeds in etcd. A caller that must know what was removed
// needs DeleteWithResponse.
Status EtcdClient::Delete(const EtcdCtxInfo& ctx, std::string_view key,
                          std::initializer_list<OpOption> opts) const {
  auto r = DeleteWithResponse(ctx, key, opts);
  if (!r) return Fail(r.error());
  return Ok();
}

// A comparison that does not hold is not an error: etcd then runs the failure operations and the
// result is still a response, with succeeded false. Callers must check that flag, as TxnPut does.
Result<TxnResponse> EtcdClient::Txn(const EtcdCtxInfo& ctx, const TxnRequest& txn) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::TxnRequest req;
  BuildTxn(req, txn);
  pb::TxnResponse resp;
  auto st = impl_->Call(ctx.Ctx,
                        [&](grpc::ClientContext& cc) { return impl_->kv->Txn(&cc, req, &resp); });
  if (!st) return Fail(st.error());
  return FromPb(std::move(resp));
}

Status EtcdClient::TxnPut(const EtcdCtxInfo& ctx, std::string_view key,
                          std::string_view value) const {
  TxnRequest txn;
  // A create revision of 0 means that the key does not exist. Test and write are one atomic step
  // on the server, so of two clients racing for a key one stores its value and the other gets
  // "duplicated key", with the stored value unchanged.
  txn.compares.push_back(Compare::CreateRevision(std::string(key), Compare::Result::kEqual, 0));
  txn.success.push_back(Op::Put(std::string(key), std::string(value)));
  txn.failure.push_back(Op::Get(std::string(key)));
  auto resp = Txn(ctx, txn);
  if (!resp) return Fail(resp.error());
  if (!resp->succeeded) {
    logger::GetLogger().Warnf("the key has already exist: %s", key);
    return Fail("duplicated key");
  }
  return Ok();
}

Status EtcdClient::Compact(const EtcdCtxInfo& ctx, int64_t revision) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::CompactionRequest req;
  req.set_revision(revision);
  // Makes the server answer only once the compaction has been applied to its database, so the call
  // can take longer than a merely logical one.
  req.set_physical(true);
  pb::CompactionResponse resp;
  return impl_->Call(ctx.Ctx,
                     [&](grpc::ClientContext& cc) { return impl_->kv->Compact(&cc, req, &resp); });
}

Result<LeaseGrant> EtcdClient::Grant(const EtcdCtxInfo& ctx, int64_t ttlSeconds) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::LeaseGrantRequest req;
  req.set_ttl(ttlSeconds);
  pb::LeaseGrantResponse resp;
  auto st = impl_->Call(
      ctx.Ctx, [&](grpc::ClientContext& cc) { return impl_->lease->LeaseGrant(&cc, req, &resp); });
  if (!st) return Fail(st.error());
  // The response has an error field of its own, so a call with an OK status can still have failed.
  if (!resp.error().empty()) return Fail(resp.error());
  // The TTL is the one the server granted, which can differ from the one asked for.
  return LeaseGrant{resp.id(), resp.ttl()};
}

// Revoking a lease also deletes the keys attached to it.
Status EtcdClient::Revoke(const EtcdCtxInfo& ctx, int64_t leaseId) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::LeaseRevokeRequest req;
  req.set_id(leaseId);
  pb::LeaseRevokeResponse resp;
  return impl_->Call(
      ctx.Ctx, [&](grpc::ClientContext& cc) { return impl_->lease->LeaseRevoke(&cc, req, &resp); });
}

// Uses etcd's keep-alive stream for a single exchange: one request, one answer, then the stream is
// closed. Returns the renewed TTL in seconds.
Result<int64_t> EtcdClient::KeepAliveOnce(const EtcdCtxInfo& ctx, int64_t leaseId) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::LeaseKeepAliveResponse resp;
  bool got = false;
  auto st = impl_->Call(ctx.Ctx, [&](grpc::ClientContext& cc) {
    auto stream = impl_->lease->LeaseKeepAlive(&cc);
    pb::LeaseKeepAliveRequest req;
    req.set_id(leaseId);
    if (stream->Write(req)) got = stream->Read(&resp);
    stream->WritesDone();
    if (got) cc.TryCancel();  // one answer is all we wait for
    grpc::Status s = stream->Finish();
    // After the cancel above, Finish reports CANCELLED although the answer has arrived, so its
    // status counts only when nothing was read.
    return got ? grpc::Status::OK : s;
  });
  if (!st) return Fail(st.error());
  // The stream ended with an OK status but without an answer, which the check on st does not
  // catch.
  if (!got) return Fail("etcdserver: no keep-alive answer");
  // etcd reports an expired or unknown lease through a TTL of 0, not through an error status.
  if (resp.ttl() <= 0) return Fail("etcdserver: requested lease not found");
  return resp.ttl();
}

Result<std::vector<Member>> EtcdClient::MemberList(const EtcdCtxInfo& ctx) const {
  CancelOnExit guard{ctx};
  if (!impl_) return Fail(NoClient());
  pb::MemberListRequest req;
  pb::MemberListResponse resp;
  auto st = impl_->Call(ctx.Ctx, [&](grpc::ClientContext& cc) {
    return impl_->cluster->MemberList(&cc, req, &resp);
  });
  if (!st) return Fail(st.error());
  std::vector<Member> out;
  // The URLs are handed over as advertised, scheme included; NewEtcdWatcher strips it before
  // comparing them with its endpoints.
  for (const auto& m : resp.members()) {
    Member x;
    x.id = m.id();
    x.name = m.name();
    x.peerUrls.assign(m.peerurls().begin(), m.peerurls().end());
    x.clientUrls.assign(m.clienturls().begin(), m.clienturls().end());
    x.isLearner = m.islearner();
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> EtcdClient::Endpoints() const {
  return impl_ ? impl_->endpoints : std::vector<std::string>{};
}

// Takes a plain Context and has no cancel guard, unlike the operations above, because the watch
// goes on after this method returns.
EtcdWatchChan EtcdClient::Watch(const Context& ctx, std::string key, int64_t revision,
                                bool recursive) const {
  return EtcdWatchChan::Start(*this, ctx, std::move(key), revision, recursive);
}

namespace {

// Keeps the password token alive: reads the renewal key at once and then after every interval.
void RenewToken(std::stop_token stop, EtcdClient::Impl* impl) {
  auto& log = logger::GetLogger();
  // The aliasing constructor with an empty owner gives a pointer that does not count as a
  // reference. An owning one would keep the Impl alive from its own thread, so its destructor,
  // which is what stops this thread, would never run.
  EtcdClient self{std::shared_ptr<EtcdClient::Impl>(std::shared_ptr<EtcdClient::Impl>{}, impl)};
  while (!stop.stop_requested()) {
    // The call ends at its 5 s deadline or at once when the client goes.
    const Context bound = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    std::stop_callback cancelOnStop(stop, [bound] { bound.Cancel(); });
    // A failed read is only logged and the next round tries again. During a stop the error is
    // expected, since the callback above has cancelled the call, and stays silent.
    if (auto r = self.GetResponse(CreateEtcdCtxInfo(bound), kRenewKey); !r) {
      if (!stop.stop_requested()) log.Warnf("renew token error: %s", r.error().Text());
    }
    std::unique_lock lock(impl->renewMu);
    // The predicate is constantly false, so a spurious wake-up does not shorten the pause: it ends
    // when the interval is over or on a stop request.
    impl->renewCv.wait_for(lock, stop, impl->options.renewInterval, [] { return false; });
  }
  log.Infof("stopped to renew token");
}

}  // namespace

// The order of steps matters: credentials before Connect, connection before login, login before
// the member list, and the renewal thread only once the channel is final. Failures up to the login
// are returned; those of the endpoint synchronisation are only logged.
Result<EtcdClient> NewEtcdWatcher(const EtcdConfig& config, const EtcdOptions& options) {
  auto& log = logger::GetLogger();
  auto impl = std::make_shared<EtcdClient::Impl>();
  impl->options = options;
  const AuthKind kind = GetEtcdAuthType(config);
  // The default for no authentication and for passwords; only TLS replaces it.
  impl->creds = grpc::InsecureChannelCredentials();
  if (kind == AuthKind::kTls) {
    auto creds = TlsCredentials(config, options);
    if (!creds) return Fail(creds.error());
    impl->creds = std::move(*creds);
  } else if (kind == AuthKind::kPassword) {
    auto plain = options.decryptPassword ? options.decryptPassword(config.Passwd)
                                         : DecryptWithConfigKey(config.Passwd);
    if (!plain) {
      log.Errorf("failed to decrypt, error:%s", plain.error().Text());
      return Fail(plain.error());
    }
    // A non-empty user is also what makes Prepare attach the token to calls.
    impl->user = config.User;
    impl->password = utils::SecretBuffer(std::move(*plain));
  }
  for (const auto& s : config.Servers) {
    if (!s.empty()) impl->endpoints.push_back(StripScheme(s));
  }
  // Target relies on at least one endpoint, and blank entries in Servers have been dropped by now.
  if (impl->endpoints.empty()) return Fail("etcdclient: no available endpoints");
  impl->Connect();

  // Dial: wait for the connection within the dial time-out.
  const auto dialDeadline = Context::Clock::now() + options.dialTimeout;
  if (!impl->channel->WaitForConnected(ToSystem(dialDeadline))) {
    return Fail("context deadline exceeded");
  }
  // Login and synchronisation share the deadline of the dial and do not get a fresh one: with a 5
  // s time-out and 2 s spent connecting, 3 s remain for them.
  const Context dialCtx = Context::WithDeadline(Context::Background(), dialDeadline);
  if (kind == AuthKind::kPassword) {
    if (auto a = impl->Authenticate(dialCtx); !a) return Fail(a.error());
  }
  EtcdClient client(impl);

  // Endpoint synchronisation with the member list, bounded by the dial time-out.
  auto members = client.MemberList(CreateEtcdCtxInfo(dialCtx));
  if (!members) {
    log.Warnf("Sync endpoints: %s", members.error().Text());
  } else {
    std::vector<std::string> eps;
    for (const auto& m : *members) {
      for (const auto& u : m.clientUrls) eps.push_back(StripScheme(u));
    }
    // Nothing else uses the connection yet, so it can be replaced. Members that advertise
    // addresses this process cannot reach leave the configured endpoints in use.
    if (!eps.empty() && eps != impl->endpoints) {
      // The comparison above depends on order, so the same addresses listed differently also lead
      // here. The old list is kept for the way back.
      auto configured = std::move(impl->endpoints);
      impl->endpoints = std::move(eps);
      impl->Connect();
      if (!impl->channel->WaitForConnected(ToSystem(dialDeadline))) {
        log.Warnf("Sync endpoints: %s",
                  "member endpoints unreachable, keeping the configured ones");
        impl->endpoints = std::move(configured);
        // There is no second wait: a gRPC channel connects by itself when a call needs it. The
        // login stays valid because the token is held in the Impl and not in the channel.
        impl->Connect();
      }
    }
  }
  if (kind == AuthKind::kPassword) {
    // Started last because the thread uses the kv stub, which the Connect calls above replace.
    // jthread passes its stop token as the first argument, and the plain pointer avoids a
    // reference that would keep the Impl alive.
    impl->renewer = std::jthread(RenewToken, impl.get());
  }
  log.Infof("Etcd discovered endpoints: %v", impl->endpoints);
  return client;
}

Result<std::string> DecryptEtcdPassword(std::string_view cipherText, std::string_view workKey) {
  auto plain = crypto::DecryptByte(cipherText, workKey);
  if (!plain) return Fail(plain.error());
  std::string out(plain->begin(), plain->end());
  // The byte buffer is a second copy of the password and is wiped before it is freed; the returned
  // string is the caller's to wipe.
  utils::Cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace taskweave::common::etcd3
