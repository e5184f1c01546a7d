/*
 * Keeps API objects in memory and serves them over HTTP on the loopback address, with injected
 * faults and a request log for tests. Handle parses and logs a request, checks token and faults,
 * and passes it to Serve or StartWatch. A stored change goes through Emit, which gives it a
 * version and records it in the history, and FlushWatches writes the new events to the open
 * streams. Optional simulators start pods and hold Deployments at their replica count through the
 * same storage operations. One mutex guards the store, and replies are sent after it is released.
 */
#include "test/support/kube/fake_apiserver.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/file.h"
#include "test/support/kube/discovery.h"
#include "test/support/kube/selectors.h"

namespace taskweave::test::support::kube {
namespace {

using nlohmann::json;
namespace hs = common::httpserver;

// A status outside this list reads as InternalError. 409 gives Conflict, so an answer with another
// reason, such as AlreadyExists, must build its body with StatusBody directly.
const char* ReasonFor(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "InternalError";
  }
}

// The details are left out when both kind and name are empty.
json StatusBody(int code, const std::string& reason, const std::string& message,
                const std::string& kind = "", const std::string& name = "") {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  if (!kind.empty() || !name.empty()) s["details"] = {{"name", name}, {"kind", kind}};
  return s;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Cluster-scoped objects have an empty namespace, so node "n1" is kept under "/n1". The maps sort
// by this string, which fixes the order of lists.
std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

// Gives an empty string for a missing field, a missing metadata object or a value that is not a
// string, so callers cannot tell absent from empty.
std::string Meta(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  const json& m = obj["metadata"];
  return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

// Holds a copy of the object as it was at this version; later changes to the stored object do not
// alter it.
struct Event {
  int64_t rv;
  std::string resource;
  std::string type;
  json object;
};

struct PendingWatch {
  uint64_t id;
  std::string resource;
  // Empty means all namespaces.
  std::string ns;
  std::string labelSelector;
  std::string fieldSelector;
  // The last version already dealt with; events above it are still to be sent.
  int64_t fromRV;
  hs::ReplyStream stream;  // open from the start: one JSON line per event
  common::concurrency::Timer timer;
};

// A parsed request path.
struct Target {
  const Kind* kind = nullptr;
  std::string ns;
  std::string name;
  std::string sub;
};

}  // namespace

// Must be owned by a shared_ptr: the timers and the HTTP handler hold weak pointers to it, so a
// callback that comes after its end finds nothing and does nothing.
struct FakeApiServer::Impl : std::enable_shared_from_this<FakeApiServer::Impl> {
  FakeOptions options;
  std::unique_ptr<hs::Server> server;
  common::concurrency::TimerService timers;
  bool https = false;

  // Guards the fields below, the random generator included. It is not recursive: Handle,
  // MakeRunning and EndWatch take it themselves and must not be called while it is held.
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, json>> objects;  // resource -> ns/name -> obj
  // Oldest first, with rising versions.
  std::deque<Event> history;
  // One counter for all resources, so versions also order changes to objects of different kinds.
  int64_t rv = 0;
  int64_t compactedRV = 0;  // watches from before this version get 410
  std::vector<PendingWatch> watches;
  uint64_t nextWatch = 1;
  std::vector<Fault> faults;
  // Requests held without an answer until ReleaseHung or Stop.
  std::vector<hs::Responder> hung;
  std::vector<LoggedRequest> log;
  int serviceIPs = 1;
  int podIPs = 0;
  std::mt19937_64 rng{std::random_device{}()};
  bool stopped = false;

  // Replies collected under the lock, sent after it.
  using Outbox = std::vector<std::pair<hs::Responder, hs::Response>>;

  static hs::Response JsonReply(int status, const json& body) {
    hs::Response r;
    r.status = status;
    r.body = body.dump();
    r.SetHeader("Content-Type", "application/json");
    return r;
  }
  static hs::Response Failure(int status, const std::string& message, const std::string& kind = "",
                              const std::string& name = "") {
    return JsonReply(status, StatusBody(status, ReasonFor(status), message, kind, name));
  }

  std::string RandomSuffix() {
    static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
    std::string s;
    // The size includes the terminating zero, hence the minus one. The 27 characters give 27^5,
    // about 14 million suffixes, and all of them pass ValidName.
    for (int i = 0; i < 5; ++i) s.push_back(kChars[rng() % (sizeof kChars - 1)]);
    return s;
  }
  // Prints 128 random bits as 8-4-4-4-12 hexadecimal digits, 36 characters and a terminator, which
  // fit the buffer. No UUID version bits are set.
  std::string NewUID() {
    char buf[40];
    uint64_t a = rng(), b = rng();
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
  }

  // Records an event and bumps the object's version. Caller holds mu.
  void Emit(const std::string& resource, const std::string& type, json& obj) {
    // The version goes into the object before the copy is made, so the event and the object agree.
    // Insert relies on this when it emits first and stores afterwards.
    obj["metadata"]["resourceVersion"] = std::to_string(++rv);
    history.push_back({rv, resource, type, obj});
    // With a limit of 2 and versions 5, 6 and 7, version 5 is dropped and compactedRV becomes 5. A
    // watch from 5 can still be given 6 and 7, while one from 4 would miss 5 and is refused.
    while (history.size() > options.historyLimit) {
      compactedRV = history.front().rv;
      history.pop_front();
    }
  }

  static bool Matches(const PendingWatch& w, const std::string& resource, const json& obj) {
    if (w.resource != resource) return false;
    if (!w.ns.empty() && Meta(obj, "namespace") != w.ns) return false;
    return MatchLabels(w.labelSelector, obj) && MatchFields(w.fieldSelector, obj);
  }

  // Dumped without indentation the JSON holds no raw line break, so the one at the end marks where
  // the event stops.
  static std::string EventLine(const std::string& type, const json& obj) {
    return json{{"type", type}, {"object", obj}}.dump() + "\n";
  }

  // Sends every open watch the events it has not seen; a watch whose client went away, or
  // that reads too slowly to take them, ends. Caller holds mu.
  void FlushWatches(Outbox&) {
    for (auto it = watches.begin(); it != watches.end();) {
      std::string body;
      for (const auto& ev : history) {
        if (ev.rv > it->fromRV && Matches(*it, ev.resource, ev.object)) {
          body += EventLine(ev.type, ev.object);
        }
      }
      // Moves on even when nothing matched, so old events are not looked at again. Events must be
      // flushed before the history drops them, which is why a change is flushed under the same
      // lock that made it.
      it->fromRV = rv;
      if (!body.empty() && !it->stream.TryWrite(body)) it->stream.End();
      if (it->stream.Ended()) {
        // Without this the timer would stay set for a watch that is gone; should it fire all the
        // same, EndWatch finds no such id.
        it->timer.Stop();
        it = watches.erase(it);
        continue;
      }
      ++it;
    }
  }

  static void Send(Outbox& out) {
    for (auto& [responder, response] : out) responder.Send(std::move(response));
    out.clear();
  }

  // ---- storage operations (caller holds mu) ----

  json* Find(const std::string& resource, const std::string& ns, const std::string& name) {
    // The pointer stays valid while other objects are added or removed, since map nodes do not
    // move, but not once this object itself is erased.
    auto r = objects.find(resource);
    if (r == objects.end()) return nullptr;
    auto o = r->second.find(Key(ns, name));
    return o == r->second.end() ? nullptr : &o->second;
  }

  // Amount of a quantity in bytes-or-units (enough for the checks below); nullopt when unreadable.
  static std::optional<long double> QuantityValue(const json& q) {
    if (q.is_number()) return q.get<long double>();
    if (!q.is_string()) return std::nullopt;
    const std::string t = q.get<std::string>();
    static const std::vector<std::pair<std::string, long double>> kSuffixes = {
        {"Ki", 1024.0L}, {"Mi", 1048576.0L}, {"Gi", 1073741824.0L}, {"Ti", 1099511627776.0L},
        {"k", 1e3L},     {"M", 1e6L},        {"G", 1e9L},           {"T", 1e12L},
        {"m", 1e-3L}};
    long double mult = 1;
    std::string digits = t;
    for (const auto& [suffix, m] : kSuffixes) {
      // The text must be longer than the suffix, so a bare "k" is not cut down to an empty number.
      // "512Mi" becomes 512 * 1048576 = 536870912, and "500m" becomes 0.5.
      if (t.size() > suffix.size() && t.ends_with(suffix)) {
        mult = m;
        digits = t.substr(0, t.size() - suffix.size());
        break;
      }
    }
    try {
      std::size_t used = 0;
      const long double v = std::stold(digits, &used);
      // The conversion stops at the first character it cannot use, so "5x" uses one of two
      // characters and is refused here. Text with no number at all throws and ends in the catch
      // below.
      if (used != digits.size()) return std::nullopt;
      return v * mult;
    } catch (...) {
      return std::nullopt;
    }
  }

  // The refusals of a pod's desired state the worker pods meet in a cluster: a container without
  // image, an ephemeral-storage request above its limit, a mount of an unknown volume or with an
  // empty path. path is where that state sits ("spec", "spec.template.spec").
  static std::string ValidatePodSpec(const json& spec, const std::string& path) {
    if (!spec.is_object()) return {};
    // Volume names are gathered first because the mounts of all containers refer to them.
    std::set<std::string> volumes;
    for (const auto& v : spec.value("volumes", json::array())) volumes.insert(v.value("name", ""));
    // The first refusal found is returned, init containers before the others, as text such as
    // "spec.containers[0].image: Required value". An empty result means accepted.
    for (const char* list : {"initContainers", "containers"}) {
      const auto containers = spec.value(list, json::array());
      for (std::size_t i = 0; i < containers.size(); ++i) {
        const json& c = containers[i];
        const std::string at = path + "." + list + "[" + std::to_string(i) + "]";
        if (c.value("image", "").empty()) return at + ".image: Required value";
        const json res = c.value("resources", json::object());
        const json req = res.value("requests", json::object());
        const json lim = res.value("limits", json::object());
        if (req.contains("ephemeral-storage") && lim.contains("ephemeral-storage")) {
          auto r = QuantityValue(req["ephemeral-storage"]);
          auto l = QuantityValue(lim["ephemeral-storage"]);
          // Compared as amounts, not text: "2Gi" (2147483648) is above "1500Mi" (1572864000) and
          // is refused. Equal amounts pass, and so does a pair in which either one is unreadable.
          if (r && l && *r > *l) {
            return at + ".resources.requests: Invalid value: \"" +
                   req["ephemeral-storage"].get<std::string>() +
                   "\": must be less than or equal to ephemeral-storage limit";
          }
        }
        const auto mounts = c.value("volumeMounts", json::array());
        for (std::size_t m = 0; m < mounts.size(); ++m) {
          const std::string mat = at + ".volumeMounts[" + std::to_string(m) + "]";
          const std::string name = mounts[m].value("name", "");
          if (!volumes.contains(name)) return mat + ".name: Not found: \"" + name + "\"";
          if (mounts[m].value("mountPath", "").empty()) return mat + ".mountPath: Required value";
        }
      }
    }
    return {};
  }

  // A DNS-1123 subdomain: lower-case letters, digits, '-' and '.', alphanumeric at both ends.
  static bool ValidName(const std::string& n) {
    if (n.empty() || n.size() > 253) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(n.front()) || !alnum(n.back())) return false;
    return std::all_of(n.begin(), n.end(),
                       [&](char c) { return alnum(c) || c == '-' || c == '.'; });
  }

  // Fills the server-set fields of a new object and stores it; returns an error answer or none.
  std::optional<hs::Response> Insert(const Kind& kind, const std::string& ns, json& obj,
                                     Outbox& out) {
    if (!obj.is_object()) return Failure(400, "the body of the request was in an unknown format");
    // Indexing creates a null entry when the field is absent, which the next line turns into an
    // object.
    json& meta = obj["metadata"];
    if (!meta.is_object()) meta = json::object();
    std::string name = Meta(obj, "name");
    // A given name wins over generateName, which is used only when there is none.
    if (name.empty()) {
      std::string gen = Meta(obj, "generateName");
      if (gen.empty()) {
        return Failure(422,
                       std::string(kind.kind) +
                           " \"\" is invalid: metadata.name: Required value: name or "
                           "generateName is required",
                       kind.kind, "");
      }
      // Draws again while the name is taken, so a generated name does not meet the AlreadyExists
      // answer below.
      do {
        name = gen + RandomSuffix();
      } while (Find(kind.plural, ns, name) != nullptr);
      if (!ValidName(name)) {
        return Failure(422,
                       std::string(kind.kind) + " \"" + name +
                           "\" is invalid: metadata.name: Invalid value: \"" + name +
                           "\": a lowercase RFC 1123 subdomain must consist of lower case "
                           "alphanumeric characters, '-' or '.'",
                       kind.kind, name);
      }
      meta["name"] = name;
    }
    const std::string plural(kind.plural);
    // The refusals from here to the duplicate check all come before Emit, so a refused object uses
    // up no version and leaves no event.
    std::string badSpec;
    if (plural == "pods") badSpec = ValidatePodSpec(obj.value("spec", json::object()), "spec");
    if (plural == "deployments") {
      badSpec = ValidatePodSpec(obj.value("spec", json::object())
                                    .value("template", json::object())
                                    .value("spec", json::object()),
                                "spec.template.spec");
    }
    if (!badSpec.empty()) {
      return Failure(422, std::string(kind.kind) + " \"" + name + "\" is invalid: " + badSpec,
                     kind.kind, name);
    }
    if (std::string bad = ValidateLabels(obj); !bad.empty()) {
      return Failure(422, std::string(kind.kind) + " \"" + name + "\" is invalid: " + bad,
                     kind.kind, name);
    }
    if (Find(kind.plural, ns, name) != nullptr) {
      return JsonReply(
          409, StatusBody(409, "AlreadyExists",
                          std::string(kind.plural) + " \"" + name + "\" already exists", kind.kind,
                          name));
    }
    // The namespace of the request replaces whatever the body says, so the field agrees with the
    // key the object is stored under.
    if (kind.namespaced) meta["namespace"] = ns;
    meta["uid"] = NewUID();
    meta["creationTimestamp"] = Now();
    // A new object that carried this field would be taken for one being deleted, and MakeRunning
    // and Reconcile would pass it over.
    meta.erase("deletionTimestamp");
    obj["kind"] = kind.kind;
    obj["apiVersion"] = kind.apiVersion;
    // The address and the node are filled in before Emit, so the ADDED event and the stored object
    // both have them.
    if (std::string_view(kind.plural) == "services") AssignClusterIP(obj);
    if (std::string_view(kind.plural) == "pods" && options.simulateKubelet) Schedule(obj);
    Emit(kind.plural, "ADDED", obj);
    objects[kind.plural][Key(ns, name)] = obj;
    // Gets the caller's copy, because the simulators may change the stored object. After this call
    // the stored one can be newer than obj, for example with a Deployment's status.
    AfterChange(kind.plural, obj, out);
    return std::nullopt;
  }

  void AssignClusterIP(json& svc) {
    json& spec = svc["spec"];
    if (!spec.is_object()) spec = json::object();
    std::string ip = spec.contains("clusterIP") && spec["clusterIP"].is_string()
                         ? spec["clusterIP"].get<std::string>()
                         : "";
    if (ip.empty()) {
      ip = "127.0.0." + std::to_string(1 + (serviceIPs++ % 254));
      spec["clusterIP"] = ip;
    }
    if (ip != "None") spec["clusterIPs"] = json::array({ip});
  }

  // The kubelet's first step: a node and a host IP, phase Pending.
  void Schedule(json& pod) {
    json& spec = pod["spec"];
    if (!spec.is_object()) spec = json::object();
    std::string node = spec.contains("nodeName") && spec["nodeName"].is_string()
                           ? spec["nodeName"].get<std::string>()
                           : "";
    std::string hostIP = "127.0.0.1";
    // A pod that names its node takes that node's address whether the node is ready or not. Any
    // other pod goes to the first ready node in key order.
    for (const auto& [key, n] : objects["nodes"]) {
      std::string name = Meta(n, "name");
      if (!node.empty() && name != node) continue;
      bool ready = false;
      for (const auto& c : n.value("status", json::object()).value("conditions", json::array())) {
        if (c.value("type", "") == "Ready" && c.value("status", "") == "True") ready = true;
      }
      if (node.empty() && !ready) continue;
      node = name;
      for (const auto& a : n.value("status", json::object()).value("addresses", json::array())) {
        if (a.value("type", "") == "InternalIP") hostIP = a.value("address", hostIP);
      }
      break;
    }
    // Reached when the pod named no node and none was ready. A named node that is not stored keeps
    // its name, with the loopback address as host.
    if (node.empty()) node = "fake-node";
    spec["nodeName"] = node;
    json& status = pod["status"];
    if (!status.is_object()) status = json::object();
    status["phase"] = "Pending";
    status["hostIP"] = hostIP;
    status["conditions"] = json::array({{{"type", "PodScheduled"}, {"status", "True"}}});
    // Without a delay no timer is set and the pod stays Pending until something else changes it.
    if (options.kubeletDelay) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // The callback carries the names, not a pointer, as the pod may be gone when it fires. It
      // also needs mu, which the caller holds until the pod is stored, so it cannot run too early
      // to find it.
      timers.After(*options.kubeletDelay,
                   [weak, ns = Meta(pod, "namespace"), name = Meta(pod, "name")] {
                     if (auto self = weak.lock()) self->MakeRunning(ns, name);
                   });
    }
  }

