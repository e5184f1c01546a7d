// The code upload over HTTP on real etcd and s3rver: the registration road up to the published
// "$latest" with its package, the revision guard, the previous object freed only when nothing
// names it, and the request's header and multipart edges; on a scripted object store, the
// failures of the store and of the commit after an upload.
#include "pkg/function-repository/service/upload.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/trace_chain.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"
#include "test/support/repostore/repostore.h"
#include "test/support/wait/eventually.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace os = ::taskweave::test::support::objstore;
namespace keys = ::taskweave::test::support::keys;
namespace zipfile = ::taskweave::test::support::zipfile;
using json = nlohmann::json;

// Sends code uploads through the served HTTP API and checks what they leave behind: the "$latest"
// record, its publication, the object's reference count and the temp directory. UploadRoutesTest
// stores packages in a real object store, while ScriptedStoreUploadTest swaps in a fake whose
// replies a test queues in the order the server will ask for them. A test first creates a function
// and keeps its revision id, since an upload has to repeat that id. Requests go either whole
// through Upload and CallWith, or in pieces through PieceUpload when the timing or the end of the
// body matters.
const keys::Fixture* gKeys = nullptr;
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("upload_routes_test", &gKeys));

// The body builders and the X-Content-Type headers both use this value; the reader finds no part
// when they differ. It must not occur in the package bytes.
constexpr const char* kBoundary = "XyZboundary42";

// Gives a complete body of one file part. The declared file-size covers just the data between the
// blank line and the line break before the closing boundary, not this framing.
std::string Multipart(const std::string& field, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"code.zip\"\r\nContent-Type: application/zip\r\n\r\n" + data + "\r\n--" +
         kBoundary + "--\r\n";
}

// Gives each test a served API, a bucket that belongs to its tenant and a temp directory of its
// own. Several tests assert that this directory is empty afterwards, so anything else a test
// writes has to go elsewhere.
class UploadRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tenant_ = {"ub" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    tmp_ = ::testing::TempDir() + "upload-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    // The upload route takes its temp directory from the configuration, and the package builder
    // below is given the same one, so a single emptiness check covers the spilled parts and the
    // package files. SetUp sets the whole configuration anew, so changes made by one test do not
    // reach the next.
    config::Configs cfg = FunctionConfig();
    cfg.Function.Package.UploadTempPath = tmp_;
    config::SetConfig(cfg);

