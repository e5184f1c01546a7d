/*
 * Files worker instances by function and resource size, and sends each invocation to one of them
 * over HTTP. Adding or deleting an instance updates its Worker's balancers, instance set and
 * connections; DoRequest chooses the function's own worker or the proxy's, and NativeSender picks,
 * sends and retries until a reply stands or an error ends it. An error moves on to a non-native
 * instance if there is one, then, unless it is a timeout, from a function worker to the proxy.
 * Locks are taken in the order shard, Worker::mu, connMu_, and none is held during an HTTP
 * exchange.
 */
#include "pkg/frontend-invoke/functionlb/workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <random>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/loadbalance/loadbalance.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/ascii.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/metrics/metrics.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::functionlb {

namespace httpserver = common::httpserver;
namespace loadbalance = common::loadbalance;
using Labels = std::vector<std::map<std::string, std::string>>;

namespace {

// Run compares the first four codes with a reply's X-Inner-Code; kCanceledCode goes the other way,
// into a reply written here.
constexpr int kBackPressureCode = 211429;
constexpr int kMoveAnchorCode = 110600;
constexpr int kIOTimeoutCode = 4014;
constexpr int kRuntimeExitedCode = 161906;
constexpr int kCanceledCode = 4030;
constexpr char kTimeoutText[] = "timeout";

// Shared as const, so a request that has looked a connection up can finish on it after the map
// entry is replaced or dropped.
struct Connection {
  WorkerInstance instance;
  std::shared_ptr<common::httpclient::HTTPClient> client;
};

bool IEquals(std::string_view a, std::string_view b) { return common::utils::EqualFoldAscii(a, b); }

// A client failure that is the exchange running out of time.
bool IsDeadline(const Error& err) {
  const std::string& t = err.Text();
  return t.find("Client.Timeout exceeded") != std::string::npos ||
         t.find("i/o timeout") != std::string::npos;
}

}  // namespace

// One function's instances. The balancer, the instance set and the zone list change under mu;
// the connections have their own lock (looked up on every pick).
class Worker {
 public:
  // Next relies on this choice: it picks from the proxy's balancer under a shared lock and from
  // the other under an exclusive one, so a new balancer type here means checking the locking
  // there.
  Worker(std::string key, std::string_view type)
      : urn(std::move(key)),
        workerType(type),
        lb(loadbalance::LBFactory(type == kProxyIns ? 2 : 3)),
        nodeLB(loadbalance::NewNodeRR()) {}

  // The full worker key, which may end in ":<cpu>-<memory>", not just the function's URN.
  const std::string urn;
  // A view, so the constructor needs text that outlives the worker; WorkerKey returns only the
  // constants kNormalIns and kProxyIns.
  const std::string_view workerType;
  mutable std::shared_mutex mu;
  std::unique_ptr<loadbalance::LoadBalance> lb;
  std::unique_ptr<loadbalance::NodeRR> nodeLB;
  std::set<std::string> instances;
  std::vector<WorkerInstanceWithPriority> nonNative;