  // Runs from the timer and takes mu itself. It fills in what a started pod shows: address, start
  // time, four true conditions and a running state per container.
  void MakeRunning(const std::string& ns, const std::string& name) {
    Outbox out;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      json* pod = Find("pods", ns, name);
      // The pod may have been deleted, or marked for deletion, during the delay.
      if (pod == nullptr || Meta(*pod, "deletionTimestamp") != "") return;
      json& status = (*pod)["status"];
      // A pod already set to Running by a request or a test keeps its address and start time.
      if (status.value("phase", "") == "Running") return;
      ++podIPs;
      std::string ip =
          "127.0." + std::to_string(1 + podIPs / 254) + "." + std::to_string(1 + podIPs % 254);
      status["phase"] = "Running";
      status["podIP"] = ip;
      status["podIPs"] = json::array({{{"ip", ip}}});
      status["startTime"] = Now();
      status["conditions"] = json::array({{{"type", "PodScheduled"}, {"status", "True"}},
                                          {{"type", "Initialized"}, {"status", "True"}},
                                          {{"type", "ContainersReady"}, {"status", "True"}},
                                          {{"type", "Ready"}, {"status", "True"}}});
      json statuses = json::array();
      for (const auto& c :
           (*pod).value("spec", json::object()).value("containers", json::array())) {
        statuses.push_back({{"name", c.value("name", "")},
                            {"ready", true},
                            {"restartCount", 0},
                            {"state", {{"running", {{"startedAt", Now()}}}}}});
      }
      status["containerStatuses"] = statuses;
      Emit("pods", "MODIFIED", *pod);
      AfterChange("pods", *pod, out);
    }
    Send(out);
  }

  // Simulator reactions and watch answers after a change. Caller holds mu.
  void AfterChange(const std::string& resource, const json& obj, Outbox& out) {
    // The simulators run before the flush, so the events they cause go out in the same pass.
    if (options.simulateDeployments) {
      if (resource == "deployments" && Meta(obj, "deletionTimestamp").empty()) {
        Reconcile(Meta(obj, "namespace"), Meta(obj, "name"), out);
      } else if (resource == "pods") {
        // A change to a pod can alter the ready count or the labels that tie it to its Deployment,
        // so each owning Deployment is looked at again.
        for (const auto& ref :
             obj.value("metadata", json::object()).value("ownerReferences", json::array())) {
          if (ref.value("kind", "") == "Deployment") {
            Reconcile(Meta(obj, "namespace"), ref.value("name", ""), out);
          }
        }
      }
    }
    FlushWatches(out);
  }

  // Compares the uid and not the name, so an object created again under an old name does not take
  // over the dependents of the former one.
  static bool OwnedBy(const json& obj, const std::string& uid) {
    for (const auto& ref :
         obj.value("metadata", json::object()).value("ownerReferences", json::array())) {
      if (ref.value("uid", "") == uid) return true;
    }
    return false;
  }

  // The first Ready condition decides; a pod without one is not ready.
  static bool PodReady(const json& pod) {
    for (const auto& c : pod.value("status", json::object()).value("conditions", json::array())) {
      if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
    }
    return false;
  }

  // Keeps spec.replicas live pods for the Deployment and writes its status.
  void Reconcile(const std::string& ns, const std::string& name, Outbox& out) {
    json* d = Find("deployments", ns, name);
    if (d == nullptr || !Meta(*d, "deletionTimestamp").empty()) return;
    std::string uid = Meta(*d, "uid");
    json spec = d->value("spec", json::object());
    // A missing or non-integer count means one replica. Zero is kept as zero and removes all the
    // pods.
    int64_t want = spec.contains("replicas") && spec["replicas"].is_number_integer()
                       ? spec["replicas"].get<int64_t>()
                       : 1;
    // A pod whose labels no longer match the selector is released, as the cluster's
    // controller does: it loses its owner reference and a replacement is made.
    std::string selector;
    const json matchLabels =
        spec.value("selector", json::object()).value("matchLabels", json::object());
    // Builds the text form that MatchLabels reads, for example "app=web,tier=db". Without labels
    // it stays empty, and then no pod is released.
    for (const auto& [k, v] : matchLabels.items()) {
      if (v.is_string()) selector += (selector.empty() ? "" : ",") + k + "=" + v.get<std::string>();
    }
    std::vector<std::string> live;
    std::vector<std::string> released;
    for (const auto& [key, pod] : objects["pods"]) {
      // Pods already marked for deletion count neither as live nor as released, so a replacement
      // is made for them.
      if (Meta(pod, "namespace") == ns && OwnedBy(pod, uid) &&
          Meta(pod, "deletionTimestamp").empty()) {
        (selector.empty() || MatchLabels(selector, pod) ? live : released).push_back(key);
      }
    }
    for (const auto& key : released) {
      json& pod = objects["pods"][key];
      auto& refs = pod["metadata"]["ownerReferences"];
      json kept = json::array();
      for (const auto& ref : refs) {
        // Only the reference to this Deployment is dropped; other owners stay.
        if (ref.value("uid", "") != uid) kept.push_back(ref);
      }
      refs = kept;
      Emit("pods", "MODIFIED", pod);
    }
    const Kind* podKind = FindKind("pods");
    // Makes at most one pod per call. With three wanted and none there, the nested calls see one,
    // two and three live pods, and the innermost writes the status. The return also ends the
    // attempt when Insert refuses the template, where looping would repeat the refusal for ever.
    while (static_cast<int64_t>(live.size()) < want) {
      json tmpl = spec.value("template", json::object());
      json pod = {{"metadata", tmpl.value("metadata", json::object())},
                  {"spec", tmpl.value("spec", json::object())}};
      // A name in the template would win over generateName in Insert, and the second replica would
      // then be refused as a duplicate.
      pod["metadata"].erase("name");
      pod["metadata"]["generateName"] = name + "-";
      pod["metadata"]["ownerReferences"] = json::array({{{"apiVersion", "apps/v1"},
                                                         {"kind", "Deployment"},
                                                         {"name", name},
                                                         {"uid", uid},
                                                         {"controller", true},
                                                         {"blockOwnerDeletion", true}}});
      // Insert re-enters Reconcile through AfterChange, which counts the new pod and goes on.
      (void)Insert(*podKind, ns, pod, out);
      return;
    }
    // Removes the pods with the highest keys first. They are erased here and not through
    // RemoveObject, which would call Reconcile again for each of them.
    while (static_cast<int64_t>(live.size()) > want) {
      std::string key = live.back();
      live.pop_back();
      auto& pods = objects["pods"];
      auto it = pods.find(key);
      if (it == pods.end()) continue;
      // Copied before the erase, since the DELETED event needs the last state and gets a version
      // of its own.
      json gone = it->second;
      pods.erase(it);
      Emit("pods", "DELETED", gone);
    }
    d = Find("deployments", ns, name);
    if (d == nullptr) return;
    int64_t ready = 0;
    for (const auto& key : live) {
      if (const json* p = &objects["pods"][key]; PodReady(*p)) ++ready;
    }
    json status = {
        {"replicas", static_cast<int64_t>(live.size())},
        {"updatedReplicas", static_cast<int64_t>(live.size())},
        {"readyReplicas", ready},
        {"availableReplicas", ready},
        {"observedGeneration", d->value("metadata", json::object()).value("generation", 1)}};
    // Writes only a real difference, so repeated calls cause no needless versions or events. The
    // whole status is compared, so anything else put there is replaced.
    if ((*d).value("status", json::object()) != status) {
      (*d)["status"] = status;
      Emit("deployments", "MODIFIED", *d);
    }
  }

  // Removes an object and handles its dependents by policy. Caller holds mu.
  void RemoveObject(const std::string& resource, const std::string& ns, const std::string& name,
                    const std::string& policy, Outbox& out) {
    json* obj = Find(resource, ns, name);
    if (obj == nullptr) return;
    // Copied because the object is gone by the time some of its dependents are handled.
    std::string uid = Meta(*obj, "uid");
    // Watches see the deletion begin before they see it end. The timestamp also keeps Reconcile
    // from replacing the pods of a Deployment while they are removed below.
    if (policy == "Foreground") {
      (*obj)["metadata"]["deletionTimestamp"] = Now();
      (*obj)["metadata"]["finalizers"] = json::array({"foregroundDeletion"});
      Emit(resource, "MODIFIED", *obj);
    }
    // Dependents: deleted first (Foreground), after (Background), or released (Orphan).
    std::vector<std::pair<std::string, std::string>> dependents;  // resource, key
    // Collects keys over all resources before anything is removed, because the recursive calls
    // below change the very maps this loop walks.
    for (auto& [res, items] : objects) {
      for (auto& [key, dep] : items) {
        if (OwnedBy(dep, uid)) dependents.emplace_back(res, key);
      }
    }
    if (policy == "Orphan") {
      for (const auto& [res, key] : dependents) {
        json& dep = objects[res][key];
        json refs = json::array();
        for (const auto& ref : dep["metadata"]["ownerReferences"]) {
          if (ref.value("uid", "") != uid) refs.push_back(ref);
        }
        dep["metadata"]["ownerReferences"] = refs;
        Emit(res, "MODIFIED", dep);
      }
      // Released objects must not reach the deletion steps below.
      dependents.clear();
    }
    if (policy == "Foreground") {
      for (const auto& [res, key] : dependents) {
        json& dep = objects[res][key];
        // Recursion takes the dependent's own dependents along. The owner itself is erased only
        // after this loop.
        RemoveObject(res, Meta(dep, "namespace"), Meta(dep, "name"), "Background", out);
      }
    }
    auto& items = objects[resource];
    auto it = items.find(Key(ns, name));
    if (it != items.end()) {
      // Moved out before the erase so that the event can still carry the object, with the new
      // version Emit writes into it.
      json gone = std::move(it->second);
      items.erase(it);
      Emit(resource, "DELETED", gone);
      // A Deployment replaces a pod that went away.
      if (resource == "pods" && options.simulateDeployments) {
        for (const auto& ref :
             gone.value("metadata", json::object()).value("ownerReferences", json::array())) {
          if (ref.value("kind", "") == "Deployment") Reconcile(ns, ref.value("name", ""), out);
        }
      }
    }
    // Any other policy text counts as Background. The owner is already erased here, so the
    // Reconcile calls for its pods no longer find the Deployment and make no replacements.
    if (policy != "Foreground" && policy != "Orphan") {
      for (const auto& [res, key] : dependents) {
        auto dit = objects[res].find(key);
        // An earlier step of the recursion may already have removed this dependent.
        if (dit == objects[res].end()) continue;
        // Copies, since RemoveObject takes references and erases the object these names come from.
        std::string dns = Meta(dit->second, "namespace"), dname = Meta(dit->second, "name");
        RemoveObject(res, dns, dname, "Background", out);
      }
    }
  }

  // ---- HTTP ----

  static std::optional<Target> ParsePath(std::string_view path) {
    std::vector<std::string> seg;
    std::size_t i = 0;
    // Empty segments are skipped, so "/api//v1/pods/" reads the same as "/api/v1/pods".
    while (i < path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) seg.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    std::size_t at;
    if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1") {
      at = 2;
    } else if (seg.size() >= 3 && seg[0] == "apis") {
      at = 3;
    } else {
      return std::nullopt;
    }
    std::vector<std::string> rest(seg.begin() + static_cast<std::ptrdiff_t>(at), seg.end());
    Target t;
    // Three segments are needed for a namespace prefix: "namespaces/x/pods" becomes "pods" in x,
    // while "namespaces/x" stays whole and means the Namespace object x.
    if (rest.size() >= 3 && rest[0] == "namespaces") {
      t.ns = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    // A bare group version such as "/api/v1" leaves nothing here; Handle then tries it as a
    // discovery path.
    if (rest.empty() || rest.size() > 3) return std::nullopt;
    t.kind = FindKind(rest[0]);
    if (t.kind == nullptr) return std::nullopt;
    // The kind must be served under the path's group version.
    const std::string groupVersion = at == 2 ? seg[1] : seg[1] + "/" + seg[2];
    if (groupVersion != t.kind->apiVersion) return std::nullopt;
    if (rest.size() >= 2) t.name = rest[1];
    if (rest.size() == 3) t.sub = rest[2];
    return t;
  }

  void Handle(hs::Request& req, hs::Responder responder) {
    auto target = ParsePath(req.path);
    std::string method(req.method);
    auto query = [&](const char* k) { return req.QueryValue(k).value_or(""); };
    bool watch = query("watch") == "true" || query("watch") == "1";
    std::string verb;
    if (target) {
      if (method == "GET") {
        // A name makes it a get even when a watch is asked for. A method that does not fit the
        // path leaves the verb empty, which is answered with 405 below.
        verb = !target->name.empty() ? "get" : watch ? "watch" : "list";
      } else if (method == "POST" && target->name.empty()) {
        verb = "create";
      } else if (method == "PUT" && !target->name.empty()) {
        verb = "update";
      } else if (method == "PATCH" && !target->name.empty()) {
        verb = "patch";
      } else if (method == "DELETE" && !target->name.empty()) {
        verb = "delete";
      }
    }
    Outbox out;
    std::unique_lock lock(mu);
    // Logged before any check, so unauthorised, faulted and discovery requests are in the log too.
    // A path that names no kept kind is logged with an empty verb and resource.
    log.push_back({method, std::string(req.path), std::string(req.query), verb,
                   target ? target->kind->plural : "", target ? target->ns : "",
                   target ? target->name : "", std::string(req.body),
                   std::string(req.Header("Content-Type").value_or(""))});
    // An empty token in the options turns the check off; otherwise discovery needs the token as
    // well.
    if (!options.token.empty()) {
      auto auth = req.Header("Authorization");
      if (!auth || *auth != "Bearer " + options.token) {
        lock.unlock();
        responder.Send(Failure(401, "Unauthorized"));
        return;
      }
    }
    if (!target) {
      lock.unlock();
      if (method == "GET") {
        if (auto doc = DiscoveryDocument(req.path)) {
          hs::Response r;
          r.status = 200;
          r.body = std::move(*doc);
          r.SetHeader("Content-Type", "application/json");
          responder.Send(std::move(r));
          return;
        }
      }
      responder.Send(Failure(404, "the server could not find the requested resource"));
      return;
    }
    if (verb.empty()) {
      lock.unlock();
      responder.Send(
          Failure(405, "the server does not allow this method on the requested resource"));
      return;
    }
    // The first fault that matches and has uses left applies; an empty verb or resource matches
    // any. A count of 2 fails two requests and then lets the third through. Spent faults stay in
    // the list and are skipped.
    for (auto& f : faults) {
      if (f.count <= 0) continue;
      if (!f.verb.empty() && f.verb != verb) continue;
      if (!f.resource.empty() && f.resource != target->kind->plural) continue;
      --f.count;
      if (f.hang) {
        // The request is parked unanswered and does not touch the store; the lock is released on
        // return.
        hung.push_back(std::move(responder));
        return;
      }
      int status = f.status;
      lock.unlock();
      responder.Send(Failure(status, "injected fault"));
      return;
    }
    const Kind& kind = *target->kind;
    // A namespace in the path of a cluster-scoped kind is ignored, as such objects are stored
    // under an empty one.
    std::string ns = kind.namespaced ? target->ns : "";
    std::string name = target->name;
    if (verb == "watch") {
      StartWatch(kind, ns, req, std::move(responder), out);
      lock.unlock();
      Send(out);
      return;
    }
    // Changes and their watch events are complete when this returns, so a watch stream is handed
    // an event before the requester's own reply is sent.
    hs::Response reply = Serve(verb, kind, ns, name, target->sub, req, out);
    lock.unlock();
    responder.Send(std::move(reply));
    Send(out);
  }

  hs::Response Serve(const std::string& verb, const Kind& kind, const std::string& ns,
                     const std::string& name, const std::string& sub, hs::Request& req,
                     Outbox& out) {
    auto notFound = [&] {
      return Failure(404, std::string(kind.plural) + " \"" + name + "\" not found", kind.plural,
                     name);
    };
    auto conflict = [&] {
      return JsonReply(
          409,
          StatusBody(409, "Conflict",
                     "Operation cannot be fulfilled on " + std::string(kind.plural) + " \"" + name +
                         "\": the object has been modified; please apply your changes to "
                         "the latest version and try again",
                     kind.plural, name));
    };
    if (verb == "get") {
      json* obj = Find(kind.plural, ns, name);
      return obj == nullptr ? notFound() : JsonReply(200, *obj);
    }
    if (verb == "list") {
      std::string labels = req.QueryValue("labelSelector").value_or("");
      std::string fields = req.QueryValue("fieldSelector").value_or("");
      if (std::string bad = ValidateSelector(labels); !bad.empty()) {
        return Failure(400, "unable to parse requirement: " + bad);
      }
      json items = json::array();
      for (const auto& [key, obj] : objects[kind.plural]) {
        if (!ns.empty() && Meta(obj, "namespace") != ns) continue;
        if (MatchLabels(labels, obj) && MatchFields(fields, obj)) items.push_back(obj);
      }
      // The version of the whole store, read under the same lock as the items, so a watch started
      // from it continues exactly where the list ends.
      return JsonReply(200, {{"kind", std::string(kind.kind) + "List"},
                             {"apiVersion", kind.apiVersion},
                             {"metadata", {{"resourceVersion", std::to_string(rv)}}},
                             {"items", items}});
    }
    // Parsed without exceptions. A failed parse gives a value that is not an object, so a delete
    // with an empty or unreadable body goes on as if it had no options.
    json body = json::parse(req.body, nullptr, false);
    if (verb == "create") {
      if (body.is_discarded() || !body.is_object()) {
        return Failure(400, "the body of the request was in an unknown format");
      }
      if (auto err = Insert(kind, ns, body, out)) return std::move(*err);
      // Read back from the store: Insert has put a generated name into the body, and the
      // simulators may have changed the object since.
      return JsonReply(201, objects[kind.plural][Key(ns, Meta(body, "name"))]);
    }
    json* stored = Find(kind.plural, ns, name);
    if (verb == "delete") {
      if (stored == nullptr) return notFound();
      // The policy in the body overrides the one in the query, and Background is used when neither
      // gives one.
      std::string policy = req.QueryValue("propagationPolicy").value_or("");
      std::string precondition;
      if (body.is_object()) {
        if (body.contains("propagationPolicy") && body["propagationPolicy"].is_string()) {
          policy = body["propagationPolicy"].get<std::string>();
        }
        if (body.contains("preconditions") && body["preconditions"].is_object()) {
          precondition = body["preconditions"].value("resourceVersion", "");
        }
      }
      if (!precondition.empty() && precondition != Meta(*stored, "resourceVersion")) {
        return conflict();
      }
      if (policy.empty()) policy = "Background";
      RemoveObject(kind.plural, ns, name, policy, out);
      // RemoveObject only records events, so they are sent here.
      FlushWatches(out);
      return JsonReply(200, {{"kind", "Status"},
                             {"apiVersion", "v1"},
                             {"metadata", json::object()},
                             {"status", "Success"},
                             {"details", {{"name", name}, {"kind", kind.plural}}}});
    }
    if (stored == nullptr) return notFound();
    json next;
    if (verb == "update") {
      if (body.is_discarded() || !body.is_object()) {
        return Failure(400, "the body of the request was in an unknown format");
      }
      if (Meta(body, "name") != name) {
        return Failure(400, "the name of the object (" + Meta(body, "name") +
                                ") does not match the name on the URL (" + name + ")");
      }
      std::string given = Meta(body, "resourceVersion");
      // An update without a version overwrites whatever is stored. With one, it must equal the
      // stored version, so a client that read version 7 is refused once the object has reached 8.
      if (!given.empty() && given != Meta(*stored, "resourceVersion")) return conflict();
      // Takes nothing but the status from the body; the rest stays as stored.
      if (sub == "status") {
        next = *stored;
        next["status"] = body.value("status", json::object());
      } else {
        next = body;
        // An update that leaves the status out keeps the stored one instead of wiping it.
        if (stored->contains("status") && !body.contains("status"))
          next["status"] = (*stored)["status"];
      }
    } else {  // patch
      std::string type(req.Header("Content-Type").value_or(""));
      if (body.is_discarded())
        return Failure(400, "the body of the request was in an unknown format");
      if (type.starts_with("application/json-patch+json")) {
        // The patch is applied to a new value, so a failed test operation or a missing path throws
        // and leaves the stored object as it was.
        try {
          next = stored->patch(body);
        } catch (const std::exception& e) {
          return Failure(
              422, std::string("the server rejected our request due to an error in our request: ") +
                       e.what());
        }
      } else if (type.starts_with("application/merge-patch+json") ||
                 type.starts_with("application/strategic-merge-patch+json")) {
        // Strategic merge patches are applied as plain merge patches: a null removes a field, and
        // a list is replaced whole, not merged item by item.
        next = *stored;
        next.merge_patch(body);
        std::string given = body.is_object() ? Meta(body, "resourceVersion") : "";
        if (!given.empty() && given != Meta(*stored, "resourceVersion")) return conflict();
      } else {
        return Failure(415, "the body of the request was in an unknown format");
      }
    }
    if (!next.is_object()) return Failure(422, "the patched object is not an object");
    if (std::string bad = ValidateLabels(next); !bad.empty()) {
      return Failure(422, std::string(kind.kind) + " \"" + name + "\" is invalid: " + bad,
                     kind.kind, name);
    }
    // The server owns identity fields.
    json& meta = next["metadata"];
    if (!meta.is_object()) meta = json::object();
    meta["name"] = name;
    if (kind.namespaced) meta["namespace"] = ns;
    // Owner references match on this uid, so taking the client's value would cut the object off
    // from its dependents.
    meta["uid"] = Meta(*stored, "uid");
    meta["creationTimestamp"] = Meta(*stored, "creationTimestamp");
    next["kind"] = kind.kind;
    next["apiVersion"] = kind.apiVersion;
    *stored = std::move(next);
    Emit(kind.plural, "MODIFIED", *stored);
    // Copied because the simulators may change or remove the stored object; the reply shows the
    // state before they react.
    json result = *stored;
    AfterChange(kind.plural, result, out);
    return JsonReply(200, result);
  }

  void StartWatch(const Kind& kind, const std::string& ns, hs::Request& req,
                  hs::Responder responder, Outbox& out) {
    std::string rvText = req.QueryValue("resourceVersion").value_or("");
    PendingWatch w;
    w.id = nextWatch++;
    w.resource = kind.plural;
    w.ns = ns;
    w.labelSelector = req.QueryValue("labelSelector").value_or("");
    w.fieldSelector = req.QueryValue("fieldSelector").value_or("");
    std::string initial;
    // Without a version, or with "0", the watch begins with the present objects as ADDED events
    // and goes on from the current version.
    if (rvText.empty() || rvText == "0") {
      for (const auto& [key, obj] : objects[kind.plural]) {
        if (Matches(w, kind.plural, obj)) initial += EventLine("ADDED", obj);
      }
      w.fromRV = rv;
    } else {
      char* end = nullptr;
      w.fromRV = std::strtoll(rvText.c_str(), &end, 10);
      // Refuses text that is not wholly a number, and versions whose next events are gone. With
      // compactedRV at 5, a watch from 4 gets "too old resource version: 4 (6)". The refusal is a
      // single ERROR event, sent through the outbox.
      if (end == rvText.c_str() || *end != '\0' || w.fromRV < compactedRV) {
        hs::Response r;
        r.body = EventLine("ERROR", StatusBody(410, "Expired",
                                               "too old resource version: " + rvText + " (" +
                                                   std::to_string(compactedRV + 1) + ")"));
        r.SetHeader("Content-Type", "application/json");
        out.emplace_back(std::move(responder), std::move(r));
        return;
      }
    }
    hs::Response head;
    head.SetHeader("Content-Type", "application/json");
    w.stream = responder.Stream(std::move(head), 8u << 20);
    if (!initial.empty()) (void)w.stream.TryWrite(initial);
    std::chrono::milliseconds timeout =
        std::chrono::seconds(std::atoi(req.QueryValue("timeoutSeconds").value_or("0").c_str()));
    // The shorter limit wins: a hold of 500 ms ends a watch that asked for 10 seconds after 500
    // ms. When neither is above zero no timer is set, and the watch stays open until its client
    // leaves or the server ends it.
    if (options.watchHold.count() > 0 && (timeout.count() <= 0 || options.watchHold < timeout)) {
      timeout = options.watchHold;
    }
    if (timeout.count() > 0) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // The timer keeps the id and not a pointer, as the vector moves its elements when it grows
      // or shrinks.
      uint64_t id = w.id;
      w.timer = timers.After(timeout, [weak, id] {
        if (auto self = weak.lock()) self->EndWatch(id);
      });
    }
    watches.push_back(std::move(w));
    // Sends a resumed watch the history it missed. The snapshot, the registration and this flush
    // share one hold of the lock, so no change can fall between them.
    FlushWatches(out);
  }

  // Called by the watch's timer. An id that is no longer listed is ignored, as the watch may have
  // ended first.
  void EndWatch(uint64_t id) {
    std::lock_guard lock(mu);
    for (auto it = watches.begin(); it != watches.end(); ++it) {
      if (it->id == id) {
        it->stream.End();
        watches.erase(it);
        break;
      }
    }
  }
};