    auto& s3rver = os::SharedS3rver();
    bucket_ = os::TestBucket();
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient(
        {false, os::kS3rverAccessKey, os::kS3rverSecretKey, s3rver.Endpoint(), "", false, 0, 5});
    ASSERT_TRUE(cli) << cli.error().Text();
    store_s3_ = pkgstore::NewStrixObjectStore(std::move(*cli));
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{bucket_, tenant_.BusinessID, "app", "s", "http://u", 1, "", "", ""}});
    // Both sizes given to the package builder are 1 << 24, which is 16 MiB. The 12 MiB package
    // test fits below that; the tests with 32 and 50 MiB put other package settings in place
    // before they upload.
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 24, 1 << 24, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewS3UploaderBuilder(store_s3_, chooser), pkgstore::NewS3Manager(store_s3_, 600),
         chooser});
    // The hook takes over the package path and moves it on to the trace chain, which it calls
    // directly instead of starting a thread of its own. TearDown clears the hook again, because it
    // is set for the whole process.
    service::SetPackageAnalysis([](const server::Parts& parts, const server::TenantInfo& t,
                                   const storage::FunctionVersionValue& v, std::string path) {
      service::GeneratingTraceChain(parts, t, v, std::move(path));
    });
    StartServing();
  }
  // The base class goes first, and the directory is removed last, once the requests that could
  // write to it are over. The functions are deleted by prefix because the tests of one process
  // share the business id.
  void TearDown() override {
    ApiTest::TearDown();
    service::SetPackageAnalysis({});
    (void)rs::SharedClient().Delete(rs::Call(),
                                    "/zd/functions/business/" + tenant_.BusinessID + "/",
                                    {common::etcd3::WithPrefix()});
    std::filesystem::remove_all(tmp_);
  }
  // The returned revision id is what uploads, publishes and configuration updates have to present;
  // with any other value they are refused with 4134.
  std::string CreateFunction(const std::string& name) {
    auto a = Call("POST", "/functions",
                  json{{"name", name},
                       {"runtime", "python3.9"},
                       {"cpu", 500},
                       {"memory", 500},
                       {"timeout", 3},
                       {"environment", {{"K", "v"}}}}
                      .dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["result"].value("revisionId", "");
  }
  // Two headers describe one body. Content-Type carries file-size and revision-id as parameters,
  // and X-Content-Type carries the real media type with the boundary. A field name other than
  // "file" yields a well-formed body in which the route finds no package.
  Answer Upload(const std::string& fn, const std::string& revision, const std::string& zip,
                const std::string& field = "file") {
    return CallWith(
        "PUT", "/functions/" + fn + "/code", Multipart(field, zip),
        {{"Content-Type", "application/octet-stream;file-size=" + std::to_string(zip.size()) +
                              ";revision-id=" + revision},
         {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  // Reads the "$latest" record straight from storage, so a check does not depend on what the API
  // chooses to answer. A failed read is recorded and gives an empty record, whose ObjectID then
  // looks like that of a function without a package.
  storage::FunctionVersionValue Stored(const std::string& fn) {
    auto v = storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                         storage::FunctionVersionKeyOf(tenant_, fn, "$latest"));
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : storage::FunctionVersionValue{};
  }
  std::string tmp_;
  std::string bucket_;
  std::shared_ptr<const pkgstore::ObjectStore> store_s3_;
};

TEST(UploadFileInfo, ContentTypeParameters) {
  // The text splits into five parts. The media type and the part without an equals sign are
  // dropped, the blanks around file-size=2048 are trimmed, and x= stays as a key with an empty
  // value, which leaves three entries.
  auto info = GetFileInfo("application/octet-stream; file-size=2048 ;revision-id=R;bare;x=");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("file-size"), "2048");
  EXPECT_EQ(info->at("revision-id"), "R");
  EXPECT_EQ(info->at("x"), "");
  EXPECT_EQ(info->size(), 3u) << "the media type and a part without '=' are skipped";
  EXPECT_EQ(GetFileInfo("").error().Text(), "the value of contentType is empty");
  // One part plus 99 more makes 100, the highest number accepted; the next one is refused. Parts
  // are counted before they go into the map, so repeating the same key does not lower the count.
  std::string hundred = "a=1";
  for (int i = 1; i < 100; ++i) hundred += ";a=1";
  EXPECT_TRUE(GetFileInfo(hundred));
  EXPECT_EQ(GetFileInfo(hundred + ";a=1").error().Text(),
            "the value of contentType is out of rang");
}

// Follows one upload through each place it has to reach, then uploads again to see that the
// replaced object and its bookkeeping disappear.
TEST_F(UploadRoutesTest, UploadSwitchesLatestToTheNewPackageAndPublishesIt) {
  const std::string revision = CreateFunction("0-svc-hello");
  auto zip = zipfile::Bytes({{"main.py", "def handler(e, c):\n  return 1\n"}});
  ASSERT_TRUE(zip);
  auto up = Upload("urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello:$latest", revision,
                   *zip);
  ASSERT_EQ(up.status, 200) << up.raw;
  const json& r = up.body["result"];
  EXPECT_EQ(r["revisionId"], revision) << "an upload keeps the revision id";
  EXPECT_EQ(r["codeSize"], zip->size());
  EXPECT_EQ(r["environment"]["K"], "v");
  const auto v = Stored("0-svc-hello");
  const std::string object = v.FunctionVersion.Package.S3Package.ObjectID;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // object of 0-svc-hello is named from hello, without the part before it.
  EXPECT_EQ(object.rfind("hello-", 0), 0u) << object;
  EXPECT_EQ(v.FunctionVersion.Package.S3Package.BucketID, bucket_);

  // The publication is what other components read, so it is checked on its own: exactly one value
  // under the key, parseable as function metadata and naming the new object.
  auto pub = rs::SharedClient().GetValues(
      rs::Call(), storage::publish::BuildFunctionRegisterKey(tenant_.BusinessID, "t1", "",
                                                             "0-svc-hello", "$latest"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 1u);
  auto parsed = common::metadata::ParseFunction(pub->at(0));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_NE(pub->at(0).find(object), std::string::npos) << "the publication names the package";
  auto ref = storage::ObjectRefIndexGet(*kv_, rs::Call().Ctx,
                                        storage::ObjectRefIndexKeyOf(tenant_, bucket_, object));
  ASSERT_TRUE(ref);
  // The count is the number of versions that name the object. Here that is "$latest" alone, so the
  // second upload brings it to zero and the object can go.
  EXPECT_EQ(ref->RefCnt, 1u);

  // A second upload frees the first object, which only "$latest" named.
  auto again = Upload("urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello:$latest",
                      revision, *zip);
  ASSERT_EQ(again.status, 200) << again.raw;
  // The same package bytes are uploaded again, yet the object has to be a new one: the name does
  // not depend on the content alone.
  EXPECT_NE(Stored("0-svc-hello").FunctionVersion.Package.S3Package.ObjectID, object);
  EXPECT_FALSE(storage::ObjectRefIndexGet(*kv_, rs::Call().Ctx,
                                          storage::ObjectRefIndexKeyOf(tenant_, bucket_, object)));
  EXPECT_FALSE(storage::UncontrolledObjectGet(
      *kv_, rs::Call().Ctx, storage::UncontrolledObjectKeyOf(tenant_, bucket_, object)))
      << "the deleted object's mark goes with it";
}

// Walks a function from creation over its upload to version 1, with the refusals on the way:
// publishing without a package, with a stale revision and twice without a change in between.
TEST_F(UploadRoutesTest, RoadCreateUploadPublish) {
  config::Configs cfg = config::GetConfig();
  cfg.Function.VersionMax = 5;
  config::SetConfig(cfg);
  const std::string revision = CreateFunction("road");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  // The revision is a parameter so that the same request can be sent with a stale value; name and
  // description stay fixed.
  auto publish = [&](const std::string& rev) {
    return Call("POST", "/functions/road/versions",
                json{{"revisionId", rev}, {"description", "first"}}.dump());
  };
  auto early = publish(revision);
  EXPECT_EQ(early.body.value("message", ""),
            "empty function version's bucket info. check input parameters")
      << "nothing to publish before the upload";
  ASSERT_EQ(Upload("road", revision, *zip).status, 200);
  auto stale = publish("old");
  EXPECT_EQ(stale.body.value("code", -1), 4134) << stale.raw;
  auto first = publish(revision);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["result"]["revisionId"], revision);
  EXPECT_EQ(first.body["result"]["versionDesc"], "$latest");
  // "$latest" has not changed since version 1 was made from it, so publishing the same revision
  // again is refused instead of creating version 2.
  auto dup = publish(revision);
  EXPECT_EQ(dup.body.value("code", -1), 4114) << dup.raw;
  EXPECT_EQ(dup.body.value("message", ""), "duplicate publish");

  auto one = storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                         storage::FunctionVersionKeyOf(tenant_, "road", "1"));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->FunctionVersion.Description, "first");
  const auto& s3 = one->FunctionVersion.Package.S3Package;
  // Publishing does not copy the package. Version 1 names the same object as "$latest", which is
  // why the reference count checked below is 2.
  EXPECT_EQ(s3.ObjectID, Stored("road").FunctionVersion.Package.S3Package.ObjectID);
  EXPECT_EQ(Stored("road").Function.Version, 1);
  auto pub = rs::SharedClient().GetValues(
      rs::Call(),
      storage::publish::BuildFunctionRegisterKey(tenant_.BusinessID, "t1", "", "road", "1"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 1u);
  auto parsed = common::metadata::ParseFunction(pub->at(0));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_NE(pub->at(0).find(s3.ObjectID), std::string::npos);
  auto ref = storage::ObjectRefIndexGet(
      *kv_, rs::Call().Ctx, storage::ObjectRefIndexKeyOf(tenant_, bucket_, s3.ObjectID));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->RefCnt, 2u) << "\"$latest\" and version 1 share the object";
}