  bool Proxy() const { return workerType == kProxyIns; }
  bool HasNative() const {
    std::shared_lock lock(mu);
    return !instances.empty();
  }
  bool Empty() const {
    std::shared_lock lock(mu);
    return instances.empty() && nonNative.empty();
  }
  std::shared_ptr<const Connection> Conn(std::string_view idOrIP) const {
    std::shared_lock lock(connMu_);
    auto it = conns_.find(std::string(idOrIP));
    return it == conns_.end() ? nullptr : it->second;
  }
  void PutConn(const std::string& key, std::shared_ptr<const Connection> c, bool keep) {
    std::unique_lock lock(connMu_);
    if (keep) {
      // An existing entry is left alone, so a host keeps the connection first filed for it.
      conns_.emplace(key, std::move(c));
    } else {
      conns_[key] = std::move(c);
    }
  }
  void DropConn(const std::string& key) {
    std::unique_lock lock(connMu_);
    conns_.erase(key);
  }
  // Whether a connection lies on one of the nodes.
  bool HasConnOn(const std::set<std::string>& nodes) const {
    std::shared_lock lock(connMu_);
    // The map holds a connection under its instance id and under its host; comparing the key with
    // InstanceID skips the host entries.
    for (const auto& [k, c] : conns_)
      if (c->instance.InstanceID == k && nodes.count(c->instance.Node)) return true;
    return false;
  }
  // The balancer's next instance id. RandomRR changes state on every pick: it is picked under
  // the exclusive lock; the hashing ring locks itself.
  std::string Next(std::string_view key, bool move) {
    loadbalance::Node n;
    if (Proxy()) {
      std::shared_lock lock(mu);
      n = lb->Next(key, move);
    } else {
      std::unique_lock lock(mu);
      n = lb->Next(key, move);
    }
    // A pick that holds no string becomes an empty id, which Pick reports as kNoInstancePool.
    const std::string* id = n.As<std::string>();
    return id ? *id : std::string();
  }
  std::size_t Size() const {
    std::shared_lock lock(mu);
    return instances.size();
  }
  std::string Listing() const {
    std::shared_lock lock(mu);
    std::string out = urn + ":";
    bool first = true;
    for (const auto& id : instances) {
      if (!first) out += '|';
      out += id;
      first = false;
    }
    return out;
  }
  std::string JSON() const {
    struct View {
      std::map<std::string, std::string> WorkerInstancesConn;
      std::vector<WorkerInstanceWithPriority> WorkerNonNative;
      std::map<std::string, std::vector<std::string>> WorkerInstances;
    } v;
    {
      std::shared_lock lock(mu);
      // Copied under the lock and serialised after its release, so writers do not wait for the
      // JSON.
      v.WorkerNonNative = nonNative;
      for (const auto& id : instances) v.WorkerInstances[id];
    }
    // WorkerInstancesConn is written as an empty object whatever conns_ holds, and an empty
    // non-native list as null.
    std::string out = "{\"WorkerInstancesConn\":{},\"WorkerNonNative\":";
    out += v.WorkerNonNative.empty() ? "null" : common::jsoncodec::Marshal(v.WorkerNonNative);
    out += ",\"WorkerInstances\":";
    out += common::jsoncodec::Marshal(v.WorkerInstances);
    out += '}';
    return out;
  }

 private:
  mutable std::shared_mutex connMu_;
  // Ordinary picks look up by instance id, back-pressure picks by host.
  std::unordered_map<std::string, std::shared_ptr<const Connection>> conns_;
};

Result<std::pair<std::string, std::string_view>> WorkerKey(std::string_view urn,
                                                           const Resource& resource) {
  auto parts = common::utils::SplitView(urn, ":");
  if (parts.size() != 7) return Fail(kIncorrectServiceName);
  std::string key;
  std::string_view type = kNormalIns;
  if (parts[3] == "0") {
    auto proxyKey = util::GetProxyInsKey(urn);
    if (!proxyKey) return Fail(proxyKey.error());
    key = std::move(*proxyKey);
    type = kProxyIns;
  } else {
    key = std::string(urn);
  }
  // CPU 300 and memory 128 turn key K into "K:300-128"; with either one empty, K stays bare. The
  // proxy is looked up by the bare kProxyWorkerKey, so its instances must be filed without a full
  // size to be found.
  if (!resource.CPU.empty() && !resource.Memory.empty())
    key = fmt::format("{}:{}-{}", key, resource.CPU, resource.Memory);
  return std::make_pair(std::move(key), type);
}

Workers::Workers() : Workers(Options{}) {}

