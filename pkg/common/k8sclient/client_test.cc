/*
 * Exercises the client over HTTP against a fake API server that each test starts for itself, so
 * objects and resource versions never carry over between tests. Inside a test the steps build on
 * each other: an object is created, changed and deleted in order, and the version taken from a
 * list or an object decides what a later watch reports. Helper threads supply events while the
 * main thread waits in a watch. The last two tests start from configuration instead, going from
 * service-account files or kubeconfig text to a request over HTTPS.
 */
#include "pkg/common/k8sclient/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/k8sclient/errors.h"
#include "test/support/keys/keys.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::common::k8sclient {
namespace {

using nlohmann::json;
using test::support::kube::FakeApiServer;
using test::support::kube::FakeOptions;
using namespace std::chrono_literals;

// A failed start is recorded as a test failure and gives null. The error text is evaluated only
// when the check fails, so fake.error() is not touched on success.
std::unique_ptr<FakeApiServer> StartFake(FakeOptions options = {}) {
  auto fake = FakeApiServer::Start(std::move(options));
  EXPECT_TRUE(fake) << fake.error().Text();
  return fake ? std::move(*fake) : nullptr;
}

// Other settings in config are kept, but Host is always replaced by the fake's URL.
std::shared_ptr<Client> ClientFor(const FakeApiServer& fake, RestConfig config = {}) {
  config.Host = fake.URL();
  auto c = Client::New(config);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The process id keeps test runs that go on side by side apart, and the removal clears what an
// earlier process with the same id left behind.
std::filesystem::path TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("k8sclient-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file when
// this returns.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

// With both simulations off, the versions and events a test sees come from the requests it makes
// itself.
FakeOptions Plain() {
  FakeOptions o;
  o.simulateDeployments = false;
  o.simulateKubelet = false;
  return o;
}

// Takes one object through create, get, update, patch, list and delete for each kind. Each step
// relies on the state left by the one before.
TEST(KubeClient, VerbsOnEveryResource) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  for (const Resource* r :
       {&kPods, &kServices, &kNodes, &kEndpoints, &kConfigMaps, &kDeployments, &kLeases}) {
    SCOPED_TRACE(std::string(r->plural));
    // Cluster-wide kinds have no namespace, so the empty string is both what is sent and what must
    // come back.
    std::string ns = r->namespaced ? "team" : "";
    // "extra" stands for a field no part of the client knows. It must survive each round trip,
    // which works because objects travel as whole JSON trees.
    json obj = {{"metadata", {{"name", "one"}, {"labels", {{"app", "x"}}}}},
                {"spec", {{"keep", "me"}}},
                {"extra", {{"unknown", 1}}}};
    auto created = client->Create(*r, ns, obj);
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_FALSE(UID(*created).empty());
    EXPECT_FALSE(ResourceVersion(*created).empty());
    EXPECT_EQ(Namespace(*created), ns);
    EXPECT_EQ((*created)["kind"], r->kind);

    auto got = client->Get(*r, ns, "one");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)["extra"]["unknown"], 1);

    // Read-modify-update keeps fields this code does not know.
    json changed = *got;
    changed["spec"]["more"] = true;
    auto updated = client->Update(*r, ns, changed);
    ASSERT_TRUE(updated) << updated.error().Text();
    EXPECT_EQ((*updated)["extra"]["unknown"], 1);
    EXPECT_EQ(UID(*updated), UID(*created));
    // An update keeps the identity of the object but gives it a new version.
    EXPECT_NE(ResourceVersion(*updated), ResourceVersion(*created));

    // In a merge patch null deletes a key. "more", set by the update above and not named in the
    // patch, must stay.
    auto patched = client->Patch(*r, ns, "one", PatchType::kMerge, R"({"spec":{"keep":null}})");
    ASSERT_TRUE(patched) << patched.error().Text();
    EXPECT_FALSE((*patched)["spec"].contains("keep"));
    EXPECT_EQ((*patched)["spec"]["more"], true);

    // The empty namespace lists across all of them, so the object made in "team" is found. There
    // is exactly one, as this kind has not been used before on this fake.
    auto list = client->List(*r, "");
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ((*list)["items"].size(), 1u);
    EXPECT_FALSE((*list)["metadata"]["resourceVersion"].get<std::string>().empty());

    ASSERT_TRUE(client->Delete(*r, ns, "one"));
    auto gone = client->Get(*r, ns, "one");
    ASSERT_FALSE(gone);
    // The reason and the code are checked separately, as an error carries both.
    EXPECT_TRUE(IsNotFound(gone.error()));
    EXPECT_EQ(HTTPStatus(gone.error()), 404);
  }
}