FakeApiServer::FakeApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeApiServer::~FakeApiServer() { Stop(); }

Result<std::unique_ptr<FakeApiServer>> FakeApiServer::Start(FakeOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  // Port 0 lets the system choose a free port, which Port reports afterwards.
  so.port = 0;
  so.ioThreads = 2;
  common::tls::SslCtxPtr ctx;
  // HTTPS needs both files; with only one of them set the server speaks plain HTTP.
  if (!impl->options.certFile.empty() && !impl->options.keyFile.empty()) {
    auto cert = common::utils::ReadFile(impl->options.certFile);
    if (!cert) return Fail(cert.error());
    auto key = common::utils::ReadFile(impl->options.keyFile);
    if (!key) return Fail(key.error());
    auto pair = common::tls::Certificate::FromPEM(*cert, *key);
    if (!pair) return Fail(pair.error());
    common::tls::TLSConfig tc = common::tls::NewTLSConfig();
    tc.Certificates.push_back(std::move(*pair));
    auto c = common::tls::NewServerContext(tc);
    if (!c) return Fail(c.error());
    ctx = std::move(*c);
    so.tls = ctx.get();
    impl->https = true;
  }
  // The server belongs to Impl, so a strong pointer in its handler would form a cycle and neither
  // would be freed.
  std::weak_ptr<Impl> weak = impl;
  auto server = hs::Server::Create(so, [weak](hs::Request& req, hs::Responder responder) {
    if (auto self = weak.lock()) self->Handle(req, std::move(responder));
  });
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  if (auto st = impl->server->Start(); !st) return Fail(st.error());
  impl->timers.Start();
  return std::unique_ptr<FakeApiServer>(new FakeApiServer(std::move(impl)));
}

