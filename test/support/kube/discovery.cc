/*
 * Answers API discovery requests from one constant table of kinds. The lookups walk that table
 * directly, and the documents are built from it anew on each call, so a row added there shows up
 * in both. DiscoveryDocument picks the document by path, taking the group list from Groups and a
 * group version's list from Resources. An unknown path, group or version gives no document.
 */
#include "test/support/kube/discovery.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace taskweave::test::support::kube {
namespace {

using nlohmann::json;

// Rows appear in the resource lists in this order. FindKind returns the first row with a given
// plural, so a plural must stay unique across groups.
constexpr Kind kKinds[] = {
    {"pods", "Pod", "v1", true, "po", "status"},
    {"services", "Service", "v1", true, "svc", "status"},
    {"nodes", "Node", "v1", false, "no", "status"},
    {"endpoints", "Endpoints", "v1", true, "ep", ""},
    {"configmaps", "ConfigMap", "v1", true, "cm", ""},
    {"secrets", "Secret", "v1", true, "", ""},
    {"namespaces", "Namespace", "v1", false, "ns", "status"},
    {"events", "Event", "v1", true, "ev", ""},
    {"serviceaccounts", "ServiceAccount", "v1", true, "sa", ""},
    {"deployments", "Deployment", "apps/v1", true, "deploy", "status scale"},
    {"daemonsets", "DaemonSet", "apps/v1", true, "ds", "status"},
    {"leases", "Lease", "coordination.k8s.io/v1", true, "", ""},
    {"roles", "Role", "rbac.authorization.k8s.io/v1", true, "", ""},
    {"rolebindings", "RoleBinding", "rbac.authorization.k8s.io/v1", true, "", ""},
    {"clusterroles", "ClusterRole", "rbac.authorization.k8s.io/v1", false, "", ""},
    {"clusterrolebindings", "ClusterRoleBinding", "rbac.authorization.k8s.io/v1", false, "", ""},
};

const json kVerbs = {"create", "delete", "deletecollection", "get",
                     "list",   "patch",  "update",           "watch"};

std::string Singular(const Kind& k) {
  std::string s = k.kind;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives one entry per kind of the group version, each followed by its "plural/subresource"
// entries. An unknown group version gives an empty array, which DiscoveryDocument takes as not
// found.
json Resources(std::string_view groupVersion) {
  json list = json::array();
  for (const Kind& k : kKinds) {
    if (groupVersion != k.apiVersion) continue;
    json r = {{"name", k.plural},
              {"singularName", Singular(k)},
              {"namespaced", k.namespaced},
              {"kind", k.kind},
              {"verbs", kVerbs}};
    if (*k.shortName != '\0') r["shortNames"] = json::array({k.shortName});
    list.push_back(std::move(r));
    std::string_view subs = k.subresources;
    // Splits on spaces: "status scale" first yields "status" and leaves "scale", whose search
    // finds no space, so the rest is taken whole and the loop ends.
    while (!subs.empty()) {
      const auto end = subs.find(' ');
      const std::string_view sub = subs.substr(0, end);
      list.push_back({{"name", std::string(k.plural) + "/" + std::string(sub)},
                      {"singularName", ""},
                      {"namespaced", k.namespaced},
                      {"kind", sub == "scale" ? "Scale" : k.kind},
                      {"verbs", {"get", "patch", "update"}}});
      subs = end == std::string_view::npos ? std::string_view() : subs.substr(end + 1);
    }
  }
  return list;
}

// Group name → its versions, in the order of the table.
std::map<std::string, std::vector<std::string>> Groups() {
  std::map<std::string, std::vector<std::string>> groups;
  for (const Kind& k : kKinds) {
    const std::string_view gv = k.apiVersion;
    const auto slash = gv.find('/');
    // Core kinds such as "v1" have no slash and belong under "/api", so they are left out here.
    if (slash == std::string_view::npos) continue;
    auto& versions = groups[std::string(gv.substr(0, slash))];
    const std::string version(gv.substr(slash + 1));
    // Several rows share "apps/v1"; without this check the version would be listed once per row.
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      versions.push_back(version);
    }
  }
  return groups;
}

// Needs at least one version, since the first becomes the preferred one; Groups stores no name
// without a version. The result has no kind of its own because it also serves as an element of the
// group list.
json Group(const std::string& name, const std::vector<std::string>& versions) {
  json vs = json::array();
  for (const auto& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
  return {{"name", name}, {"versions", vs}, {"preferredVersion", vs.front()}};
}

}  // namespace

std::span<const Kind> Kinds() { return kKinds; }

// Matches the exact plural, so "pod" or "po" finds nothing. The pointer leads into the constant
// table and stays valid for the whole run.
const Kind* FindKind(std::string_view plural) {
  for (const Kind& k : kKinds) {
    if (plural == k.plural) return &k;
  }
  return nullptr;
}

std::optional<std::string> DiscoveryDocument(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/api") {
    return json{{"kind", "APIVersions"}, {"versions", {"v1"}}}.dump();
  }
  if (path == "/api/v1") {
    return json{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", Resources("v1")}}
        .dump();
  }
  const auto groups = Groups();
  if (path == "/apis") {
    json list = json::array();
    for (const auto& [name, versions] : groups) list.push_back(Group(name, versions));
    return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}}.dump();
  }
  if (!path.starts_with("/apis/")) return std::nullopt;
  // Skips the six characters of "/apis/": "/apis/apps/v1" leaves "apps/v1", whose slash at 4 gives
  // the group "apps".
  const std::string_view rest = path.substr(6);
  const auto slash = rest.find('/');
  const std::string group(rest.substr(0, slash));
  const auto it = groups.find(group);
  if (it == groups.end()) return std::nullopt;
  if (slash == std::string_view::npos) {
    json g = Group(group, it->second);
    g["kind"] = "APIGroup";
    g["apiVersion"] = "v1";
    return g.dump();
  }
  const std::string groupVersion(rest);
  const json resources = Resources(groupVersion);
  // The whole rest is compared with the table, so a known group with an unknown version
  // ("apps/v2") or a longer path ("apps/v1/x") ends here.
  if (resources.empty()) return std::nullopt;
  return json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", groupVersion},
              {"resources", resources}}
      .dump();
}

}  // namespace taskweave::test::support::kube