TEST(KubeClient, StatusErrorsKeepCodeAndReason) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  json pod = {{"metadata", {{"name", "p"}}}};
  auto first = client->Create(kPods, "ns", pod);
  ASSERT_TRUE(first);

  // The name is taken. Kubernetes answers both this and a stale update with 409, so only the
  // reason in the body tells the two apart.
  auto dup = client->Create(kPods, "ns", pod);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsAlreadyExists(dup.error()));
  EXPECT_FALSE(IsConflict(dup.error()));
  EXPECT_EQ(dup.error().Text(), "pods \"p\" already exists");

  // Two writers from one version: the second is stale.
  json a = *first, b = *first;
  // Both copies carry the resourceVersion of the creation. Updating a moves the stored version on,
  // which leaves b stale.
  a["spec"] = {{"v", 1}};
  b["spec"] = {{"v", 2}};
  ASSERT_TRUE(client->Update(kPods, "ns", a));
  auto stale = client->Update(kPods, "ns", b);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));
  EXPECT_EQ(HTTPStatus(stale.error()), 409);

  // Neither a name nor generateName is given. Create does not check this before sending, unlike
  // Update, so the refusal is the server's 422.
  auto nameless = client->Create(kPods, "ns", json{{"metadata", json::object()}});
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(IsInvalid(nameless.error()));
  EXPECT_EQ(HTTPStatus(nameless.error()), 422);

  // A label value has to begin and end with a letter or digit, which "-x-" does not.
  auto badLabel =
      client->Create(kPods, "ns", json{{"metadata", {{"name", "q"}, {"labels", {{"a", "-x-"}}}}}});
  ASSERT_FALSE(badLabel);
  EXPECT_TRUE(IsInvalid(badLabel.error()));

  // A delete whose precondition is stale is a conflict too.
  auto pre = client->Delete(kPods, "ns", "p", DeleteOptions{"", ResourceVersion(*first)});
  ASSERT_FALSE(pre);
  EXPECT_TRUE(IsConflict(pre.error()));

  // Patch needs an existing object: an unknown name is an error and creates nothing.
  auto missing = client->Patch(kPods, "ns", "nobody", PatchType::kMerge, "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Injected faults surface with their status; a transport failure has none.
  fake->InjectFault({"get", "pods", 1, 503, false});
  auto unavailable = client->Get(kPods, "ns", "p");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(HTTPStatus(unavailable.error()), 503);
  // The fault was set for one request, so the same Get works again.
  EXPECT_TRUE(client->Get(kPods, "ns", "p"));
  RestConfig nowhere;
  nowhere.Host = "http://127.0.0.1:1";
  auto closed = Client::New(nowhere);
  // Creating the client succeeds although nothing answers at this host; the failure belongs to the
  // first request.
  ASSERT_TRUE(closed);
  auto refused = (*closed)->Get(kPods, "ns", "p");
  ASSERT_FALSE(refused);
  // 0 means that no HTTP answer arrived at all, which sets this apart from the 503 above.
  EXPECT_EQ(HTTPStatus(refused.error()), 0);
}

// The same object is created twice, and the server has to make up a different name each time.
TEST(KubeClient, GenerateName) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  json obj = {{"metadata", {{"generateName", "web-"}}}};
  auto a = client->Create(kPods, "ns", obj);
  auto b = client->Create(kPods, "ns", obj);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Name(*a).starts_with("web-"));
  // The 4 characters of "web-" plus a suffix of 5 made by the server.
  EXPECT_EQ(Name(*a).size(), 9u);
  EXPECT_NE(Name(*a), Name(*b));
}