Workers::Workers(Options options) : options_(std::move(options)) {
  if (!options_.pause) {
    options_.pause = [](std::chrono::milliseconds d) {
      // The promise is shared with the timer's callback because the waiter may wake and leave
      // while set_value is still returning.
      auto done = std::make_shared<std::promise<void>>();
      auto waited = done->get_future();
      common::concurrency::TimerService::Default().After(d, [done] { done->set_value(); });
      waited.wait();
    };
  }
  // Made once and captured, so by default all native connections share one client.
  if (!options_.client) options_.client = [client = util::NewHTTPClient()] { return client; };
  if (!options_.config) options_.config = &constant::GetConfig();
  if (!options_.nodes) options_.nodes = &GetNodes();
  if (!options_.report) {
    options_.report = [](std::string urn, bool failed) {
      // Runs on the executor so that the request does not wait for the metrics; the task owns its
      // copy of the URN.
      common::concurrency::ElasticExecutor::Default().Submit(
          [urn = std::move(urn), failed] { metrics::FunctionInvocationProcess(urn, failed); });
    };
  }
}

Workers::~Workers() = default;

// The returned pointer keeps a worker alive for the request using it, even after
// DeleteWorkerInstance erases it from the shard.
std::shared_ptr<Worker> Workers::Find(std::string_view key) const {
  Shard& s = ShardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.workers.find(key);
  return it == s.workers.end() ? nullptr : it->second;
}

// The checks come before any change and a new worker is filed last, so a rejected instance leaves
// no empty worker behind. The zone decides whether the instance is filed as native, with a
// connection, or in a non-native list.
Status Workers::AddWorkerInstance(std::string_view zone, std::string_view urn,
                                  const BasicInstance& instance, const Resource& resource) {
  auto fail = [&](const Error& err) -> Status {
    common::logger::GetLogger().Errorf("failed to add instance %s to worker %s: %s",
                                       instance.WorkerInstanceKey, urn, err.Text());
    return Fail(err);
  };
  auto key = WorkerKey(urn, resource);
  if (!key) return fail(key.error());
  if (key->first.empty()) return fail(Error(kEmptyServiceName));
  if (zone.empty() || instance.WorkerInstanceKey.empty()) return fail(Error(kEmptyInstanceName));
  auto parsed = util::WorkerInstanceKeyConv(instance.WorkerInstanceKey);
  if (!parsed) return fail(parsed.error());
  WorkerInstance wi{parsed->IP, parsed->Port, instance.GrpcPort, parsed->InstanceID,
                    instance.DeployNode};

  Shard& s = ShardOf(key->first);
  std::unique_lock mapLock(s.mu);  // filing and dropping a worker are serialised per shard
  auto it = s.workers.find(key->first);
  std::shared_ptr<Worker> w =
      it != s.workers.end() ? it->second : std::make_shared<Worker>(key->first, key->second);

  if (zone == (options_.zone.empty() ? constant::Zone() : options_.zone)) {
    if (wi.Host.empty() || wi.Port.empty() || wi.GrpcPort.empty())
      return fail(Error("failed to connect a new worker instance"));
    auto conn = std::make_shared<const Connection>(Connection{wi, options_.client()});
    std::unique_lock lock(w->mu);
    // A known id has come back on another host: the node balancer must swap hosts before PutConn
    // overwrites the entry that tells the old one.
    if (auto old = w->Conn(wi.InstanceID); old && old->instance.Host != wi.Host) {
      w->nodeLB->Del(old->instance.Host);
      w->nodeLB->Add(wi.Host);
    }
    w->PutConn(wi.InstanceID, conn, false);
    w->PutConn(wi.Host, conn, true);
    // Filing a known id again refreshes its connection but does not add it to the instance
    // balancer twice.
    if (w->instances.insert(wi.InstanceID).second) {
      w->lb->Add(wi.InstanceID, 1);
      if (!w->Proxy()) w->lb->Reset();
      w->nodeLB->Add(wi.Host);
    }
  } else {
    std::unique_lock lock(w->mu);
    auto entry = std::find_if(w->nonNative.begin(), w->nonNative.end(),
                              [&](const auto& e) { return e.AvailableZone == zone; });
    if (entry == w->nonNative.end()) {
      WorkerInstanceWithPriority e;
      e.AvailableZone = std::string(zone);
      // The priority is read once, when the zone's entry is made, and stays 0 for a zone the
      // configuration does not list.
      const auto& runtime = options_.config->Runtime;
      if (runtime) {
        auto p = runtime->Priority.find(std::string(zone));
        if (p != runtime->Priority.end()) e.Priority = static_cast<int64_t>(p->second);
      }
      w->nonNative.push_back(std::move(e));
      // push_back may move the vector's storage, so the iterator is taken anew.
      entry = std::prev(w->nonNative.end());
    }
    bool known = std::any_of(entry->Instances.begin(), entry->Instances.end(), [&](const auto& i) {
      return i.Host == wi.Host && i.Port == wi.Port && i.InstanceID == wi.InstanceID;
    });
    if (!known) entry->Instances.push_back(wi);
  }
  s.workers[key->first] = std::move(w);
  return Ok();
}

