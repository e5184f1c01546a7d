// The layer routes over HTTP with the route table of the module: creation of numbered versions
// (stored in s3rver or locally), reads, listings, updates, deletions with their marks, the
// checks of names, runtimes and owner flags, a manager that cannot sign, and two writers of
// one layer at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "test/support/http/client.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace os = ::taskweave::test::support::objstore;
namespace zipfile = ::taskweave::test::support::zipfile;
namespace http = ::taskweave::test::support::http;
using json = nlohmann::json;

// Lets deletions succeed and fails just the making of download URLs, so a test sees the effect of
// that one failure.
class FailingManager final : public pkgstore::Manager {
 public:
  Status Delete(std::string_view, std::string_view) const override { return Ok(); }
  Result<std::string> DownloadURL(std::string_view, std::string_view) const override {
    return Fail(pkgstore::kDownloadURLFailed, "signing failed");
  }
};

// Every test starts with local storage and a fresh set of package components; tests that need
// object storage or a failing manager swap parts of it. Requests go through Call, and Marks looks
// into etcd for objects still waiting for clean-up.
class LayerRoutesTest : public ApiTest {
 protected:
  // The configuration, the directory and the package components must exist before StartServing.
  // The three runtimes are the ones a creation may name here; anything else, such as "x", is
  // refused as not configured.
  void SetUp() override {
    ApiTest::SetUp();
    config::Configs cfg;
    cfg.CompatibleRuntimeType = {"python3.9", "nodejs14", "java11"};
    cfg.URN = {"urn", "zone1", ""};
    config::SetConfig(cfg);
    // The process id keeps test processes running side by side out of each other's directory.
    tmp_ = ::testing::TempDir() + "layers-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    UseLocalStorage();
    StartServing();
  }
  // The base class is torn down first, and the directory the package builder works in is removed
  // after it.
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove_all(tmp_);
  }

  void UseLocalStorage() {
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 20, 1 << 20, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewNoopUploaderBuilder(), pkgstore::NewNoopManager(),
         pkgstore::NewNoopChooser()});
  }

  // Hides the base class's Call and puts "/layers" in front, so a path may also be a bare query
  // such as "?ownerFlag=1". A null body is sent as empty text, not as the JSON word null.
  Answer Call(std::string_view method, const std::string& path, const json& body = nullptr) {
    return ApiTest::Call(method, "/layers" + path, body.is_null() ? std::string() : body.dump());
  }
  // The archive travels as Base64 text inside the JSON. The default runtime is one of those
  // configured in SetUp.
  static json CreateBody(const std::string& zip, json runtimes = {"python3.9"}) {
    return {{"zipFile", common::jsoncodec::Base64Encode(zip)},
            {"compatibleRuntimes", runtimes},
            {"description", "d"},
            {"licenseInfo", "MIT"}};
  }
  // A small archive with a single file. Tests keep the returned bytes to compare them with the
  // stored size and the downloaded content.
  static std::string Zip() {
    auto z = zipfile::Bytes({{"python/lib.py", "X = 1\n"}});
    EXPECT_TRUE(z);
    return *z;
  }
  // Counts the objects recorded for clean-up below the root of this test's store. A failed read
  // returns 0, but the EXPECT has already failed the test by then, so it cannot pass for "no
  // marks".
  std::size_t Marks() {
    auto keys = rs::SharedClient().GetKeys(rs::Call(), store_.root + "/UncontrolledObject/",
                                           {common::etcd3::WithPrefix()});
    EXPECT_TRUE(keys);
    return keys ? keys->size() : 0;
  }
  // An empty message means that only the status and the code are compared; the callers use it
  // where the wording does not matter.
  static void ExpectError(const Answer& a, int code, const std::string& message, const char* what) {
    EXPECT_EQ(a.status, 500) << what << ": " << a.raw;
    EXPECT_EQ(a.body.value("code", -1), code) << what << ": " << a.raw;
    if (!message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), message) << what;
    }
  }

  std::string tmp_;
};

