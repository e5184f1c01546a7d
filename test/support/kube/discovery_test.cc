/*
 * Checks the discovery documents against the table of kinds through a running fake server. It
 * collects the group versions, gathers the resources each one lists, and then compares them with
 * Kinds and fetches each kind's list path.
 */
#include "test/support/kube/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "test/support/http/client.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::test::support::kube {
namespace {

using nlohmann::json;

// A client maps apiVersion and kind to a path through these documents: every kept kind is
// listed once under its own group version, and served there only.
TEST(FakeApiDiscovery, ListsEveryKindUnderItsGroupVersion) {
  auto fake = FakeApiServer::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  const uint16_t port = (*fake)->Port();
  // A failed fetch is reported here and gives a default reply, so the checks that follow still
  // have a value to look at.
  auto get = [&](const std::string& path) {
    auto r = http::Fetch(port, "GET", path);
    EXPECT_TRUE(r) << path;
    return r ? *r : http::Reply{};
  };
  auto doc = [&](const std::string& path) {
    http::Reply r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  };

  EXPECT_EQ(doc("/api")["versions"], json::array({"v1"}));
  // The core version is put in by hand because "/apis" lists named groups only.
  std::set<std::string> groupVersions = {"v1"};
  const json groups = doc("/apis")["groups"];
  ASSERT_FALSE(groups.empty());
  for (const json& g : groups) {
    ASSERT_FALSE(g["versions"].empty());
    EXPECT_EQ(g["preferredVersion"], g["versions"][0]);
    EXPECT_EQ(doc("/apis/" + g["name"].get<std::string>())["name"], g["name"]);
    for (const json& v : g["versions"]) groupVersions.insert(v["groupVersion"]);
  }
  std::map<std::string, json> listed;  // "groupVersion kind" -> resource
  for (const std::string& gv : groupVersions) {
    const json list = doc(gv == "v1" ? "/api/v1" : "/apis/" + gv);
    EXPECT_EQ(list["groupVersion"], gv);
    for (const json& r : list["resources"]) {
      // Subresources such as "pods/status" carry their parent's kind and would make the insertion
      // below fail as a duplicate.
      if (r["name"].get<std::string>().find('/') != std::string::npos) continue;
      EXPECT_TRUE(listed.emplace(gv + " " + r["kind"].get<std::string>(), r).second);
    }
  }
  // Equal sizes, together with the lookup of each kind below, also rule out a listed kind that the
  // table lacks.
  ASSERT_EQ(listed.size(), Kinds().size());
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.plural);
    const std::string gv = k.apiVersion;
    ASSERT_TRUE(listed.contains(gv + " " + k.kind));
    const json& r = listed[gv + " " + k.kind];
    EXPECT_EQ(r["name"], k.plural);
    EXPECT_EQ(r["namespaced"], k.namespaced);
    const std::string base = gv == "v1" ? "/api/v1" : "/apis/" + gv;
    // The namespace "ns" was not created; a list there still answers 200 with no items.
    const std::string scope = k.namespaced ? "/namespaces/ns" : "";
    EXPECT_EQ(get(base + scope + "/" + k.plural).status, 200);
    // The same plural under another group version is no resource.
    const std::string other = gv == "v1" ? "/apis/apps/v1" : "/api/v1";
    EXPECT_EQ(get(other + scope + "/" + k.plural).status, 404);
  }
  // First an unknown group, then a known group with an unknown version; these take different
  // branches in DiscoveryDocument.
  EXPECT_EQ(get("/apis/nothing.example/v1").status, 404);
  EXPECT_EQ(get("/apis/apps/v2").status, 404);
}

}  // namespace
}  // namespace taskweave::test::support::kube