// Deleting from a worker that is not filed, or an id it does not hold, still returns Ok, so a
// delete can be repeated.
Status Workers::DeleteWorkerInstance(std::string_view zone, std::string_view urn,
                                     std::string_view instanceKey, std::string_view deployNode,
                                     const Resource& resource) {
  (void)deployNode;
  if (zone.empty() || urn.empty()) return Fail(kEmptyServiceName);
  auto key = WorkerKey(urn, resource);
  if (!key) return Fail(key.error());
  auto parsed = util::WorkerInstanceKeyConv(instanceKey);
  if (!parsed) return Fail(parsed.error());
  Shard& s = ShardOf(key->first);
  std::unique_lock mapLock(s.mu);
  auto it = s.workers.find(key->first);
  if (it == s.workers.end()) return Ok();
  Worker& w = *it->second;
  if (zone == (options_.zone.empty() ? constant::Zone() : options_.zone)) {
    std::unique_lock lock(w.mu);
    if (w.instances.erase(parsed->InstanceID) != 0) {
      // The host comes from the stored connection, so this must run before DropConn.
      if (auto c = w.Conn(parsed->InstanceID)) w.nodeLB->Del(c->instance.Host);
      // The proxy's balancer drops just the one id; the other kind is emptied and refilled from
      // the remaining ids, each at weight 1.
      if (w.Proxy()) {
        w.lb->Remove(parsed->InstanceID);
      } else {
        w.lb->RemoveAll();
        for (const auto& id : w.instances) w.lb->Add(id, 1);
      }
    }
    w.DropConn(parsed->InstanceID);
  } else {
    std::unique_lock lock(w.mu);
    for (auto& e : w.nonNative) {
      if (e.AvailableZone != zone) continue;
      std::erase_if(e.Instances, [&](const WorkerInstance& i) {
        return i.Host == parsed->IP && i.Port == parsed->Port && i.InstanceID == parsed->InstanceID;
      });
    }
  }
  // Empty locks w.mu itself, so the exclusive locks above are scoped to end first;
  // std::shared_mutex cannot be locked again by its holder. After the erase, w may refer to a
  // destroyed worker and must not be used.
  if (w.Empty()) s.workers.erase(it);
  return Ok();
}

std::string Workers::String() const {
  std::string out;
  // Shards are locked one after another, so under concurrent changes the text may mix moments. Two
  // workers give, for example, "k1:a|b,k2:c".
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [k, w] : s.workers) {
      if (!out.empty()) out += ',';
      out += w->Listing();
    }
  }
  return out;
}

std::optional<std::string> Workers::WorkerJSON(std::string_view key) const {
  auto w = Find(key);
  if (!w) return std::nullopt;
  return w->JSON();
}

Result<std::pair<std::string, std::string>> Workers::GetProxyHost() {
  auto proxy = Find(kProxyWorkerKey);
  if (!proxy) return Fail(kNoWorkerOrProxy);
  auto conn = proxy->Conn(proxy->Next(kProxyWorkerKey, true));
  if (!conn) return Fail(kNoInstancePool);
  return std::make_pair(conn->instance.Host, conn->instance.GrpcPort);
}