// Follows an archive through real object storage: uploaded by a creation, fetched through its
// signed URL, and gone after the deletion.
TEST_F(LayerRoutesTest, VersionsInObjectStorage) {
  auto& s3rver = os::SharedS3rver();
  const std::string bucket = os::TestBucket();
  common::strix::Wrapper w;
  auto cli = w.NewStrixClient(
      {false, os::kS3rverAccessKey, os::kS3rverSecretKey, s3rver.Endpoint(), "", false, 0, 5});
  ASSERT_TRUE(cli) << cli.error().Text();
  auto store = pkgstore::NewStrixObjectStore(std::move(*cli));
  // The bucket is tied to the test tenant's business ID. The same chooser goes to the uploader and
  // into the installed components, so both pick from one list.
  auto chooser = pkgstore::NewStrixBucketChooser(
      {{bucket, tenant_.BusinessID, "app", "s", "http://u", 1, "", "", ""}});
  // Starts from a copy of the installed parts and replaces three of them. The zip package builder
  // from SetUp stays, with its temporary directory.
  pkgstore::Components parts = pkgstore::Current();
  parts.chooser = chooser;
  parts.uploaders = pkgstore::NewS3UploaderBuilder(store, chooser);
  parts.manager = pkgstore::NewS3Manager(store, 600);
  pkgstore::Install(parts);

  const std::string zip = Zip();
  auto v1 = Call("POST", "/mylayer/versions", CreateBody(zip));
  ASSERT_EQ(v1.status, 200) << v1.raw;
  EXPECT_EQ(v1.body["result"]["versionNumber"], 1);
  EXPECT_EQ(v1.body["result"]["layerVersionUrn"], "urn:zone1:b1:t1:layer:mylayer:1");
  auto v2 = Call("POST", "/mylayer/versions", CreateBody(zip, {"nodejs14", "python3.9"}));
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_EQ(v2.body["result"]["versionNumber"], 2);
  EXPECT_EQ(Marks(), 0u);  // removed once the record names the archive

  // Version 0 asks for the latest, here 2.
  auto latest = Call("GET", "/mylayer/versions/0");
  ASSERT_EQ(latest.status, 200) << latest.raw;
  EXPECT_EQ(latest.body["result"]["versionNumber"], 2);
  EXPECT_EQ(latest.body["result"]["layerSize"], zip.size());
  const std::string url = latest.body["result"]["downloadUrl"];
  const std::string prefix = s3rver.Endpoint();
  // rfind with position 0 tests whether the URL begins with the endpoint. That part is cut off
  // below because the test client takes the port and the request target separately.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto fetched =
      http::Fetch(static_cast<uint16_t>(s3rver.Port()), "GET", url.substr(prefix.size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, zip);

  // The same URL is fetched again after the deletion: the 404 shows that the object itself is
  // gone, not just its record, and the count of 0 that no mark stayed behind.
  auto del = Call("DELETE", "/mylayer/versions/2");
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(Marks(), 0u);
  auto gone = http::Fetch(static_cast<uint16_t>(s3rver.Port()), "GET", url.substr(prefix.size()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  ExpectError(Call("GET", "/mylayer/versions/2"), 4113,
              "this version [2] of layer [mylayer] does not exist", "deleted version");
  // Deleting the highest version reuses its number.
  auto again = Call("POST", "/mylayer/versions", CreateBody(zip));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["result"]["versionNumber"], 2);
  // Deleting the layer takes its remaining versions along. The later read is told that the layer
  // is missing, a different message from the one for a single missing version.
  ASSERT_EQ(Call("DELETE", "/mylayer").status, 200);
  EXPECT_EQ(Marks(), 0u);
  ExpectError(Call("GET", "/mylayer/versions/0"), 4113, "can not find this layer", "deleted layer");
}

TEST_F(LayerRoutesTest, ReadsUpdatesAndListings) {
  const std::string zip = Zip();
  // "mylayer" appears twice and so gets versions 1 and 2. The store then holds four versions of
  // three layers, the numbers behind the totals below.
  for (const char* name : {"mylayer", "mylayer", "layer2", "other"}) {
    ASSERT_EQ(Call("POST", std::string("/") + name + "/versions", CreateBody(zip)).status, 200);
  }
  auto v1 = Call("GET", "/mylayer/versions/1");
  ASSERT_EQ(v1.status, 200) << v1.raw;
  EXPECT_EQ(v1.body["result"]["downloadUrl"], "");
  // Kept as the exact text of the answer, because the update sends it back to be compared with the
  // stored time.
  const std::string stamp = v1.body["result"]["updateTime"];

  // Update: the stored time is the token; an empty description is stored empty.
  ExpectError(
      Call("POST", "/update/mylayer", {{"lastUpdateTime", "2001-01-01T00:00:00Z"}, {"version", 1}}),
      4134, "last update time is not the same", "stale token");
  // Sends the description as empty text, which replaces the "d" of the creation. The update also
  // moves the stored time, so the same stamp is refused when it is used a second time.
  auto updated = Call("POST", "/update/mylayer",
                      {{"lastUpdateTime", stamp}, {"version", 1}, {"description", ""}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["result"]["description"], "");
  EXPECT_NE(updated.body["result"]["updateTime"], stamp);
  ExpectError(Call("POST", "/update/mylayer", {{"lastUpdateTime", stamp}, {"version", 1}}), 4134,
              "", "second writer with the same token");

  // "lay" is found anywhere in the name: two versions of "mylayer" and one of "layer2" make 3, and
  // "other" is left out. The version updated last leads the list although its number is the lower
  // one.
  auto list = Call("GET", "?ownerFlag=1&layerName=lay");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["result"]["total"], 3);
  EXPECT_EQ(list.body["result"]["layerVersions"][0]["name"], "mylayer");  // updated: first
  EXPECT_EQ(list.body["result"]["layerVersions"][0]["versionNumber"], 1);
  // Only "mylayer" has a second version, hence a total of 1.
  auto v2only = Call("GET", "?ownerFlag=1&layerVersion=2");
  ASSERT_EQ(v2only.status, 200);
  EXPECT_EQ(v2only.body["result"]["total"], 1);
  // Page 2 of size 2 holds the third and fourth entries, while the total still counts all four.
  auto page = Call("GET", "?ownerFlag=1&pageIndex=2&pageSize=2");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["result"]["total"], 4);
  EXPECT_EQ(page.body["result"]["layerVersions"].size(), 2u);
  // A page past the end is a success with an empty list. A search that matches nothing, as with
  // "zzz" below, is an error.
  auto empty = Call("GET", "?ownerFlag=1&pageIndex=3&pageSize=2");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_TRUE(empty.body["result"]["layerVersions"].empty());
  ExpectError(Call("GET", "?ownerFlag=1&layerName=zzz"), 4113, "the layer does not exist", "none");
  // The total of 2 counts both versions although the page holds one.
  auto versions = Call("GET", "/mylayer/versions?pageIndex=1&pageSize=1");
  ASSERT_EQ(versions.status, 200) << versions.raw;
  EXPECT_EQ(versions.body["result"]["total"], 2);
  ExpectError(Call("GET", "/nolayer/versions"), 4113, "this layer version does not exist", "none");

  // A request without ownerFlag is read as 0 and gets the same refusal as an explicit 0. Only the
  // value 1 is used successfully in these tests.
  struct Owner {
    std::string query;
    std::string message;
  } owners[] = {
      {"", "ownerflag 0 is not implemented. check input parameters"},
      {"?ownerFlag=2", "ownerflag 2 is not implemented. check input parameters"},
      {"?ownerFlag=0", "ownerflag 0 is not implemented. check input parameters"},
  };
  for (const auto& o : owners) ExpectError(Call("GET", o.query), 4104, o.message, o.query.c_str());
}

TEST_F(LayerRoutesTest, RequestsRefused) {
  const std::string zip = Zip();
  // The order of the checks shows in the expected codes: six runtimes that are not configured are
  // answered for their number, not for their names. Values sit just past the limits, such as a
  // name of 257 bytes and version 1000001. No case may create layer "l", because the later cases
  // for a missing version and a missing layer rely on its absence.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    json body;
    int status;
    int code;
    // Left empty where the text is not checked, and for the 404, which has no body.
    std::string message;
  } cases[] = {
      {"duplicate runtimes", "POST", "/l/versions", CreateBody(zip, {"python3.9", "python3.9"}),
       500, 4125, "duplicated compatibleRuntimes exists. check input parameters"},
      {"runtime not configured", "POST", "/l/versions", CreateBody(zip, {"x", "python3.9"}), 500,
       4126, "compatible runtime is invalid. check input parameters"},
      {"six runtimes", "POST", "/l/versions", CreateBody(zip, {"a", "b", "c", "d", "e", "f"}), 500,
       4104, "compatibleRuntimes size must be between 1 and 5. check input parameters"},
      {"no runtimes", "POST", "/l/versions", CreateBody(zip, json::array()), 500, 4104,
       "compatibleRuntimes size must be between 1 and 5. check input parameters"},
      {"not base64",
       "POST",
       "/l/versions",
       {{"zipFile", "abc"}, {"compatibleRuntimes", {"python3.9"}}},
       500,
       121016,
       "failed to decode req.ZipFile"},
      {"not an archive",
       "POST",
       "/l/versions",
       {{"zipFile", common::jsoncodec::Base64Encode("plain")}, {"compatibleRuntimes", {"java11"}}},
       500,
       121029,
       ""},
      {"name with a dot", "POST", "/my.layer/versions", CreateBody(zip), 500, 4104,
       "invalid layer name: my.layer. check input parameters"},
      {"name starting with a dash", "DELETE", "/-x", nullptr, 500, 4104,
       "invalid layer name: -x. check input parameters"},
      {"name too long", "GET", "/" + std::string(257, 'a') + "/versions/1", nullptr, 500, 4104,
       "invalid layerName length. check input parameters"},
      {"URN of another tenant", "GET", "/urn:zone1:b1:other:layer:l:1/versions/1", nullptr, 500,
       121036, ""},
      {"version not a number", "GET", "/l/versions/x", nullptr, 500, 4104, ""},
      {"version 0 cannot be deleted", "DELETE", "/l/versions/0", nullptr, 500, 4104,
       "invalid versionNumber. check input parameters"},
      {"version above the limit", "GET", "/l/versions/1000001", nullptr, 500, 4104,
       "invalid versionNumber. check input parameters"},
      {"update version above the rule",
       "POST",
       "/update/l",
       {{"lastUpdateTime", "2001-01-01T00:00:00Z"}, {"version", 1000001}},
       500,
       4104,
       ""},
      {"update of a missing version",
       "POST",
       "/update/l",
       {{"lastUpdateTime", "2001-01-01T00:00:00Z"}, {"version", 3}},
       500,
       122001,
       "KV not exist in etcd"},
      {"delete of a missing layer", "DELETE", "/l", nullptr, 500, 4119,
       "layer [l] not found. check input parameters"},
      {"neither update nor versions", "POST", "/a/b", CreateBody(zip), 404, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    // An unknown route answers without JSON, so there is no code or message to read; the empty
    // text is checked instead.
    if (c.status == 404) {
      EXPECT_EQ(a.status, 404) << c.what;
      EXPECT_EQ(a.raw, "") << c.what;
      continue;
    }
    ExpectError(a, c.code, c.message, c.what);
  }
  // None of the refused creations may leave an object marked for clean-up.
  EXPECT_EQ(Marks(), 0u);
}

// The records for the number limit are written straight into the store, since reaching it through
// the routes would take a million requests.
TEST_F(LayerRoutesTest, VersionLimitsAndBindings) {
  // A layer whose highest version is 999999 gets 1000000, then no more.
  ASSERT_TRUE(InTxn([](storage::Txn& txn) {
    storage::LayerValue v;
    v.Package.StorageType = "s3";
    // Versions 1 and 999999 leave a wide gap. The next creation gets 1000000, which shows that
    // numbering continues from the highest version and neither fills gaps nor counts records.
    if (auto st = storage::CreateLayer(txn, "big", 1, v); !st) return st;
    return storage::CreateLayer(txn, "big", 999999, v);
  }));
  const std::string zip = Zip();
  auto top = Call("POST", "/big/versions", CreateBody(zip));
  ASSERT_EQ(top.status, 200) << top.raw;
  EXPECT_EQ(top.body["result"]["versionNumber"], 1000000);
  ExpectError(Call("POST", "/big/versions", CreateBody(zip)), 4108,
              "the maximum layer version number is larger than the config num [1000000]. check "
              "input parameters",
              "past the highest number");

  // Versions bound to a function version cannot be deleted.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Call("POST", "/used/versions", CreateBody(zip)).status, 200);
  // Binds versions 3 and 2 to function "f" by writing the index entries directly, and leaves
  // version 1 free. Version 3 is written first, yet the refusal to delete the layer names version
  // 2.
  ASSERT_TRUE(InTxn([this](storage::Txn& txn) -> Status {
    for (std::int64_t v : {3, 2}) {
      if (auto st = storage::LayerFunctionIndexPut(
              txn, storage::LayerFunctionIndexKeyOf(tenant_, "used", v, "f", "$latest"), {});
          !st) {
        return st;
      }
    }
    return Ok();
  }));
  ExpectError(Call("DELETE", "/used"), 4112,
              "layer version 2 has been bound to the function. please unbind it before performing "
              "the operation",
              "layer in use");
  ExpectError(Call("DELETE", "/used/versions/3"), 4112, "", "version in use");
  // The binding protects single versions: 1 is not bound and can go while its neighbours stay.
  ASSERT_EQ(Call("DELETE", "/used/versions/1").status, 200);
  // A version URN of the tenant stands for the name; its version part is not used.
  auto byURN = Call("GET", "/urn:zone1:b1:t1:layer:used:9/versions/0");
  ASSERT_EQ(byURN.status, 200) << byURN.raw;
  EXPECT_EQ(byURN.body["result"]["name"], "used");
  // Version 3 is still the latest, so neither of the refused deletions removed it.
  EXPECT_EQ(Call("GET", "/used/versions/0").body["result"]["versionNumber"], 3);
}

// Once a layer is stored, a failure to make its download URL must not turn the answer into an
// error, or the client would repeat a creation that has already happened. The URL is left empty
// instead.
TEST_F(LayerRoutesTest, ManagerThatCannotSignAfterTheCommit) {
  pkgstore::Components parts = pkgstore::Current();
  parts.manager = std::make_shared<FailingManager>();
  pkgstore::Install(parts);
  auto created = Call("POST", "/signless/versions", CreateBody(Zip()));
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["result"]["downloadUrl"], "");
  // The updateTime from the creation's answer serves as the token, so that answer must carry the
  // stored time even though its URL could not be made.
  auto updated = Call("POST", "/update/signless",
                      {{"lastUpdateTime", created.body["result"]["updateTime"]}, {"version", 1}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // A read has no commit behind it: the failure is the answer.
  ExpectError(Call("GET", "/signless/versions/1"), pkgstore::kDownloadURLFailed, "signing failed",
              "read");
}

// Four writers create versions of one layer at the same moment, first for a layer that does not
// exist yet, then for one that has a version. Each success must have its own number, and each
// loser must be told of a conflict.
TEST_F(LayerRoutesTest, TwoWritersOfOneLayerNeverShareAVersion) {
  const std::string zip = Zip();
  for (const char* name : {"fresh", "existing"}) {
    if (std::string(name) == "existing") {
      ASSERT_EQ(Call("POST", "/existing/versions", CreateBody(zip)).status, 200);
    }
    std::vector<std::future<Answer>> writers;
    for (int i = 0; i < 4; ++i) {
      // The async policy gives every writer a thread. The archive is captured by reference, which
      // holds because all futures are read before this round of the loop ends.
      writers.push_back(std::async(std::launch::async, [&, name] {
        return Call("POST", std::string("/") + name + "/versions", CreateBody(zip));
      }));
    }
    // A multiset keeps repeated numbers. If two writers both got 2, the numbers {1, 2, 2} would
    // count 3 here but 2 as a set, and the comparison below would fail.
    std::multiset<int> versions;
    int conflicts = 0;
    for (auto& w : writers) {
      Answer a = w.get();
      if (a.status == 200) {
        versions.insert(a.body["result"]["versionNumber"].get<int>());
      } else {
        EXPECT_EQ(a.body.value("code", 0), 122003) << a.raw;
        ++conflicts;
      }
    }
    // Just one success is required: depending on timing, all four may commit one after another or
    // some may collide.
    EXPECT_GE(versions.size(), 1u) << name;
    EXPECT_EQ(std::set<int>(versions.begin(), versions.end()).size(), versions.size()) << name;
    auto list = Call("GET", std::string("/") + name + "/versions");
    ASSERT_EQ(list.status, 200) << list.raw;
    // The version created before the race also counts. With three winners the list of "existing"
    // must total 1 + 3 = 4, so no answer of 200 stands for a version that was not stored.
    const int before = std::string(name) == "existing" ? 1 : 0;
    EXPECT_EQ(list.body["result"]["total"].get<int>(), before + static_cast<int>(versions.size()))
        << name;
  }
  EXPECT_EQ(Marks(), 0u);
}

// The fixed limits: 1000 layers per tenant (4107; new versions of a layer are not counted) and
// more than 10000 versions of one layer (4106). The records below the limits are written
// straight into the store.
TEST_F(LayerRoutesTest, TheTenantsLayerAndALayersVersionLimits) {
  storage::LayerValue value;
  value.Package.StorageType = "local";
  value.CompatibleRuntimes = std::vector<std::string>{"python3.9"};
  // Writes the records in groups of 50, because etcd bounds the number of operations in one
  // transaction. For n = 999 the last group starts at 950 and std::min ends it after 49 records. A
  // failed ASSERT leaves only this lambda, not the test.
  auto fill = [&](int n, const std::function<Status(storage::Txn&, int)>& write) {
    for (int at = 0; at < n; at += 50) {
      ASSERT_TRUE(InTxn([&](storage::Txn& txn) -> Status {
        for (int i = at; i < std::min(n, at + 50); ++i) {
          if (auto st = write(txn, i); !st) return st;
        }
        return Ok();
      }));
    }
  };
  // Creates layers l0 to l998, one version each, which leaves room for exactly one more.
  fill(999, [&](storage::Txn& txn, int i) {
    return storage::CreateLayer(txn, "l" + std::to_string(i), 1, value);
  });
  const std::string zip = Zip();
  auto last = Call("POST", "/thousandth/versions", CreateBody(zip));
  ASSERT_EQ(last.status, 200) << "the 1000th layer: " << last.raw;
  ExpectError(Call("POST", "/one-more/versions", CreateBody(zip)), 4107,
              "the tenant layer size [1000] is larger than the maximum config size [1000]. "
              "consult the administrator",
              "the 1001st layer");
  // The tenant is at its limit of 1000 layers, but this adds a version and no layer, so it is let
  // through.
  auto again = Call("POST", "/thousandth/versions", CreateBody(zip));
  ASSERT_EQ(again.status, 200) << "a new version of an existing layer: " << again.raw;
  EXPECT_EQ(again.body["result"]["versionNumber"], 2);

  // i runs from 0 to 9998 and gives versions 2 to 10000. Together with version 1 from the first
  // fill, "l0" has exactly 10000.
  fill(9999, [&](storage::Txn& txn, int i) {
    return storage::CreateLayer(txn, "l0", i + 2, value);  // l0 has version 1 already
  });
  // This limit refuses only above its number: with 10000 versions stored, one more is accepted as
  // 10001, and the next request finds 10001 and fails. The layer limit differs, as it refuses once
  // 1000 are reached.
  auto beyond = Call("POST", "/l0/versions", CreateBody(zip));
  ASSERT_EQ(beyond.status, 200) << "a layer of 10000 versions: " << beyond.raw;
  EXPECT_EQ(beyond.body["result"]["versionNumber"], 10001);
  ExpectError(Call("POST", "/l0/versions", CreateBody(zip)), 4106,
              "the version size [10001] is larger than max config size [10000]. delete or resize",
              "over 10000 versions");
}

}  // namespace
}  // namespace taskweave::function_repository::router