// Two publishes of one revision race for version 1. Just one may win, and the loser must not end
// up as version 2.
TEST_F(UploadRoutesTest, TwoPublishesAtOnceNeverMakeTwoOnes) {
  config::Configs cfg = config::GetConfig();
  cfg.Function.VersionMax = 5;
  config::SetConfig(cfg);
  std::string revision = CreateFunction("race");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  ASSERT_EQ(Upload("race", revision, *zip).status, 200);
  auto publish = [&] {
    return Call("POST", "/functions/race/versions",
                json{{"revisionId", revision}, {"description", "d"}}.dump());
  };
  auto a = std::async(std::launch::async, publish);
  auto b = std::async(std::launch::async, publish);
  const Answer ra = a.get();
  const Answer rb = b.get();
  // The comparisons add up as 0 or 1 each, so the sum is the number of publishes that succeeded.
  EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.raw << " / " << rb.raw;
  for (const auto* r : {&ra, &rb}) {
    if (r->status == 200) continue;
    const int code = r->body.value("code", -1);
    // The code tells how the loser lost: 122003 when its commit collided with the winner's, 4114
    // when it came after the commit and found the revision already published.
    EXPECT_TRUE(code == 122003 || code == 4114) << r->raw;
  }
  EXPECT_EQ(Stored("race").Function.Version, 1);
  EXPECT_FALSE(storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                           storage::FunctionVersionKeyOf(tenant_, "race", "2")));
}

// Runs an upload and a configuration update of the same function at once. Each round uses a new
// function, so the record starts without a package and a leftover of an earlier round cannot hide
// a lost one.
TEST_F(UploadRoutesTest, UploadRacingAnUpdateKeepsThePackageOrNothing) {
  for (int round = 0; round < 3; ++round) {
    const std::string fn = "racer" + std::to_string(round);
    const std::string revision = CreateFunction(fn);
    auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
    ASSERT_TRUE(zip);
    // The lambdas capture by reference. That holds because both futures are waited for within the
    // same round, while the names they refer to still exist.
    auto upload = std::async(std::launch::async, [&] { return Upload(fn, revision, *zip); });
    auto update = std::async(std::launch::async, [&] {
      return CallWith(
          "PUT",
          "/functions/urn:zone1:" + tenant_.BusinessID + ":t1:function:" + fn + ":$latest/cfg",
          json{{"revisionId", revision}, {"timeout", 9}, {"cpu", 600}, {"memory", 600}}.dump(),
          {{"Content-Type", "application/json"}});
    });
    const Answer up = upload.get();
    const Answer cfg = update.get();
    // Both may succeed (upload, then update: the upload keeps the revision id); whatever the
    // order, a successful upload's package survives an update of the same storage type.
    EXPECT_TRUE(cfg.status == 200 || cfg.body.value("code", -1) == 4134 ||
                cfg.body.value("code", -1) == 122003)
        << cfg.raw;
    const auto stored = Stored(fn);
    const std::string object = stored.FunctionVersion.Package.S3Package.ObjectID;
    // The stored object is judged by the upload's own result. After a success it has to be set,
    // whichever request committed last; after a failure it has to be empty, as the new function
    // had no package before.
    if (up.status == 200) {
      EXPECT_FALSE(object.empty());
    } else {
      const int code = up.body.value("code", -1);
      EXPECT_TRUE(code == 4134 || code == 122003) << up.raw;
      EXPECT_TRUE(object.empty()) << "a failed upload leaves the record as it was";
    }
  }
}