// Ends the watches under the lock but releases it before stopping timers and server, because a
// callback or handler still running needs the lock to finish. A second call, such as the
// destructor's after an explicit stop, returns early.
void FakeApiServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& w : impl_->watches) w.stream.End();
    impl_->watches.clear();
  }
  impl_->timers.Stop();
  if (impl_->server) impl_->server->Stop(std::chrono::milliseconds(200));
  std::lock_guard lock(impl_->mu);
  // Done after the server has stopped, as a request handled until then could still be parked here.
  impl_->hung.clear();
}

uint16_t FakeApiServer::Port() const { return impl_->server->Port(); }

std::string FakeApiServer::URL() const {
  return std::string(impl_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

Status FakeApiServer::WriteKubeconfig(const std::string& path, const std::string& caFile) const {
  std::string text =
      "apiVersion: v1\nkind: Config\ncurrent-context: fake\nclusters:\n- name: fake\n  cluster:\n  "
      "  server: " +
      URL() + "\n";
  if (!caFile.empty()) text += "    certificate-authority: " + caFile + "\n";
  text +=
      "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\nusers:\n- name: "
      "fake\n  user:\n";
  if (!impl_->options.token.empty()) {
    text += "    token: " + impl_->options.token + "\n";
  } else {
    // An empty mapping, since the user entry would otherwise have a null value.
    text += "    {}\n";
  }
  std::ofstream f(path, std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a write error that shows only then is caught by the check
  // below.
  f.close();
  if (!f) return Fail("write " + path + ": failed");
  return Ok();
}

// Creates or replaces an object without the request path, so it is not logged and meets no token
// check or fault. A replacement keeps uid and creation time but is not checked for version or
// labels. An unknown resource or a refused object gives null.
json FakeApiServer::Put(const std::string& resource, json obj) {
  Impl::Outbox out;
  json result;
  {
    std::lock_guard lock(impl_->mu);
    const Kind* kind = FindKind(resource);
    if (kind == nullptr) return json();
    std::string ns = kind->namespaced ? Meta(obj, "namespace") : "";
    if (kind->namespaced && ns.empty()) {
      ns = "default";
      obj["metadata"]["namespace"] = ns;
    }
    json* stored = impl_->Find(resource, ns, Meta(obj, "name"));
    // An object without a name goes to Insert, which can make one from generateName.
    if (stored == nullptr || Meta(obj, "name").empty()) {
      if (impl_->Insert(*kind, ns, obj, out)) return json();
      // Insert has filled in the name, and the stored object already includes what the simulators
      // did.
      result = impl_->objects[resource][Key(ns, Meta(obj, "name"))];
    } else {
      obj["metadata"]["uid"] = Meta(*stored, "uid");
      obj["metadata"]["creationTimestamp"] = Meta(*stored, "creationTimestamp");
      obj["kind"] = kind->kind;
      obj["apiVersion"] = kind->apiVersion;
      *stored = std::move(obj);
      impl_->Emit(resource, "MODIFIED", *stored);
      result = *stored;
      impl_->AfterChange(resource, result, out);
    }
  }
  Impl::Send(out);
  return result;
}

std::optional<json> FakeApiServer::Get(const std::string& resource, const std::string& ns,
                                       const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  json* obj = impl_->Find(resource, ns, name);
  if (obj == nullptr) return std::nullopt;
  return *obj;
}

// Returns copies in key order; an empty namespace means all of them.
std::vector<json> FakeApiServer::List(const std::string& resource, const std::string& ns) const {
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  for (const auto& [key, obj] : impl_->objects[resource]) {
    if (ns.empty() || Meta(obj, "namespace") == ns) out.push_back(obj);
  }
  return out;
}

// The callback runs with the lock held, so it must not call this server's methods. The object
// stays under its old key, so the callback must leave name and namespace alone.
bool FakeApiServer::Modify(const std::string& resource, const std::string& ns,
                           const std::string& name, const std::function<void(json&)>& change) {
  Impl::Outbox out;
  {
    std::lock_guard lock(impl_->mu);
    json* obj = impl_->Find(resource, ns, name);
    if (obj == nullptr) return false;
    change(*obj);
    impl_->Emit(resource, "MODIFIED", *obj);
    json copy = *obj;
    impl_->AfterChange(resource, copy, out);
  }
  Impl::Send(out);
  return true;
}

// Works like a DELETE request with the Background policy: dependents go too, and a pod owned by a
// simulated Deployment is replaced.
bool FakeApiServer::Remove(const std::string& resource, const std::string& ns,
                           const std::string& name) {
  Impl::Outbox out;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->Find(resource, ns, name) == nullptr) return false;
    impl_->RemoveObject(resource, ns, name, "Background", out);
    impl_->FlushWatches(out);
  }
  Impl::Send(out);
  return true;
}

// Calling this again with the same name replaces the node, for example to make it not ready. Pods
// already placed stay where they are, since nodes are read only when a pod is created.
void FakeApiServer::AddNode(const std::string& name, const std::string& ip, bool ready) {
  (void)Put("nodes",
            {{"metadata", {{"name", name}}},
             {"status",
              {{"addresses", json::array({{{"type", "InternalIP"}, {"address", ip}}})},
               {"conditions",
                json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}})}}}});
}