namespace {

// The state of one routed request.
struct InvokeParam {
  Cost* cost = nullptr;
  const Labels* labels = nullptr;
  // Node ids, compared with WorkerInstance::Node; StartNode, CurrentNode and visited hold hosts
  // instead.
  std::set<std::string> labelNodes;
  int TryCount = 0;
  std::string StartNode;
  std::string CurrentNode;
  std::set<std::string> visited;  // nodes tried in back-pressure mode
  std::string URN;
};

// The duration header is removed once read, so it does not reach the caller.
void TakeCost(httpserver::Response& rsp, Cost& cost) {
  auto d = rsp.Header("X-Executed-Duration");
  auto c = invoke::StrToFuncInvokeCost(d ? *d : std::string_view());
  cost.InvokeCost.Invoke = c.Invoke;
  rsp.DeleteHeader("X-Executed-Duration");
}

// Sends the incoming request to the instance as POST /invoke and writes its reply.
Status Forward(const Connection& conn, common::httpclient::HTTPClient& client, RequestContext& ctx,
               std::string_view backPressure, std::chrono::milliseconds timeout, bool https) {
  std::map<std::string, std::string> headers;
  for (const auto& h : ctx.request.headers) {
    // These describe the incoming connection and its framing, not the exchange the client is about
    // to make.
    if (IEquals(h.name, "Host") || IEquals(h.name, "Content-Length") ||
        IEquals(h.name, "Transfer-Encoding") || IEquals(h.name, "Connection"))
      continue;
    headers.emplace(std::string(h.name), std::string(h.value));
  }
  headers["X-Event-Source-Id"] = "frontendinvoke";
  headers["X-Backpressure"] = std::string(backPressure);
  const char* scheme = https ? "https" : "http";
  const std::string url =
      fmt::format("{}://{}:{}/invoke", scheme, conn.instance.Host, conn.instance.Port);
  // The body is copied for each send, so the request stays whole for the next attempt.
  auto r = client.Do("POST", url,
                     {common::httpclient::WithHeaders(std::move(headers)),
                      common::httpclient::WithBody(std::string(ctx.request.body)),
                      common::httpclient::WithTimeout(timeout)});
  if (!r) return Fail(r.error());
  httpserver::Response& rsp = ctx.response;
  // All attempts share this reply object; clearing it keeps an earlier attempt's headers out. Any
  // HTTP status received counts as Ok here.
  rsp.Clear();
  rsp.status = r->GetStatusCode();
  for (const auto& [n, v] : r->Headers()) {
    if (IEquals(n, "Content-Length") || IEquals(n, "Transfer-Encoding") || IEquals(n, "Connection"))
      continue;
    rsp.AddHeader(n, v);
  }
  rsp.body = r->GetBody();
  return Ok();
}

int InnerCode(const httpserver::Response& rsp) {
  auto v = rsp.Header("X-Inner-Code");
  if (!v || v->empty()) return 0;
  int code = 0;
  for (char c : *v) {
    // The bound is tested before multiplying: the largest code let through is 100000000, which
    // gives at most 1000000009 and fits a 32-bit int. A longer number or a non-digit yields 0, the
    // same as no header.
    if (c < '0' || c > '9' || code > 100000000) return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

// The native instances of one worker, attempt after attempt.
class NativeSender {
 public:
  NativeSender(const Workers::Options& options, Worker& w, RequestContext& ctx, InvokeParam& p)
      : options_(options), w_(w), ctx_(ctx), p_(p) {}

  // Ok means ctx.response holds the answer to return, even an error answer; a failure lets Send
  // and DoRequest try elsewhere.
  Status Run() {
    const auto& cfg = *options_.config;
    // When disabled, a 211429 reply is final and back-pressure mode is never entered.
    const bool disabled = w_.Proxy() || cfg.BackpressureDisable;
    backPressure_ = disabled ? "false" : "true";
    const auto timeout = std::chrono::milliseconds(cfg.GetFrontendHTTPConfig());
    const bool exceptionRetry = cfg.Retry && cfg.Retry->InstanceExceptionRetry;
    for (int attempt = 0;; ++attempt) {
      // Reached after a third reply with a retryable inner code; that last reply stays in
      // ctx.response and stands.
      if (p_.TryCount > 2) {
        common::logger::GetLogger().Errorf("failed to request worker for %d times, traceID %s",
                                           p_.TryCount, ctx_.traceID);
        return Ok();
      }
      const bool move = w_.Proxy() && attempt > 0;
      Result<std::shared_ptr<const Connection>> conn = Fail("");
      // Up to three picks with two pauses between them, 2 x 500 ms by default, but only while no
      // pool is found; another error ends the picking at once.
      for (int pick = 0; pick < 3; ++pick) {
        conn = Pick(move);
        if (conn || conn.error().Text() != kNoInstancePool || pick == 2) break;
        options_.pause(options_.pickPause);
      }
      if (!conn) return Fail(conn.error());
      const WorkerInstance& ins = (*conn)->instance;
      p_.CurrentNode = ins.Host;
      if (ctx_.status && ctx_.request.Header("X-Future-ID"))
        ctx_.status->UpdateDest(ins.Host + ":" + ins.Port);
      // With hosts A and B both answering 211429, A is asked with "true" and becomes StartNode, B
      // is asked with "true", and when the turn returns to A it is asked with "false", so its
      // reply stands.
      if (backPressureMode_) {
        // Back at a node of this pass (the start node first of all): the pass is over.
        if (!p_.visited.insert(p_.CurrentNode).second || p_.CurrentNode == p_.StartNode)
          backPressure_ = "false";
      }
      // Checked before each send, so a cancel during a pause stops the next attempt; returning Ok
      // keeps the callers from trying another worker.
      if (ctx_.status && ctx_.status->IsCanceled()) {
        util::SetErrorResponse(ctx_.response, 500, kCanceledCode, "function invocation canceled");
        return Ok();
      }
      Status sent =
          Forward(**conn, *(*conn)->client, ctx_, backPressure_, timeout, cfg.HTTPSEnable());
      if (!sent) {
        // The failure becomes a reply with an inner code, so without exceptionRetry the switch
        // below judges it like an instance's own reply.
        ctx_.response.Clear();
        ctx_.response.SetHeader("X-Inner-Code",
                                std::to_string(statuscode::kFrontendStatusInternalError));
        ctx_.response.status =
            statuscode::HTTPStatus(statuscode::kFrontendStatusInternalError).value_or(500);
        if (exceptionRetry) {
          common::logger::GetLogger().Errorf("failed to request worker %s, traceID %s: %s",
                                             ins.Host + ":" + ins.Port, ctx_.traceID,
                                             sent.error().Text());
          // A timeout is not retried here, and DoRequest does not repeat on the proxy a request
          // that failed with this text.
          if (IsDeadline(sent.error())) return Fail(kTimeoutText);
          ++p_.TryCount;
          // Two failures pause and pick again, the third is returned. Replies with retryable codes
          // raise the same counter, so both share one limit.
          if (p_.TryCount < 3) {
            options_.pause(options_.retryPause);
            continue;
          }
          return Fail(sent.error());
        }
      } else {
        TakeCost(ctx_.response, *p_.cost);
      }
      const int code = InnerCode(ctx_.response);
      switch (code) {
        case kBackPressureCode:
          // A node that answers 211429 though told not to push back: its reply stands.
          if (backPressure_ == "false") return Ok();
          // No pause and no TryCount on this path: the visited set bounds the pass, not the retry
          // limit.
          if (p_.StartNode.empty()) {
            p_.StartNode = p_.CurrentNode;
            p_.visited.insert(p_.StartNode);
          }
          backPressureMode_ = true;
          continue;
        case kMoveAnchorCode:
          // The picked id is dropped; the call is made for its effect on the balancer, while this
          // reply stands.
          w_.Next(p_.URN, true);
          return Ok();
        case kIOTimeoutCode:
          common::logger::GetLogger().Errorf("failed to request function %s for worker io timeout",
                                             p_.URN);
          return Ok();
        case kRuntimeExitedCode:
          common::logger::GetLogger().Errorf("runtime-manager process exited");
          return Ok();
        default:
          break;
      }
      // Codes up to 9999, including 0 for none, are final; a larger one not handled above is
      // retried.
      if (code > 9999) {
        common::logger::GetLogger().Errorf("request in proxy %s failed: %d, traceID: %s",
                                           ins.Host + ":" + ins.Port, code, ctx_.traceID);
        ++p_.TryCount;
        options_.pause(options_.retryPause);
        continue;
      }
      return Ok();
    }
  }

 private:
  Result<std::shared_ptr<const Connection>> Pick(bool move) {
    if (backPressureMode_) {
      // The node balancer yields a host, so the connection is found under its host key.
      const std::string host = w_.nodeLB->Next(p_.CurrentNode);
      auto c = w_.Conn(host);
      if (!c) return Fail(kNoInstanceConnection);
      return c;
    }
    const bool labelled = p_.labels && !p_.labels->empty();
    if (labelled && p_.labelNodes.empty()) return Fail(kNodeLabelUnavailable);
    // At least one pick, so a worker without instances still reaches Next and reports
    // kNoInstancePool, which Run waits on.
    const std::size_t n = std::max<std::size_t>(1, w_.Size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = w_.Next(p_.URN, move || i > 0);
      if (id.empty()) return Fail(kNoInstancePool);
      auto c = w_.Conn(id);
      if (!c) return Fail(kNoInstanceConnection);
      // An instance filed without a node name passes the label check.
      if (labelled && !c->instance.Node.empty() && !p_.labelNodes.count(c->instance.Node)) continue;
      return c;
    }
    return Fail(kNodeLabelUnavailable);
  }

  const Workers::Options& options_;
  Worker& w_;
  RequestContext& ctx_;
  InvokeParam& p_;
  // Views only the literals "true" and "false"; sent as X-Backpressure and read again to judge a
  // 211429 reply.
  std::string_view backPressure_;
  bool backPressureMode_ = false;
};

namespace {

// A random instance of the highest-priority zone, through a client of its own.
Status SendNonNative(const constant::Config& config, Worker& w, RequestContext& ctx,
                     InvokeParam& p) {
  std::vector<WorkerInstanceWithPriority> zones;
  {
    // Copied so that the lock is not held through the HTTP exchange.
    std::shared_lock lock(w.mu);
    zones = w.nonNative;
  }
  // Stable, so equal priorities keep their filing order: of zones with 1, 5 and 5, the first filed
  // 5 is used, and no other zone is tried.
  std::stable_sort(zones.begin(), zones.end(),
                   [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
  if (zones.empty() || zones.front().Instances.empty()) return Fail(kNoNonNative);
  const auto& list = zones.front().Instances;
  // One generator per thread needs no lock. The distribution includes both ends, so the list must
  // not be empty, as checked above.
  thread_local std::mt19937_64 rnd{std::random_device{}()};
  const WorkerInstance& ins =
      list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rnd)];
  const auto timeout = std::chrono::milliseconds(config.GetFrontendHTTPConfig());
  common::httpclient::Config cfg;
  cfg.Timeout = timeout;
  auto client = common::httpclient::New(cfg);
  const auto start = std::chrono::steady_clock::now();
  Connection conn{ins, client};
  Status sent = Forward(conn, *client, ctx, "false", timeout, config.HTTPSEnable());
  common::logger::GetLogger().Infof(
      "request to non-native worker instance %s took %d ms, traceID %s", ins.Host + ":" + ins.Port,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count(),
      ctx.traceID);
  if (!sent) return sent;
  TakeCost(ctx.response, *p.cost);
  return Ok();
}

Status Send(const Workers::Options& options, Worker& w, RequestContext& ctx, InvokeParam& p) {
  // A reply with an error code is still Ok and ends here; only a failure goes on, and it is
  // returned unchanged when there is no non-native instance.
  Status native = NativeSender(options, w, ctx, p).Run();
  if (native) return native;
  bool hasNonNative = false;
  {
    std::shared_lock lock(w.mu);
    hasNonNative = !w.nonNative.empty() && !w.nonNative.front().Instances.empty();
  }
  if (!hasNonNative) return native;
  return SendNonNative(*options.config, w, ctx, p);
}

}  // namespace

Result<Cost> Workers::DoRequest(RequestContext& ctx, std::string_view urn,
                                const Resource& resource) {
  if (urn.empty()) return Fail(kEmptyServiceName);
  Cost cost;
  cost.InvokeCost.record = std::make_shared<invoke::Record>();
  cost.InvokeCost.record->StartAt();
  // Stays unrecorded unless TakeCost fills it from a reply.
  cost.InvokeCost.Invoke = invoke::kNotRecorded;
  cost.ActiveCost.GetPod = cost.ActiveCost.SpecifyPod = cost.ActiveCost.DeployFunction =
      cost.ActiveCost.DeployLayers = cost.ActiveCost.StartFunction = cost.ActiveCost.DescribePod =
          invoke::kNotRecorded;

  Labels labels;
  if (auto h = ctx.request.Header("X-Node-Label"); h && !h->empty()) {
    auto parsed = common::jsoncodec::Unmarshal<Labels>(*h);
    // A malformed label header ends the request before it is routed or reported.
    if (!parsed) return Fail(parsed.error());
    labels = std::move(*parsed);
  }
  InvokeParam p;
  p.cost = &cost;
  p.labels = &labels;
  p.URN = std::string(urn);
  if (!labels.empty()) {
    auto ids = options_.nodes->GetNodesByLabel(labels);
    p.labelNodes.insert(ids.begin(), ids.end());
  }

  auto proxy = Find(kProxyWorkerKey);
  // The proxy must have instances even when the function has its own, because it is the fall-back.
  if (common::utils::SplitView(urn, ":").size() != 7 || !proxy || !proxy->HasNative())
    return Fail(kNoWorkerOrProxy);
  std::shared_ptr<Worker> chosen = proxy;
  auto stateKey = ctx.request.Header("X-State-Key");
  // A request with a state key stays on the proxy. Otherwise both sizes are needed for a match:
  // WorkerKey adds the suffix only when both are given, so a request lacking either also goes to
  // the proxy.
  if (!stateKey || stateKey->empty()) {
    auto w = Find(fmt::format("{}:{}-{}", urn, resource.CPU, resource.Memory));
    if (w && !w->Proxy() && w->HasNative() && (labels.empty() || w->HasConnOn(p.labelNodes)))
      chosen = std::move(w);
  }

  Status st = Send(options_, *chosen, ctx, p);
  if (!st && st.error().Text() != kTimeoutText && !chosen->Proxy()) {
    common::logger::GetLogger().Errorf("failed to request worker %s, send to proxy: %s",
                                       chosen->urn, st.error().Text());
    // Fresh state gives the proxy its own three tries and an empty visited set; only the cost,
    // labels and URN carry over.
    InvokeParam again;
    again.cost = &cost;
    again.labels = &labels;
    again.labelNodes = p.labelNodes;
    again.URN = p.URN;
    st = Send(options_, *proxy, ctx, again);
  }
  // Reports the final outcome once, after any fall-back; a reply carrying an error code counts as
  // not failed.
  options_.report(std::string(urn), !st);
  cost.InvokeCost.record->EndAt();
  if (!st) return Fail(st.error());
  return cost;
}

Workers& GetWorkers() {
  // Never deleted, so threads still routing at exit do not lose it.
  static Workers* workers = new Workers();
  return *workers;
}

}  // namespace taskweave::frontend_invoke::functionlb