// Requests refused for their revision, their form field or their header. None of them may store a
// package or leave a file.
TEST_F(UploadRoutesTest, RequestFailures) {
  const std::string revision = CreateFunction("hello");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  const std::string urn = "urn:zone1:" + tenant_.BusinessID + ":t1:function:hello:$latest";
  struct Case {
    const char* what;
    // The answers are stored directly, so the requests are already sent, in table order, while the
    // table is built; the loop only compares. In the last case ParseFileSize turns the missing
    // file-size into an empty text, hence the empty quotes in the expected message.
    Answer answer;
    int code;
    std::string message;
  } cases[] = {
      {"stale revision", Upload(urn, "old", *zip), 4134, "revisionID is not the same"},
      {"no file part", Upload(urn, revision, *zip, "other"), 4104,
       "multipartForm is empty. check input parameters"},
      {"no file size",
       CallWith("PUT", "/functions/" + urn + "/code", Multipart("file", *zip),
                {{"Content-Type", "application/zip;revision-id=" + revision},
                 {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}),
       4104, "strconv.ParseInt: parsing \"\": invalid syntax. check input parameters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 500) << c.what;
    EXPECT_EQ(c.answer.body.value("code", -1), c.code) << c.what << " " << c.answer.raw;
    EXPECT_EQ(c.answer.body.value("message", ""), c.message) << c.what;
  }
  EXPECT_TRUE(Stored("hello").FunctionVersion.Package.S3Package.ObjectID.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "no temporary file is left behind";
}

// Computes the expected digest from the bytes the test sent, for comparison with the Signature
// that the server stored while streaming them.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return common::crypto::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Random bytes hardly compress, so a package built from them is about as large as its input, which
// the size limits under test rely on. A fixed seed gives the same bytes in each run. Only whole
// groups of 8 bytes are filled: 4000 bytes take 500 numbers, while for a length such as 12 the
// last 4 bytes would stay zero.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// One upload request written in pieces by the caller, on a connection of its own.
class PieceUpload {
 public:
  // The header promises the full body length from the start, whatever is sent later. A caller that
  // stops early therefore leaves the server waiting for bytes, which is how the broken uploads are
  // made.
  PieceUpload(uint16_t port, const server::TenantInfo& tenant, const std::string& fn,
              const std::string& contentType, std::uint64_t bodyLength) {
    auto c = test::support::http::Client::Dial(port, nullptr, std::chrono::seconds(60));
    EXPECT_TRUE(c) << c.error().Text();
    if (c) client_ = std::move(*c);
    head_ = "PUT " + std::string(kBasePath) + "/functions/" + fn +
            "/code HTTP/1.1\r\nHost: 127.0.0.1\r\nx-business-id: " + tenant.BusinessID +
            "\r\nx-tenant-id: " + tenant.TenantID + "\r\nContent-Type: " + contentType +
            "\r\nX-Content-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  }
  // The request head is held back and goes out just before the first piece. It is cleared after it
  // was written, so later calls send body bytes alone; without a connection the call returns
  // false.
  bool Send(std::string_view piece) {
    if (!client_) return false;
    if (!head_.empty()) {
      if (!client_->Write(head_)) return false;
      head_.clear();
    }
    return static_cast<bool>(client_->Write(piece));
  }
  Result<test::support::http::Reply> Reply() {
    if (!client_) return Fail("no connection");
    // Covers a caller that asks for the reply without having sent a piece: the empty piece still
    // gets the head out.
    if (!head_.empty() && !Send("")) return Fail("cannot send");
    return client_->ReadReply();
  }

 private:
  std::unique_ptr<test::support::http::Client> client_;
  std::string head_;
};

// Without a file name the part counts as a plain form field and not as a file, so the route does
// not find it even when it is called "file".
std::string FilePartHead(const std::string& field = "file", bool withFilename = true) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"" + (withFilename ? "; filename=\"code.zip\"" : "") +
         "\r\nContent-Type: application/zip\r\n\r\n";
}
// The leading line break belongs to the delimiter and not to the data, so it is not counted in the
// file-size.
std::string Closing() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// Sends valid bodies in awkward shapes, first cut in the middle of delimiters and then with other
// parts before the package. The stored package has to be the same bytes each time.
TEST_F(UploadRoutesTest, MultipartBodiesAsTheyArrive) {
  const std::string revision = CreateFunction("pieces");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}, {"lib/util.py", RandomBytes(4000, 1)}});
  ASSERT_TRUE(zip);
  // The order of the parameters and the blanks around them differ from those of Upload on purpose
  // of coverage: GetFileInfo trims each part and looks values up by key.
  const std::string contentType =
      "application/zip; revision-id=" + revision + " ; file-size=" + std::to_string(zip->size());
  auto storedMatches = [&](const std::string& what) {
    // Binding the reference to a member of the returned record keeps the whole temporary alive
    // until the lambda ends.
    const auto& s3 = Stored("pieces").FunctionVersion.Package.S3Package;
    EXPECT_EQ(s3.Size, static_cast<std::int64_t>(zip->size())) << what;
    EXPECT_EQ(s3.Signature, Sha256Hex(*zip)) << what;
  };

  // Every delimiter and header block split across reads of the server.
  {
    const std::string body = std::string("preamble\r\n") + FilePartHead() + *zip + Closing();
    PieceUpload up(engine_->Port(), tenant_, "pieces", contentType, body.size());
    // The preamble takes 10 bytes and the boundary line the next 15. So 5 cuts the preamble, 20
    // the boundary and 40 the name of the first header. The fourth cut falls five bytes into the
    // closing delimiter, one byte into the boundary text, and the last one between the two final
    // hyphens.
    const std::size_t cuts[] = {5, 20, 40, 10 + FilePartHead().size() + zip->size() + 5,
                                body.size() - 3};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      ASSERT_TRUE(up.Send(std::string_view(body).substr(at, cut - at)));
      at = cut;
      // The pause gives the server time to read each piece by itself; sent back to back, the
      // pieces could arrive as one.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ASSERT_TRUE(up.Send(std::string_view(body).substr(at)));
    auto r = up.Reply();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200) << r->body;
    storedMatches("split");
  }

  // A file part over 10 MiB of another name comes first: spilled to disk, and the "file" part
  // after it is still found; fields and the tail after the part are read too.
  {
    // 11 MiB is above the 10 MiB that a part other than the package may hold in memory. The small
    // field after it has no file name, so the reader has to get past a spilled file and a plain
    // field before the package begins.
    const std::string big = RandomBytes(11u << 20, 2);
    const std::string body = FilePartHead("other") + big + "\r\n--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n" +
                             FilePartHead() + *zip + Closing();
    auto r =
        CallWith("PUT", "/functions/pieces/code", body,
                 {{"Content-Type", contentType},
                  {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
    EXPECT_EQ(r.status, 200) << r.raw;
    storedMatches("after a spilled part");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "no spilled or package file is left behind";
}

// A package above the 10 MiB memory threshold of the multipart reader. Its bytes are taken out
// after each slice of at most 256 KiB, so the part does not gather up to that threshold.
TEST_F(UploadRoutesTest, AFilePartOverTenMiBGoesStraightToTheIntake) {
  const std::string revision = CreateFunction("bigpart");
  auto zip = zipfile::Bytes({{"blob.bin", RandomBytes(12u << 20, 3)}});
  ASSERT_TRUE(zip);
  // Guards the premise of the test: if the archive had shrunk below 10 MiB, the upload would pass
  // without reaching the threshold.
  ASSERT_GT(zip->size(), 10u << 20);
  auto r = Upload("bigpart", revision, *zip);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(Stored("bigpart").FunctionVersion.Package.S3Package.Signature, Sha256Hex(*zip));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// Tells faults of the body or its headers apart from those of the package. All cases name the
// current revision, so it is not the revision guard that refuses them.
TEST_F(UploadRoutesTest, MalformedBodiesAreTheRequestsFault) {
  const std::string revision = CreateFunction("malformed");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  const std::string size = std::to_string(zip->size());
  const std::string xct = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    std::string xContentType;
    // 4104 stands for a request that could not be read. The part shorter than its declared size is
    // a well-formed body, so no body error is recorded and the intake's own 121016 comes through.
    // A part longer than declared gives 4130.
    int code;
    // For a package of 200 bytes, a declared 199 gives "[200] is larger than 199", and the doubled
    // part gives "[400] is larger than 200". The first number is the full length of the part, not
    // the point where the limit was crossed.
    std::string message;
  } cases[] = {
      {"no closing boundary", FilePartHead() + *zip + "\r\n",
       "application/zip;file-size=" + size + ";revision-id=" + revision, xct, 4104,
       "multipart: body ends before the closing boundary. check input parameters"},
      {"a \"file\" field without a file name", FilePartHead("file", false) + *zip + Closing(),
       "application/zip;file-size=" + size + ";revision-id=" + revision, xct, 4104,
       "multipartForm is empty. check input parameters"},
      {"no X-Content-Type", Multipart("file", *zip),
       "application/zip;file-size=" + size + ";revision-id=" + revision, "", 4104,
       "multipart: Content-Type is not multipart. check input parameters"},
      {"a bad file size", Multipart("file", *zip),
       "application/zip;file-size=12k;revision-id=" + revision, xct, 4104,
       "strconv.ParseInt: parsing \"12k\": invalid syntax. check input parameters"},
      {"a part shorter than its file size", Multipart("file", *zip),
       "application/zip;file-size=" + std::to_string(zip->size() + 10) + ";revision-id=" + revision,
       xct, 121016, "failed to write temp file"},
      {"a part longer than its file size", Multipart("file", *zip),
       "application/zip;file-size=" + std::to_string(zip->size() - 1) + ";revision-id=" + revision,
       xct, 4130, "zip file size [" + size + "] is larger than " + std::to_string(zip->size() - 1)},
      {"a part twice its file size", Multipart("file", *zip + *zip),
       "application/zip;file-size=" + size + ";revision-id=" + revision, xct, 4130,
       "zip file size [" + std::to_string(2 * zip->size()) + "] is larger than " + size},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", c.contentType}};
    // An empty value means that the header is left out altogether, not sent without content.
    if (!c.xContentType.empty()) headers.emplace_back("X-Content-Type", c.xContentType);
    auto r = CallWith("PUT", "/functions/malformed/code", c.body, headers);
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(r.body.value("code", -1), c.code) << c.what << " " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.what;
  }
  // One check after the loop is enough, because the function starts without a package: a single
  // case that stored one would show here.
  EXPECT_TRUE(Stored("malformed").FunctionVersion.Package.S3Package.ObjectID.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// Clients that go away part-way through their bodies, several at once and in turn with whole
// uploads: each request ends, leaves no file behind, and the server goes on serving.
TEST_F(UploadRoutesTest, ClientsGoingAwayMidBody) {
  const std::string revision = CreateFunction("gone");
  auto zip = zipfile::Bytes({{"blob.bin", RandomBytes(3u << 20, 4)}});
  ASSERT_TRUE(zip);
  const std::string contentType =
      "application/zip;file-size=" + std::to_string(zip->size()) + ";revision-id=" + revision;
  const std::string body = FilePartHead() + *zip + Closing();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<void>> clients;
    for (int i = 0; i < 4; ++i) {
      // The loop variable is captured by value, since it changes while the threads run. The rest
      // is captured by reference and outlives them, as the futures are waited for in the same
      // round.
      clients.push_back(std::async(std::launch::async, [&, i] {
        PieceUpload up(engine_->Port(), tenant_, "gone", contentType, body.size());
        // Cut at different points: in the part header, in the package, just before the end.
        const std::size_t cut =
            std::vector<std::size_t>{20, body.size() / 3, body.size() - 30, body.size() / 2}[i];
        EXPECT_TRUE(up.Send(std::string_view(body).substr(0, cut)));
        // The clients hold their connections for 0, 20, 40 and 60 ms after sending, so the server
        // sees them leave one after the other and not all at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
      }));
    }
    for (auto& c : clients) c.get();
    // A whole upload after each round shows that the aborted ones did not use up or block anything
    // that the next request needs.
    auto whole = Upload("gone", revision, *zip);
    EXPECT_EQ(whole.status, 200) << whole.raw;
  }
  // No reply tells when an abandoned request has ended, so the directory is polled instead of
  // checked once.
  EXPECT_TRUE(test::support::Eventually([&] { return std::filesystem::is_empty(tmp_); }))
      << "every request removed its files";
  EXPECT_EQ(Stored("gone").FunctionVersion.Package.S3Package.Signature, Sha256Hex(*zip));
}

// The shipped package settings take a large package from a slow client: 50 MiB sent in pieces
// over about two seconds, through the intake and the server's read limit the settings give.
TEST_F(UploadRoutesTest, ASlowLargeUploadPassesWithTheShippedSettings) {
  auto text = [](const std::string& rel) {
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const json shipped = json::parse(text("deploy/kubernetes/config/function-repo/config.json"));
  const json& package = shipped["function"]["package"];
  // The one-machine platform's repository configuration gives the same limit.
  const std::string local = text("scripts/local.sh");
  // The search text includes the closing brace, so the number has to match in full: 60 is not
  // found in "ioReadTimeout":600}. It also means that the setting has to stay the last one of its
  // object in the script.
  const std::string key =
      "\"ioReadTimeout\":" + std::to_string(package["ioReadTimeout"].get<int>());
  EXPECT_NE(local.find(key + "}"), std::string::npos) << "scripts/local.sh lacks " << key;

  config::Configs cfg = config::GetConfig();
  cfg.Function.Package.ZipFileSizeMaxMB = package["zipFileSizeMaxMB"];
  cfg.Function.Package.UnzipFileSizeMaxMB = package["unzipFileSizeMaxMB"];
  cfg.Function.Package.FileCountsMax = package["fileCountsMax"];
  cfg.Function.Package.DirDepthMax = package["dirDepthMax"];
  cfg.Function.Package.IOReadTimeout = package["ioReadTimeout"];
  cfg.FileServer.StorageType = "local";
  // The configuration is set before Init and before the new engine is built, because the intake
  // and the server's read limit are both to come from the shipped values rather than from those of
  // SetUp.
  config::SetConfig(cfg);
  ASSERT_TRUE(pkgstore::Init());
  // The running server has to stop, and its thread has to be waited for, before engine_ is
  // replaced, since that thread works through the same member.
  engine_->GraceExit();
  (void)serving_.get();
  RouterOptions o;
  o.logConfigPath = "/nonexistent/log.json";
  o.engine = EngineOptionsFromConfig(cfg);
  o.engine.parts = &test::support::repostore::ProcessParts();
  engine_ = RegHandlers(o);
  // Port 0 lets the system choose a free port. Port() stays 0 until the server listens, which is
  // what the wait below relies on.
  serving_ = std::async(std::launch::async, [this] { return engine_->Run("127.0.0.1:0"); });
  ASSERT_TRUE(test::support::Eventually([this] { return engine_->Port() != 0; }));

  const std::string revision = CreateFunction("slow");
  auto zip = zipfile::Bytes({{"blob.bin", RandomBytes(50u << 20, 7)}});
  ASSERT_TRUE(zip);
  const std::string body = FilePartHead() + *zip + Closing();
  PieceUpload up(
      engine_->Port(), tenant_, "slow",
      "application/zip;file-size=" + std::to_string(zip->size()) + ";revision-id=" + revision,
      body.size());
  constexpr int kPieces = 40;
  // The division rounds down, so one byte is added to keep the count at 40. Without it a remainder
  // would need a piece more; for 1001 bytes, pieces of 25 would make 41, while 26 makes 39.
  const std::size_t piece = body.size() / kPieces + 1;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < body.size(); at += piece) {
    ASSERT_TRUE(up.Send(std::string_view(body).substr(at, piece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto r = up.Reply();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  // Forty pieces with 50 ms of sleep after each add up to at least 2 seconds. This confirms that
  // the upload really was slow, so a change of the piece count or the pause has to be matched
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Stored("slow").FunctionVersion.Package.S3Package.Signature, Sha256Hex(*zip));
}

// The peak memory of one large upload, streamed from a file by the client: the server holds
// no more than pieces of it. TW_UPLOAD_PEAK_MB sets the size (default 32).
TEST_F(UploadRoutesTest, LargeUploadPeakMemory) {
  // The size is in MiB. It should be a multiple of 16, as the package is made of 16 MiB entries
  // and the rest is dropped: 40 gives two entries, the same as 32.
  const char* mbText = std::getenv("TW_UPLOAD_PEAK_MB");
  const std::size_t mb = mbText != nullptr ? std::strtoul(mbText, nullptr, 10) : 32;
  // Starts from the parts that SetUp installed and replaces the package builder alone, so the
  // object store and the bucket stay the same. The new limits are 1 TiB and 600 seconds, which
  // leaves room for sizes set through the environment.
  auto parts = pkgstore::Current();
  parts.packages = pkgstore::NewZipPackageBuilder(
      {tmp_, 1ll << 40, 1ll << 40, 100, 5, std::chrono::seconds(600)});
  pkgstore::Install(parts);
  engine_->GraceExit();
  (void)serving_.get();
  RouterOptions o;
  o.logConfigPath = "/nonexistent/log.json";
  // 16 MiB above the package size leaves room for the archive's own records and the multipart
  // framing around it; with the default of 32 the limit is 48 MiB.
  o.engine.maxBodyBytes = (mb + 16) << 20;
  o.engine.parts = &test::support::repostore::ProcessParts();
  engine_ = RegHandlers(o);
  serving_ = std::async(std::launch::async, [this] { return engine_->Run("127.0.0.1:0"); });
  ASSERT_TRUE(test::support::Eventually([this] { return engine_->Port() != 0; }));

  const std::string revision = CreateFunction("large");
  // The archive lies outside tmp_, which is reserved for the files of the server.
  const std::string zipPath = ::testing::TempDir() + "large-" + std::to_string(::getpid()) + ".zip";
  {
    // The block ends the life of the entries before the measurement starts. They hold the whole
    // package in memory and would otherwise sit in the starting value.
    std::vector<zipfile::Entry> entries;
    for (std::size_t i = 0; i < mb / 16; ++i) {
      entries.emplace_back("part" + std::to_string(i), RandomBytes(16u << 20, 10 + i));
    }
    ASSERT_TRUE(zipfile::Write(zipPath, entries));
  }
  const std::uint64_t zipSize = std::filesystem::file_size(zipPath);
  const std::string head = FilePartHead();
  const std::string tail = Closing();
  PieceUpload up(
      engine_->Port(), tenant_, "large",
      "application/zip;file-size=" + std::to_string(zipSize) + ";revision-id=" + revision,
      head.size() + zipSize + tail.size());
  // Returns the number behind the given key of the process status, in kB, or 0 when no line begins
  // with that key. The number parser skips the blanks in between.
  auto rss = [](const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0)
        return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0ull;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  // Client and server run in this one process, so the figure covers both. It is taken before the
  // first byte is sent, and the client then reads the file in pieces of 1 MiB to keep its own
  // share small.
  const auto before = rss("VmRSS:");
  ASSERT_TRUE(up.Send(head));
  {
    std::ifstream in(zipPath, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually ends short and sets the end-of-file state, but the bytes it did get
      // still have to be sent; for a file of 2.5 MiB that is the final half.
      if (in.gcount() > 0) {
        ASSERT_TRUE(up.Send(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))));
      }
    }
  }
  ASSERT_TRUE(up.Send(tail));
  auto r = up.Reply();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  const auto peak = rss("VmHWM:");
  std::filesystem::remove(zipPath);
  // Both values are in kB, so dividing by 1024 gives MiB.
  const double growMiB = static_cast<double>(peak - before) / 1024.0;
  std::printf("upload of %.1f MiB: peak RSS %.1f MiB above the start (%.1f MiB)\n",
              static_cast<double>(zipSize) / (1 << 20), growMiB,
              static_cast<double>(before) / 1024);
  EXPECT_LT(growMiB, 48.0) << "the body is never held whole";
  EXPECT_EQ(Stored("large").FunctionVersion.Package.S3Package.Size,
            static_cast<std::int64_t>(zipSize));
}

// Follows the package file past the upload to the trace chain, with a shell script in place of
// node, so the test needs no Node.js installed.
TEST_F(UploadRoutesTest, ANodejsUploadHandsItsPackageToTheTraceChain) {
  // Placed beside tmp_ and not inside it, because the test ends by checking that tmp_ is empty.
  const std::string bin = tmp_ + "-bin";
  std::filesystem::create_directories(bin);
  // The script prints only when the directory in its third argument holds index.js, so a chain
  // proves that the package was unpacked there. It puts its second argument in braces, and the
  // publication expected below is that text without the leading "chain:".
  std::ofstream(bin + "/node")
      << "#!/bin/sh\n[ -f \"$3/index.js\" ] && printf 'chain:{%s}' \"$2\"\n";
  ::chmod((bin + "/node").c_str(), 0755);
  // The value is copied into a string before PATH is changed, because the pointer from getenv may
  // not survive setenv.
  const std::string oldPath =
      std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  config::Configs cfg = config::GetConfig();
  // The function is created with this runtime, so it has to be among the configured ones before
  // the request is sent.
  cfg.RuntimeType.push_back("nodejs16");
  cfg.Function.Default.Version = "$latest";
  cfg.Function.Package.FileCountsMax = 10;
  cfg.Function.Package.UnzipFileSizeMaxMB = 1;
  config::SetConfig(cfg);
  auto a = Call("POST", "/functions",
                json{{"name", "nodefn"},
                     {"runtime", "nodejs16"},
                     {"cpu", 500},
                     {"memory", 500},
                     {"timeout", 3}}
                    .dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  auto zip = zipfile::Bytes({{"index.js", "exports.handler = () => 1;\n"}});
  ASSERT_TRUE(zip);
  // PATH has to keep the script's directory until the upload has returned. It is restored and the
  // directory removed before the status is checked, so a failed upload does not leave them to
  // later tests.
  auto up = Upload("nodefn", a.body["result"].value("revisionId", ""), *zip);
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(bin);
  ASSERT_EQ(up.status, 200) << up.raw;
  auto chain = rs::SharedClient().GetValues(
      rs::Call(),
      storage::publish::BuildTraceChainRegisterKey("nodefn", tenant_.BusinessID, "t1", ""));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->at(0), "{nodefn}");
  (void)rs::SharedClient().Delete(rs::Call(), storage::publish::BuildTraceChainRegisterKey(
                                                  "nodefn", tenant_.BusinessID, "t1", ""));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the task removed the package file";
}

// The same API over a scripted object store, for its failures.
class ScriptedStoreUploadTest : public UploadRoutesTest {
 protected:
  // The base class sets up everything with the real store first; the install at the end then
  // replaces its store, bucket and manager with ones that talk to the fake.
  void SetUp() override {
    UploadRoutesTest::SetUp();
    auto fake = os::ScriptedFake::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    // A request without a queued reply fails with 500. A test therefore has to queue one reply for
    // each store request it expects to succeed.
    fake_->SetDefault(os::FakeReply::Status(500, "Internal Server Error"));
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient(
        {false, os::kS3rverAccessKey, os::kS3rverSecretKey, fake_->Endpoint(), "", false, 0, 5});
    ASSERT_TRUE(cli) << cli.error().Text();
    auto store = pkgstore::NewStrixObjectStore(std::move(*cli));
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{"bk", tenant_.BusinessID, "app", "s", "http://u", 1, "", "", ""}});
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 24, 1 << 24, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewS3UploaderBuilder(store, chooser), pkgstore::NewS3Manager(store, 600),
         chooser});
  }
  // The server is taken down before the fake it talks to. The pointer is null when SetUp stopped
  // before the fake was there, as TearDown runs even then.
  void TearDown() override {
    UploadRoutesTest::TearDown();
    if (fake_) fake_->Stop();
  }
  // The object named by the last request of that method.
  std::string LastObject(const std::string& method) {
    std::string object;
    for (const auto& r : fake_->Requests()) {
      if (r.startLine.rfind(method + " /bk/", 0) != 0) continue;
      object = r.startLine.substr(method.size() + 5);
      object = object.substr(0, object.find_first_of(" ?"));
    }
    return object;
  }
  // A mark is the stored note that an object may belong to no version, which leaves it to the
  // clean-up. It is expected to be gone once the object is either in use or deleted.
  bool Marked(const std::string& object) {
    return static_cast<bool>(storage::UncontrolledObjectGet(
        *kv_, rs::Call().Ctx, storage::UncontrolledObjectKeyOf(tenant_, "bk", object)));
  }
  void PushOK(std::chrono::milliseconds delay = {}) {
    auto r = os::FakeReply::Status(200, "OK");
    r.delay = delay;
    fake_->Push(std::move(r));
  }
  std::unique_ptr<os::ScriptedFake> fake_;
};

// The object store refuses the package, and the rollback first fails and then works. The record
// stays without a package in both rounds; only the mark differs.
TEST_F(ScriptedStoreUploadTest, AFailedStoreRollsBackAndKeepsTheMarkOnlyWhenThatFails) {
  const std::string revision = CreateFunction("storefail");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  for (bool rollbackWorks : {false, true}) {
    // Replies are used up in the order they are queued, so the three here have to follow the
    // server's own order: probe, object, deletion.
    PushOK();                                                          // the bucket probe
    fake_->Push(os::FakeReply::Status(500, "Internal Server Error"));  // the object
    fake_->Push(rollbackWorks ? os::FakeReply::Status(204, "No Content")
                              : os::FakeReply::Status(500, "Internal Server Error"));
    auto r = Upload("storefail", revision, *zip);
    EXPECT_EQ(r.body.value("code", -1), 121017) << r.raw;
    const std::string object = LastObject("PUT");
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(LastObject("DELETE"), object) << "the object is deleted again";
    EXPECT_EQ(Marked(object), !rollbackWorks)
        << "a failed rollback leaves the object to the clean-up";
    EXPECT_TRUE(Stored("storefail").FunctionVersion.Package.S3Package.ObjectID.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new object name
  }
}

// Lets a configuration update commit while an upload is still storing its object. The upload then
// has to give up its own new object and leave the one in use alone.
TEST_F(ScriptedStoreUploadTest, ACommitConflictAfterTheUploadKeepsTheOldObject) {
  const std::string revision = CreateFunction("conflict");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  // Two replies are enough for the first upload, the probe and the object, since there is no
  // earlier object to delete.
  PushOK();
  PushOK();
  ASSERT_EQ(Upload("conflict", revision, *zip).status, 200);
  const std::string old = Stored("conflict").FunctionVersion.Package.S3Package.ObjectID;
  ASSERT_EQ(old, LastObject("PUT"));

  // The second upload's object is stored slowly; meanwhile an update commits.
  const std::size_t seen = fake_->RequestCount();
  PushOK();
  // The held reply keeps the upload between its check of the revision and its commit, which is the
  // window the update has to hit.
  PushOK(std::chrono::milliseconds(1500));
  fake_->Push(os::FakeReply::Status(204, "No Content"));  // the rollback
  auto upload = std::async(std::launch::async, [&] { return Upload("conflict", revision, *zip); });
  // Two requests more than before means that the probe and the object have both arrived at the
  // store, so the upload has passed its first check and now waits for the delayed reply.
  ASSERT_TRUE(test::support::Eventually([&] { return fake_->RequestCount() >= seen + 2; }));
  auto cfg = CallWith(
      "PUT", "/functions/urn:zone1:" + tenant_.BusinessID + ":t1:function:conflict:$latest/cfg",
      json{{"revisionId", revision}, {"timeout", 9}, {"cpu", 600}, {"memory", 600}}.dump(),
      {{"Content-Type", "application/json"}});
  ASSERT_EQ(cfg.status, 200) << cfg.raw;
  const Answer up = upload.get();
  // The code is the one for a commit conflict, not 4134 for a stale revision: the revision was
  // still right when the upload began.
  EXPECT_EQ(up.body.value("code", -1), 122003) << up.raw;
  const std::string fresh = LastObject("PUT");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(LastObject("DELETE"), fresh) << "the new object is rolled back";
  EXPECT_FALSE(Marked(fresh));
  const auto stored = Stored("conflict");
  EXPECT_EQ(stored.FunctionVersion.Package.S3Package.ObjectID, old) << "the old object stays";
  // The update's value shows that the failed upload did not write its older copy of the record
  // over it.
  EXPECT_EQ(stored.FunctionVersion.Timeout, 9);
  EXPECT_FALSE(Marked(old));
  for (const auto& r : fake_->Requests()) {
    EXPECT_NE(r.startLine.rfind("DELETE /bk/" + old, 0), 0u) << "the old object is never deleted";
  }
}

}  // namespace
}  // namespace taskweave::function_repository::router

int main(int argc, char** argv) {
  // Called before any test runs, and so before these tests start their servers, client threads and
  // child processes. Threads inherit the signal mask of the thread that starts them, so the place
  // of this call matters.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