// Faults are tried in the order they were added.
void FakeApiServer::InjectFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeApiServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeApiServer::ReleaseHung() {
  // Taken out under the lock and answered after it, each with status 504. Clearing the faults does
  // not release these requests.
  std::vector<hs::Responder> hung;
  {
    std::lock_guard lock(impl_->mu);
    hung.swap(impl_->hung);
  }
  for (auto& r : hung) r.Send(Impl::Failure(504, "injected hang released"));
}

// Ends the streams but keeps the history, so clients can resume from the last version they saw.
void FakeApiServer::CloseWatches() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->watches) {
    w.timer.Stop();
    w.stream.End();
  }
  impl_->watches.clear();
}

// Open watches lose nothing, as they were flushed when the changes were made. A new watch from the
// current version is still accepted, because only lower ones are refused.
void FakeApiServer::Compact() {
  std::lock_guard lock(impl_->mu);
  impl_->compactedRV = impl_->rv;
  impl_->history.clear();
}

int64_t FakeApiServer::ResourceVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rv;
}

// Applies to pods created from now on; timers already set keep their delay, and no value leaves
// new pods Pending.
void FakeApiServer::SetKubeletDelay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(impl_->mu);
  impl_->options.kubeletDelay = delay;
}

std::vector<LoggedRequest> FakeApiServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// An empty resource counts the verb over all resources. An empty verb counts the requests that got
// none, such as discovery.
int FakeApiServer::CountRequests(const std::string& verb, const std::string& resource) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) {
    return r.verb == verb && (resource.empty() || r.resource == resource);
  }));
}

void FakeApiServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// A watch whose client has left still counts until the next flush notices it or its timer ends it.
int FakeApiServer::OpenWatches() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->watches.size());
}

}  // namespace taskweave::test::support::kube