TEST(KubeClient, Selectors) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  struct Pod {
    const char* ns;
    const char* name;
    json labels;
    const char* node;
  };
  // Spread so that each selector below picks a different mix: two namespaces, two nodes, one pod
  // with a second label and one, p4, with no labels.
  const Pod pods[] = {{"a", "p1", {{"app", "web"}, {"tier", "front"}}, "n1"},
                      {"a", "p2", {{"app", "db"}}, "n2"},
                      {"b", "p3", {{"app", "web"}}, "n2"},
                      {"b", "p4", json::object(), "n1"}};
  for (const auto& p : pods) {
    ASSERT_TRUE(client->Create(kPods, p.ns,
                               {{"metadata", {{"name", p.name}, {"labels", p.labels}}},
                                {"spec", {{"nodeName", p.node}}}}));
  }
  struct Case {
    std::string ns, labels, fields;
    std::vector<std::string> want;
  };
  // Commas mean "and": "app==web,tier=front" leaves only p1. A missing label counts as "not
  // equal", so "app!=web" and "app notin (web)" both give p2 and p4, the latter having no app
  // label at all. "tier" asks that the label exists, "!app" that it does not.
  const Case cases[] = {
      {"", "", "", {"p1", "p2", "p3", "p4"}},
      {"a", "", "", {"p1", "p2"}},
      {"", "app=web", "", {"p1", "p3"}},
      {"", "app==web,tier=front", "", {"p1"}},
      {"", "app!=web", "", {"p2", "p4"}},
      {"", "app in (db, web)", "", {"p1", "p2", "p3"}},
      {"", "app notin (web)", "", {"p2", "p4"}},
      {"", "tier", "", {"p1"}},
      {"", "!app", "", {"p4"}},
      {"", "", "spec.nodeName=n2", {"p2", "p3"}},
      {"", "app=web", "metadata.namespace=b", {"p3"}},
      {"", "", "metadata.name!=p1,spec.nodeName=n1", {"p4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels + " | " + c.fields);
    auto list = client->List(kPods, c.ns, {c.labels, c.fields, ""});
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<std::string> names;
    for (const auto& item : (*list)["items"]) names.push_back(Name(item));
    // Sorted so that the order in which the server lists the pods does not matter; the expected
    // names are written in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
  // A set needs its parentheses, so the server rejects this selector with 400.
  auto bad = client->List(kPods, "", {"app in web", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(HTTPStatus(bad.error()), 400);
  // The selector went out encoded and came back intact.
  auto reqs = fake->Requests();
  // The rejected list was the last request, hence back(). Its spaces appear as "+" in the query.
  EXPECT_NE(reqs.back().query.find("labelSelector=app+in+web"), std::string::npos)
      << reqs.back().query;
}

// Checks both the effect of each patch type and the content type it is sent with.
TEST(KubeClient, Patches) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  ASSERT_TRUE(client->Create(kConfigMaps, "ns",
                             {{"metadata", {{"name", "c"}, {"labels", {{"a", "1"}, {"b", "2"}}}}},
                              {"data", {{"x", "1"}, {"y", "2"}}},
                              {"list", {1, 2, 3}}}));
  struct Case {
    const char* name;
    PatchType type;
    const char* patch;
    std::string contentType;
    json wantData;
    json wantList;
  };
  // The cases share one object, and each starts from the result of the one before, so their order
  // matters. Data goes from x=1, y=2 to x=1, z=3 and then x=7, z=3; the list goes from 1, 2, 3 to
  // 9 and then 9, 4.
  const Case cases[] = {
      {"merge: maps merged, null deletes",
       PatchType::kMerge,
       R"({"data":{"y":null,"z":"3"}})",
       "application/merge-patch+json",
       {{"x", "1"}, {"z", "3"}},
       {1, 2, 3}},
      {"strategic: lists replaced",
       PatchType::kStrategicMerge,
       R"({"list":[9]})",
       "application/strategic-merge-patch+json",
       {{"x", "1"}, {"z", "3"}},
       {9}},
      {"json patch",
       PatchType::kJSON,
       R"([{"op":"replace","path":"/data/x","value":"7"},{"op":"add","path":"/list/-","value":4}])",
       "application/json-patch+json",
       {{"x", "7"}, {"z", "3"}},
       {9, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Patch(kConfigMaps, "ns", "c", c.type, c.patch);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ((*res)["data"], c.wantData);
    EXPECT_EQ((*res)["list"], c.wantList);
    // Reads the header as the server received it, which ties each PatchType to its media type.
    EXPECT_EQ(fake->Requests().back().contentType, c.contentType);
  }
  // The "test" operation compares x, which is "7" by now, with "0". The mismatch fails the whole
  // patch with 422.
  auto failedTest = client->Patch(kConfigMaps, "ns", "c", PatchType::kJSON,
                                  R"([{"op":"test","path":"/data/x","value":"0"}])");
  ASSERT_FALSE(failedTest);
  EXPECT_EQ(HTTPStatus(failedTest.error()), 422);
}

TEST(KubeClient, DeletePropagation) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  auto owner = client->Create(kDeployments, "ns", {{"metadata", {{"name", "d"}}}});
  ASSERT_TRUE(owner);
  // A dependent points to its owner by uid as well as by name, so the uid must be the one the
  // server gave to this very deployment.
  json ref = {
      {"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "d"}, {"uid", UID(*owner)}};
  for (const char* name : {"p1", "p2"}) {
    ASSERT_TRUE(
        client->Create(kPods, "ns", {{"metadata", {{"name", name}, {"ownerReferences", {ref}}}}}));
  }
  auto rv = ResourceVersion(*client->List(kPods, "ns"));

  // Orphan leaves the pods without the reference.
  ASSERT_TRUE(client->Delete(kDeployments, "ns", "d", {"Orphan", ""}));
  auto pods = client->List(kPods, "ns");
  ASSERT_TRUE(pods);
  ASSERT_EQ((*pods)["items"].size(), 2u);
  // Indexing a missing key of a mutable tree yields null, and null counts as empty, so this holds
  // whether the list was emptied or removed.
  EXPECT_TRUE((*pods)["items"][0]["metadata"]["ownerReferences"].empty());

  // Foreground: the owner is marked first, dependents go, then the owner.
  owner = client->Create(kDeployments, "ns", {{"metadata", {{"name", "d"}}}});
  ASSERT_TRUE(owner);
  // The new deployment has the old name but another uid. Only p1 is tied to it below, so that p2
  // can show that unrelated pods are spared.
  ref["uid"] = UID(*owner);
  ASSERT_TRUE(client->Patch(kPods, "ns", "p1", PatchType::kMerge,
                            json{{"metadata", {{"ownerReferences", {ref}}}}}.dump()));
  auto start = client->List(kDeployments, "ns");
  ASSERT_TRUE(start);
  // Taken before the delete. The watch opens only afterwards, but starting from this version it
  // still reports both steps of the deletion.
  std::string from = (*start)["metadata"]["resourceVersion"];
  ASSERT_TRUE(client->Delete(kDeployments, "ns", "d", {"Foreground", ""}));
  auto w = client->Watch(kDeployments, "ns", {"", "", from});
  ASSERT_TRUE(w) << w.error().Text();
  auto first = (*w)->Next();
  // The first test rules out an error, the second the end of the stream; only then is there an
  // event to look at.
  ASSERT_TRUE(first && *first);
  // Setting deletionTimestamp is a change to the owner, so it shows as a modification before the
  // deletion event.
  EXPECT_EQ((*first)->type, EventType::kModified);
  EXPECT_TRUE((*(*first)->object)["metadata"].contains("deletionTimestamp"));
  auto second = (*w)->Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, EventType::kDeleted);
  // p1 went with its owner, while p2, which has no owner reference since the orphaning, is still
  // there.
  EXPECT_FALSE(client->Get(kPods, "ns", "p1"));
  EXPECT_TRUE(client->Get(kPods, "ns", "p2"));
  (void)rv;
}

// Covers three courses of a watch: an event that comes later, a stream closed by the server, and a
// start version that is no longer kept.
TEST(KubeClient, WatchStreamsEndsAndExpires) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  ASSERT_TRUE(client->Create(kConfigMaps, "ns", {{"metadata", {{"name", "seed"}}}}));
  auto list = client->List(kConfigMaps, "ns");
  ASSERT_TRUE(list);
  // The version of the list already includes "seed", so a watch from here reports only what
  // happens later.
  std::string rv = (*list)["metadata"]["resourceVersion"];

  // A watch that waits for its first event.
  std::jthread writer([&] {
    while (fake->OpenWatches() == 0) std::this_thread::sleep_for(1ms);
    (void)client->Create(kConfigMaps, "ns", {{"metadata", {{"name", "a"}}}});
  });
  auto w = client->Watch(kConfigMaps, "ns", {"", "", rv});
  ASSERT_TRUE(w) << w.error().Text();
  // Blocks until the writer has created "a", which it does only once the fake counts an open
  // watch.
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev && *ev) << (ev ? "ended" : ev.error().Text());
  EXPECT_EQ((*ev)->type, EventType::kAdded);
  EXPECT_EQ(Name(*(*ev)->object), "a");
  writer.join();

  // A forced close ends the stream without an error. The first watch may still count as open,
  // so the closer closes until the second one has ended.
  std::atomic<bool> ended{false};
  std::jthread closer([&] {
    while (!ended) {
      if (fake->OpenWatches() > 0) fake->CloseWatches();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Starts at the version of "a" itself, so no event is due and the stream stays idle until it is
  // closed.
  auto w2 = client->Watch(kConfigMaps, "ns", {"", "", ResourceVersion(*(*ev)->object)});
  ASSERT_TRUE(w2) << w2.error().Text();
  auto end = (*w2)->Next();
  // Set before the checks that follow: the closer loops until it sees this flag, and the
  // destructor of a jthread joins, so a failed check that returned earlier would wait for ever.
  ended = true;
  ASSERT_TRUE(end) << end.error().Text();
  // A success without a value is the normal end of a stream; the caller may open a new watch.
  EXPECT_FALSE(end->has_value());
  closer.join();

  // After compaction the old version is gone: 410.
  fake->Compact();
  auto w3 = client->Watch(kConfigMaps, "ns", {"", "", rv});
  // Opening still succeeds. The expiry comes as an error event inside the stream, so the first
  // Next reports it.
  ASSERT_TRUE(w3);
  auto expired = (*w3)->Next();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsGone(expired.error()));
}

// The same 200 ms time-out must cut off an ordinary request that hangs and must leave a watch
// alone.
TEST(KubeClient, RequestTimeoutButNotOnWatches) {
  FakeOptions o = Plain();
  o.watchHold = 5s;
  auto fake = StartFake(o);
  RestConfig config;
  config.Timeout = 200ms;
  auto client = ClientFor(*fake, config);
  fake->InjectFault({"get", "pods", 1, 0, true});
  auto start = std::chrono::steady_clock::now();
  auto hung = client->Get(kPods, "ns", "p");
  EXPECT_FALSE(hung);
  // A wide margin over the 200 ms, so that a slow machine does not fail the test while a request
  // without a limit still would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  fake->ReleaseHung();

  // A watch outlives the time-out.
  std::string from = std::to_string(fake->ResourceVersion());
  std::jthread writer([&] {
    // Twice the time-out: a watch bound by it would have ended before this event came.
    std::this_thread::sleep_for(400ms);
    // Puts the pod straight into the fake without using the client, so the namespace has to be in
    // the metadata.
    fake->Put("pods", {{"metadata", {{"name", "late"}, {"namespace", "ns"}}}});
  });
  // The thread was declared after the fake and the client, so it is joined before either is
  // destroyed, even when a check below returns early.
  auto w = client->Watch(kPods, "ns", {"", "", from});
  ASSERT_TRUE(w) << w.error().Text();
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev && *ev) << (ev ? "ended" : ev.error().Text());
  EXPECT_EQ(Name(*(*ev)->object), "late");
}

TEST(KubeClient, ServicesGetLoopbackClusterIPs) {
  auto fake = StartFake(Plain());
  auto client = ClientFor(*fake);
  auto a = client->Create(kServices, "ns", {{"metadata", {{"name", "a"}}}});
  auto b = client->Create(kServices, "ns", {{"metadata", {{"name", "b"}}}});
  ASSERT_TRUE(a && b);
  // Neither service asked for an address, so both values were assigned by the fake.
  std::string ipA = (*a)["spec"]["clusterIP"], ipB = (*b)["spec"]["clusterIP"];
  EXPECT_TRUE(ipA.starts_with("127.0.0."));
  EXPECT_NE(ipA, ipB);
  // The list form must repeat the single address as its first entry.
  EXPECT_EQ((*a)["spec"]["clusterIPs"][0], ipA);
}

// Goes from the files of a mounted service account to a listing over TLS, with a token that
// changes while the client lives.
TEST(KubeClient, InClusterOverHTTPSWithRotatingToken) {
  auto dir = TempDir("incluster");
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs) << certs.error().Text();
  FakeOptions o = Plain();
  o.certFile = certs->serverCert;
  o.keyFile = certs->serverKey;
  // The server accepts only this token, while the service account starts with another. The first
  // request must therefore fail, which proves that the old file content was really in use.
  o.token = "right-token";
  auto fake = StartFake(o);
  auto sa = dir / "sa";
  std::filesystem::create_directories(sa);
  // The newline at the end must not reach the Authorization header, hence the trimming of tokens.
  WriteText(sa / "token", "old-token\n");
  std::filesystem::copy_file(certs->caCert, sa / "ca.crt");

  ConfigSources sources;
  sources.serviceAccountDir = sa.string();
  std::string port = std::to_string(fake->Port());
  // Replaces the process environment, so the test behaves the same inside and outside a real
  // cluster.
  sources.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "KUBERNETES_SERVICE_HOST") return "127.0.0.1";
    if (name == "KUBERNETES_SERVICE_PORT") return port;
    return std::nullopt;
  };
  auto config = GetKubeConfig(sources);
  ASSERT_TRUE(config) << config.error().Text();
  // Host and port come from the two variables, and HTTPS is implied.
  EXPECT_EQ(config->Host, "https://127.0.0.1:" + port);
  auto client = Client::New(*config);
  ASSERT_TRUE(client);
  auto denied = (*client)->List(kPods, "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(ReasonOf(denied.error()), StatusReason::kUnauthorized);

  // The token file is rotated: the next request uses the new token.
  WriteText(sa / "token", "right-token\n");
  // The client reads the token again only when the file's time differs. Two writes close together
  // could get the same time on a coarse file system, so the new time is moved a second ahead.
  auto later = std::filesystem::file_time_type::clock::now() + 1s;
  std::filesystem::last_write_time(sa / "token", later);
  auto ok = (*client)->List(kPods, "");
  ASSERT_TRUE(ok) << ok.error().Text();

  // An unreadable CA fails the configuration rather than trusting the system roots.
  std::filesystem::remove(sa / "ca.crt");
  auto noCA = InClusterConfig(sources);
  EXPECT_FALSE(noCA);
  // Outside a cluster the variables are missing.
  ConfigSources none;
  none.getenv = [](const std::string&) { return std::optional<std::string>(); };
  auto outside = InClusterConfig(none);
  ASSERT_FALSE(outside);
  // The message must name the variable that was looked for.
  EXPECT_NE(outside.error().Text().find("KUBERNETES_SERVICE_HOST"), std::string::npos);
}

// Padded standard base64, as the "-data" fields of a kubeconfig expect.
std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, read out as four groups of 6 from the top: "Man" is 0x4D616E, which
  // gives 19, 22, 5, 46 and so "TWFu". The casts to unsigned char keep bytes above 127 from
  // turning negative and spilling into their neighbours.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
  }
  // One byte is left: 8 bits fill two characters and the rest is padding, so "M" gives "TQ==".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits fill three characters, so "Ma" gives "TWE=". When the length is
    // a multiple of 3, neither branch runs.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs kubeconfig texts through loading and a real request, then checks how several files and the
// home directory are used.
TEST(KubeClient, KubeconfigVariants) {
  auto dir = TempDir("kubeconfig");
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'b'));
  ASSERT_TRUE(certs) << certs.error().Text();
  FakeOptions o = Plain();
  o.certFile = certs->serverCert;
  o.keyFile = certs->serverKey;
  o.token = "tok";
  auto fake = StartFake(o);
  std::string server = fake->URL();
  // cluster and user are YAML fragments placed under "cluster:" and "user:", so each line in them
  // must be indented by four spaces and end with a newline. The only context defined is "c";
  // another name makes current-context point nowhere.
  auto config = [&](const std::string& cluster, const std::string& user,
                    const std::string& context = "c") {
    return "apiVersion: v1\nkind: Config\ncurrent-context: " + context +
           "\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
           "clusters:\n- name: k\n  cluster:\n    server: " +
           server + "\n" + cluster + "users:\n- name: u\n  user:\n" + user;
  };
  // The kubeconfig names this file by a relative path, which has to be resolved against the
  // directory of the kubeconfig and not the working directory.
  WriteText(dir / "token.txt", "tok\n");
  struct Case {
    const char* name;
    std::string text;
    bool configOk;
    bool requestOk;
  };
  // Two stages can fail. A wrong CA or token loads well and is found out only by the server
  // connection or the server's answer; a missing CA file or an unknown context already stops the
  // loading, so no client is made.
  const Case cases[] = {
      {"CA file and token",
       config("    certificate-authority: " + certs->caCert + "\n", "    token: tok\n"), true,
       true},
      {"CA data and token file",
       config("    certificate-authority-data: " + Base64(ReadAll(certs->caCert)) + "\n",
              "    tokenFile: token.txt\n"),
       true, true},
      {"client certificate as data",
       config("    certificate-authority: " + certs->caCert + "\n",
              "    token: tok\n    client-certificate-data: " + Base64(ReadAll(certs->clientCert)) +
                  "\n    client-key-data: " + Base64(ReadAll(certs->clientKey)) + "\n"),
       true, true},
      {"client certificate as files",
       config("    certificate-authority: " + certs->caCert + "\n",
              "    token: tok\n    client-certificate: " + certs->clientCert +
                  "\n    client-key: " + certs->clientKey + "\n"),
       true, true},
      {"another CA: the server is not trusted",
       config("    certificate-authority: " + certs->otherCaCert + "\n", "    token: tok\n"), true,
       false},
      {"wrong token",
       config("    certificate-authority: " + certs->caCert + "\n", "    token: bad\n"), true,
       false},
      {"missing CA file",
       config("    certificate-authority: " + (dir / "none.crt").string() + "\n",
              "    token: tok\n"),
       false, false},
      {"unknown context", config("", "    token: tok\n", "other"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so nothing of the previous one remains.
    WriteText(dir / "config", c.text);
    auto cfg = BuildConfigFromFlags("", (dir / "config").string());
    ASSERT_EQ(bool(cfg), c.configOk) << (cfg ? "" : cfg.error().Text());
    if (!cfg) continue;
    auto client = Client::New(*cfg);
    ASSERT_TRUE(client) << client.error().Text();
    // Any listing would do: what counts is whether the TLS handshake and the token are accepted.
    EXPECT_EQ(bool((*client)->List(kNodes, "")), c.requestOk);
  }

  // KUBECONFIG "a:b": a missing entry is skipped and the first file that sets a value wins.
  WriteText(dir / "first",
            config("    certificate-authority: " + certs->caCert + "\n", "    token: tok\n"));
  // Uses the cluster name "k" again with another server, and a current-context that does not
  // exist. If either value won over the first file, the checks below would fail.
  WriteText(dir / "second",
            "current-context: elsewhere\nclusters:\n- name: k\n  cluster:\n    server: "
            "http://127.0.0.1:1\n");
  // "absent" is never created, and it stands first so that skipping it is tested before a usable
  // file is found.
  std::string list =
      (dir / "absent").string() + ":" + (dir / "first").string() + ":" + (dir / "second").string();
  ConfigSources sources;
  sources.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "KUBECONFIG") return list;
    return std::nullopt;
  };
  auto merged = GetKubeConfig(sources);
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(merged->Host, server);
  EXPECT_EQ(merged->BearerToken, "tok");

  // Without KUBECONFIG the home directory's .kube/config is used.
  std::filesystem::create_directories(dir / "home" / ".kube");
  std::filesystem::copy_file(dir / "first", dir / "home" / ".kube" / "config");
  std::string home = (dir / "home").string();
  // KUBECONFIG now counts as unset, so the lookup has to fall back to HOME.
  sources.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
  auto fromHome = GetKubeConfig(sources);
  ASSERT_TRUE(fromHome) << fromHome.error().Text();
  EXPECT_EQ(fromHome->Host, server);
}

}  // namespace
}  // namespace taskweave::common::k8sclient
