// The package store against ZIP archives built in the test, a real s3rver and a scripted
// object store: intake limits and entry names, time-outs, bucket choice, uploads, rollbacks,
// deletions, signed download URLs and Init.
#include "pkg/function-repository/pkgstore/pkgstore.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::pkgstore {
namespace {

namespace fs = std::filesystem;
namespace os = ::taskweave::test::support::objstore;
namespace zipfile = ::taskweave::test::support::zipfile;
namespace keys = ::taskweave::test::support::keys;
using ::taskweave::test::support::repostore::FixedContext;

const keys::Fixture* gKeys = nullptr;
// Registration runs during static initialisation, and GoogleTest takes ownership of the
// environment and sets it up before the first test. gKeys is passed by address and should
// therefore be read inside test bodies only.
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("pkgstore_test", &gKeys));

// Computes the expected signature independently of the package store. The high half of a byte is
// written first, so 0x3f becomes "3f", in the lower case that Signature promises.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

std::string Zip(const std::vector<zipfile::Entry>& entries) {
  auto b = zipfile::Bytes(entries);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is recorded
  // here and the caller goes on with an empty string.
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : std::string();
}

// Gives a test its own directory, named after the process and the test so that parallel runs do
// not collide. Pointing the intake at it lets FilesLeft detect a temporary file that was left
// behind.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-pkgstore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since a stray file would
    // upset the counts of FilesLeft.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t FilesLeft() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  ZipLimits Limits() const {
    // In the order of ZipLimits: 1 MiB for the archive, 1 MiB unpacked, ten entries, depth three
    // and five seconds. The refusal cases sit right at these values and quote them in their
    // messages, so a change here means changing those too.
    return ZipLimits{dir_.string(), 1 << 20, 1 << 20, 10, 3, std::chrono::seconds(5)};
  }

  fs::path dir_;
  // The first value, "b1", is the business under which the tests configure their buckets;
  // NewUploader finds a bucket through it.
  FixedContext ctx_{server::TenantInfo{"b1", "t1", ""}};
};

using IntakeTest = TempDirTest;

TEST_F(IntakeTest, TakesInHashesAndHandsOver) {
  const std::string data = Zip({{"index.js", "exports.handler = () => 1;"}, {"lib/", ""}});
  auto builder = NewZipPackageBuilder(Limits());
  BytesStream s(data);
  auto pkg = builder->NewPackage(ctx_, "fn-1", s, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_EQ((*pkg)->Name(), "fn-1");
  EXPECT_EQ((*pkg)->Size(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ((*pkg)->Signature(), Sha256Hex(data));
  // The path is copied now because the checks after Close still need it.
  const std::string file = (*pkg)->FileName();
  EXPECT_EQ(fs::path(file).parent_path(), dir_);
  // rfind with position 0 can match at the start only, which makes it a prefix test. The same
  // idiom checks request lines and URLs further down.
  EXPECT_EQ(fs::path(file).filename().string().rfind("function-repository", 0), 0u) << file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The package may hold a tenant's code, so the temporary file must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*pkg)->Close());
  EXPECT_FALSE(fs::exists(file));

  // A stream longer than the declared size: only the declared bytes are stored and hashed.
  const std::string longer = data + "trailing bytes";
  BytesStream s2(longer);
  auto moved = builder->NewPackage(ctx_, "fn-2", s2, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ((*moved)->Signature(), Sha256Hex(data));
  // Move passes ownership to the test: FileName becomes empty, Close succeeds without removing
  // anything, and the test has to delete the file itself.
  const std::string kept = (*moved)->Move();
  EXPECT_TRUE((*moved)->FileName().empty());
  ASSERT_TRUE((*moved)->Close());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(fs::file_size(kept), data.size());
  fs::remove(kept);
}

TEST_F(IntakeTest, LimitsAndNamesRefusedWithoutLeavingFiles) {
  std::vector<zipfile::Entry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"f" + std::to_string(i), "x"});
  std::vector<zipfile::Entry> eleven = ten;
  eleven.push_back({"f10", "x"});
  // One entry of 614400 bytes fits under the 1048576 limit, but two make 1228800, so the refusal
  // has to come from the running sum. A run of one letter compresses well, which keeps the archive
  // itself below the size limit that is checked earlier.
  const std::string big(600 * 1024, 'a');
  // The boundary cases come in pairs. A file of exactly 1048576 bytes gets past the size check and
  // fails only as a broken archive, while one byte more fails on size. "a/b/c.js" is accepted at
  // depth three, yet the directory entry "a/b/c/" is refused, so its trailing slash counts towards
  // the depth.
  struct Case {
    const char* what;
    std::string data;
    std::int64_t declared;  // -1: the data's size
    int code;               // 0: accepted
    std::string message;
  } cases[] = {
      {"size at the limit passes the size check", std::string(1 << 20, 'z'), -1, kZipFileError, ""},
      {"one byte over the limit", std::string((1 << 20) + 1, 'z'), -1, kZipFileSizeExceeded,
       "zip file size [1048577] is larger than 1048576"},
      {"an empty file is no archive", "", -1, kZipFileError, ""},
      {"a shorter stream", Zip({{"a", "b"}}), 4096, kTempFileError, "failed to write temp file"},
      {"entries at the count limit", Zip(ten), -1, 0, ""},
      {"one entry more", Zip(eleven), -1, kZipFileCountExceeded,
       "zip file count [11] is larger than 10"},
      {"running unzip sum", Zip({{"a", big}, {"b", big}}), -1, kZipUnzipSizeExceeded,
       "zip file unzip size is larger than 1048576"},
      {"depth at the limit", Zip({{"a/b/c.js", "x"}}), -1, 0, ""},
      {"directory entry deeper than the limit", Zip({{"a/b/c/", ""}}), -1, kZipFilePathInvalid,
       "zip file path [a/b/c/] is invalid"},
      {"absolute", Zip({{"/etc/passwd", "x"}}), -1, kZipFilePathInvalid,
       "zip file path [/etc/passwd] is invalid"},
      {"climbs", Zip({{"../x", "x"}}), -1, kZipFilePathInvalid, "zip file path [../x] is invalid"},
      {"climbs back out", Zip({{"a/../../x", "x"}}), -1, kZipFilePathInvalid,
       "zip file path [a/../../x] is invalid"},
      {"backslash", Zip({{"a\\b", "x"}}), -1, kZipFilePathInvalid,
       "zip file path [a\\b] is invalid"},
      {"home", Zip({{"a/~/b", "x"}}), -1, kZipFilePathInvalid, "zip file path [a/~/b] is invalid"},
      {"symbolic link", Zip({{"link", "/etc", S_IFLNK | 0777}}), -1, kZipFilePathInvalid,
       "zip file path [link] is invalid"},
      {"FIFO", Zip({{"pipe", "", S_IFIFO | 0644}}), -1, kZipFilePathInvalid,
       "zip file path [pipe] is invalid"},
  };
  auto builder = NewZipPackageBuilder(Limits());
  for (const auto& c : cases) {
    BytesStream s(c.data);
    // Only the shorter-stream case declares a size of its own: 4096 bytes for a tiny archive, so
    // the stream ends before the promised bytes have arrived.
    const std::int64_t size =
        c.declared < 0 ? static_cast<std::int64_t>(c.data.size()) : c.declared;
    auto pkg = builder->NewPackage(ctx_, "p", s, size);
    if (c.code == 0) {
      ASSERT_TRUE(pkg) << c.what << ": " << pkg.error().Text();
      ASSERT_TRUE((*pkg)->Close());
    } else {
      ASSERT_FALSE(pkg) << c.what;
      EXPECT_EQ(pkg.error().CodeOr(0), c.code) << c.what << ": " << pkg.error().Text();
      if (!c.message.empty()) {
        EXPECT_EQ(pkg.error().Text(), c.message) << c.what;
      }
    }
    // Reached by accepted and refused cases alike: it shows that Close removed the file of the
    // former and that the failed intake cleaned up after the latter.
    EXPECT_EQ(FilesLeft(), 0u) << c.what;
  }
}

TEST_F(IntakeTest, NulInAStoredNameIsRefused) {
  // libzip reads a stored NUL as a space: "ok\0nul.txt" would pass as "ok nul.txt".
  for (const std::string name : {"aQ../../x", "okQnul.txt", "dir/Q"}) {
    const std::string path = (dir_ / "nul.zip").string();
    ASSERT_TRUE(zipfile::Write(path, {{"fine.js", "x"}, {name, "x"}}));
    // The archive is written with Q as a placeholder and patched afterwards, which puts a real NUL
    // into the stored name. "fine.js" has no Q and stays valid, so the refusal must come from the
    // second entry.
    ASSERT_TRUE(zipfile::PatchNameBytes(path, 'Q', '\0'));
    std::string data;
    {
      std::ifstream in(path, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The helper archive lies in the directory that FilesLeft counts, so it has to go before the
    // intake runs.
    fs::remove(path);
    BytesStream s(data);
    auto pkg = NewZipPackageBuilder(Limits())->NewPackage(ctx_, "p", s,
                                                          static_cast<std::int64_t>(data.size()));
    ASSERT_FALSE(pkg) << name;
    EXPECT_EQ(pkg.error().CodeOr(0), kZipFilePathInvalid) << pkg.error().Text();
    std::string stored = name;
    // The message must carry the NUL itself. Comparing std::string values covers the full length,
    // so the text after the NUL is checked as well.
    std::replace(stored.begin(), stored.end(), 'Q', '\0');
    EXPECT_EQ(pkg.error().Text(), "zip file path [" + stored + "] is invalid");
    EXPECT_EQ(FilesLeft(), 0u) << name;
  }
}

// Hands out one chunk, then stalls before each further one.
class StallingStream final : public ByteStream {
 public:
  StallingStream(std::string data, std::chrono::milliseconds stall)
      : data_(std::move(data)), stall_(stall) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (calls_++ > 0) std::this_thread::sleep_for(stall_);
    // At most 16 bytes per call force many reads even for a small archive. Once the data is used
    // up n is 0, which is the end of the stream.
    const std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - at_, 16});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::chrono::milliseconds stall_;
  std::size_t at_ = 0;
  int calls_ = 0;
};

// A single stall of 20 ms stays under the 30 ms limit, so the test passes only if time is counted
// over the whole intake. The first read is immediate, the second ends after at least 20 ms and the
// third after at least 40 ms. Even a one-entry archive is far longer than three chunks of 16
// bytes, so the intake cannot finish first.
TEST_F(IntakeTest, StalledReaderTimesOut) {
  ZipLimits limits = Limits();
  limits.maxZipFileTimeout = std::chrono::milliseconds(30);
  const std::string data = Zip({{"a.js", "x"}});
  StallingStream s(data, std::chrono::milliseconds(20));
  auto pkg = NewZipPackageBuilder(limits)->NewPackage(ctx_, "slow", s,
                                                      static_cast<std::int64_t>(data.size()));
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().CodeOr(0), kWriteTimeout);
  EXPECT_EQ(pkg.error().Text(), "timeout while writing a package");
  EXPECT_EQ(FilesLeft(), 0u);
}

// The list holds a repeated id within b1, a bucket whose sixth value is 0, and the id bk1 again
// under b2. Together they cover the first record winning and the separation of businesses.
std::vector<config::BucketConfig> Buckets() {
  return {{"bk1", "b1", "app1", "secret1", "http://one", 1, "", "", ""},
          {"bk1", "b1", "app-dup", "s", "http://dup", 1, "", "", ""},
          {"bk2", "b1", "app2", "secret2", "http://two", 0, "", "", ""},
          {"bk1", "b2", "app-b2", "s", "http://b2", 1, "", "", ""}};
}

TEST(BucketChooserTest, ChoiceAndLookUp) {
  auto chooser = NewStrixBucketChooser(Buckets());
  std::set<std::string> chosen;
  // With two equally likely buckets, the chance that 200 draws miss one of them is 2 to the power
  // of -199, so the comparison with the full set does not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    auto id = chooser->Choose("b1");
    ASSERT_TRUE(id) << id.error().Text();
    chosen.insert(*id);
  }
  EXPECT_EQ(chosen, (std::set<std::string>{"bk1", "bk2"}));  // writable 0 is chosen too
  auto only = chooser->Choose("b2");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, "bk1");

  auto first = chooser->Find("b1", "bk1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL, "http://one");
  EXPECT_EQ(first->AppID, "app1");
  auto other = chooser->Find("b2", "bk1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->AppID, "app-b2");

  auto none = chooser->Choose("b9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().CodeOr(0), kBucketNotFound);
  EXPECT_EQ(none.error().Text(), "failed to find bucket for business id b9");
  // The configured id is bk1; the upper-case spelling must not match.
  auto noBucket = chooser->Find("b1", "BK1");
  ASSERT_FALSE(noBucket);
  EXPECT_EQ(noBucket.error().CodeOr(0), kBucketNotFound);
  EXPECT_EQ(noBucket.error().Text(), "failed to find bucket for business id b1 and bucket id BK1");
  EXPECT_FALSE(NewStrixBucketChooser({})->Choose("b1"));

  // A failing random source picks the first bucket.
  auto broken = NewStrixBucketChooser(Buckets(), [](std::span<std::uint8_t>) { return false; });
  // b1 is used because it has two buckets. With b2's single bucket the random source would not be
  // consulted and the fallback would stay untested.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*broken->Choose("b1"), "bk1");

  auto noop = NewNoopChooser();
  EXPECT_EQ(*noop->Choose("b1"), "");
  EXPECT_EQ(noop->Find("b1", "x")->BucketID, "");
}

// A client of the given endpoint with the s3rver keys.
::taskweave::strix::StrixClient Client(const std::string& endpoint) {
  // A wrapper of its own is used instead of DefaultWrapper, whose kept keys
  // InstallsTheConfiguredParts inspects.
  common::strix::Wrapper w;
  common::strix::Option o;
  o.AccessKey = os::kS3rverAccessKey;
  o.SecretKey = os::kS3rverSecretKey;
  o.Endpoint = endpoint;
  o.Timeout = 5;
  auto c = w.NewStrixClient(o);
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

class S3Test : public TempDirTest {
 protected:
  // The stream and the builder end with this call, so the returned package must stand on its own
  // temporary file. A failure yields nullptr, which callers have to check before use.
  std::unique_ptr<Package> NewZip(const std::string& name, const std::string& data) {
    BytesStream s(data);
    auto pkg = NewZipPackageBuilder(Limits())->NewPackage(ctx_, name, s,
                                                          static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(pkg) << pkg.error().Text();
    return pkg ? std::move(*pkg) : nullptr;
  }
};

TEST_F(S3Test, UploadDownloadAndDeleteOnS3rver) {
  auto& server = os::SharedS3rver();
  const std::string bucket = os::TestBucket();
  auto store = NewStrixObjectStore(Client(server.Endpoint()));
  auto chooser =
      NewStrixBucketChooser({{bucket, "b1", "app", "secret", "http://u", 1, "", "", ""}});
  auto uploaders = NewS3UploaderBuilder(store, chooser);
  // An expiry of 0 must still give a working URL: the fetch below expects status 200.
  auto manager = NewS3Manager(store, 0);

  // Both uploads carry the same bytes under different names, which shows that the object id
  // follows the package name and not the content.
  const std::string data = Zip({{"index.py", "def handler(e, c): return 1\n"}});
  std::string objects[2];
  for (int i = 0; i < 2; ++i) {  // the first creates the bucket, the second reuses it
    auto pkg = NewZip("layer-" + std::to_string(i), data);
    ASSERT_TRUE(pkg);
    auto up = uploaders->NewUploader(ctx_, *pkg);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ((*up)->BucketID(), bucket);
    EXPECT_EQ((*up)->ObjectID(), "layer-" + std::to_string(i));
    ASSERT_TRUE((*up)->Upload()) << i;
    objects[i] = (*up)->ObjectID();
    ASSERT_TRUE(pkg->Close());
  }

  // Code kept in local storage names no bucket and no object: nothing to sign.
  for (const auto& [b, o] :
       {std::pair<std::string, std::string>{"", ""}, {bucket, ""}, {"", "o"}}) {
    // The call succeeds with an empty URL, so callers can tell "nothing to download" from a
    // failure to sign.
    auto none = manager->DownloadURL(b, o);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(*none, "") << b << "/" << o;
  }
  auto url = manager->DownloadURL(bucket, objects[1]);
  ASSERT_TRUE(url) << url.error().Text();
  const std::string prefix = server.Endpoint();
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  EXPECT_NE(url->find("Expires="), std::string::npos) << *url;
  // Fetch takes a port and a path, so the endpoint is cut off the URL; the query with the
  // signature stays attached.
  auto got = test::support::http::Fetch(static_cast<uint16_t>(server.Port()), "GET",
                                        url->substr(prefix.size()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, data);

  ASSERT_TRUE(manager->Delete(bucket, objects[1]));
  // The very URL that returned 200 before is fetched again, so the 404 comes from the deletion and
  // not from a different signature or key.
  auto gone = test::support::http::Fetch(static_cast<uint16_t>(server.Port()), "GET",
                                         url->substr(prefix.size()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // The server is shared between tests, so the first object is removed as well.
  ASSERT_TRUE(manager->Delete(bucket, objects[0]));
}

TEST_F(S3Test, RefusalsOfTheObjectStore) {
  // The fake answers requests with the pushed replies in order, so a step must push exactly as
  // many as the store will ask for. A surplus reply would be consumed by the next step and shift
  // its results.
  auto fake = os::ScriptedFake::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  auto store = NewStrixObjectStore(Client((*fake)->Endpoint()));
  auto chooser = NewStrixBucketChooser({{"bk", "b1", "app", "s", "http://u", 1, "", "", ""}});
  auto uploaders = NewS3UploaderBuilder(store, chooser);
  auto manager = NewS3Manager(store, 60);
  auto pkg = NewZip("obj", Zip({{"a", "b"}}));
  ASSERT_TRUE(pkg);
  auto up = uploaders->NewUploader(ctx_, *pkg);
  ASSERT_TRUE(up);

  // 403 on the probe: refused, no bucket created.
  (*fake)->Push(os::FakeReply::Status(403, "Forbidden"));
  auto refused = (*up)->Upload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().CodeOr(0), kUploadFailed);
  EXPECT_NE(refused.error().Text().find("Status=403 Forbidden"), std::string::npos);
  // One request in total means that the 403 probe was followed by neither a bucket creation, an
  // upload nor a retry.
  EXPECT_EQ((*fake)->RequestCount(), 1u);

  // The bucket is there, the store fails; then the rollback deletes the object.
  (*fake)->Push(os::FakeReply::Status(200, "OK"));
  (*fake)->Push(os::FakeReply::Status(500, "Internal Server Error"));
  // The probe takes the 200 and the upload itself the 500, so the last recorded request is the PUT
  // of the object.
  auto failed = (*up)->Upload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeOr(0), kUploadFailed);
  const auto put = (*fake)->Requests().back();
  EXPECT_EQ(put.startLine.rfind("PUT /bk/obj", 0), 0u) << put.startLine;
  (*fake)->Push(os::FakeReply::Status(204, "No Content"));
  // Rollback sends its DELETE even though the upload was reported as failed, since such an upload
  // may still have stored the object.
  ASSERT_TRUE((*up)->Rollback());
  EXPECT_EQ((*fake)->Requests().back().startLine.rfind("DELETE /bk/obj", 0), 0u);
  (*fake)->Push(os::FakeReply::Status(403, "Forbidden"));
  // A second Rollback contacts the store again instead of remembering the first, and the refusal
  // reaches the caller under the deletion code.
  auto rollback = (*up)->Rollback();
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().CodeOr(0), kDeleteObjectFailed);

  // Deleting with an empty id sends nothing.
  const std::size_t before = (*fake)->RequestCount();
  EXPECT_TRUE(manager->Delete("", "obj"));
  EXPECT_TRUE(manager->Delete("bk", ""));
  EXPECT_EQ((*fake)->RequestCount(), before);
  (*fake)->Push(os::FakeReply::Status(404, "Not Found"));
  // An object that is already gone is reported as an error too, so a caller that repeats a
  // deletion has to expect this code.
  auto del = manager->Delete("bk", "obj");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().CodeOr(0), kDeleteObjectFailed);

  // A 404 probe creates the bucket first.
  (*fake)->Push(os::FakeReply::Status(404, "Not Found"));
  (*fake)->Push(os::FakeReply::Status(200, "OK"));
  (*fake)->Push(os::FakeReply::Status(200, "OK"));
  ASSERT_TRUE((*up)->Upload());
  auto reqs = (*fake)->Requests();
  // The fake keeps the requests of earlier steps, so the newest three are addressed from the end.
  // The assertion guards the subtractions below against wrapping around.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 3].startLine.rfind("HEAD /bk", 0), 0u);
  EXPECT_EQ(reqs[reqs.size() - 2].startLine.rfind("PUT /bk", 0), 0u);
  EXPECT_EQ(reqs[reqs.size() - 1].startLine.rfind("PUT /bk/obj", 0), 0u);
  ASSERT_TRUE(pkg->Close());
}

using InitTest = S3Test;

TEST_F(InitTest, InstallsTheConfiguredParts) {
  config::Configs cfg;
  cfg.Function.Package = {(dir_ / "uploads").string(), 1, 1, 10, 3, 1000};
  cfg.FileServer.StorageType = "local";
  // Init reads the process's configuration, so SetConfig has to come before it, here and in the
  // later rounds.
  config::SetConfig(cfg);
  ASSERT_TRUE(Init());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "uploads").c_str(), &st), 0);
  // SetUp made only the parent directory, so this one was created by Init with its own mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // NewZip uses a builder of its own, not the installed one. The package stays open for the object
  // storage part below, where its name "local-1" becomes the object key.
  auto pkg = NewZip("local-1", Zip({{"a", "b"}}));
  ASSERT_TRUE(pkg);
  auto up = Uploaders().NewUploader(ctx_, *pkg);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)->BucketID(), "");
  EXPECT_EQ((*up)->ObjectID(), "");
  // With the no-op parts an upload succeeds without doing anything, so code that follows the
  // normal calling order needs no special case for local storage.
  EXPECT_TRUE((*up)->Upload());
  EXPECT_EQ(*PackageManager().DownloadURL("b", "o"), "");
  EXPECT_EQ(*Chooser().Choose("b1"), "");

  // Object storage with enciphered keys: the plain keys kept by the client wrapper are wiped.
  auto& server = os::SharedS3rver();
  const std::string bucket = os::TestBucket();
  cfg.FileServer.StorageType = "s3";
  cfg.FileServer.S3.Endpoint = server.Endpoint();
  // Init deciphers both keys with the configuration work key, so the test has to seal them with
  // that same key.
  cfg.FileServer.S3.AccessKey = keys::SealWithWorkKey(*gKeys, os::kS3rverAccessKey);
  cfg.FileServer.S3.SecretKey = keys::SealWithWorkKey(*gKeys, os::kS3rverSecretKey);
  cfg.FileServer.S3.Timeout = 5;
  cfg.Bucket = {{bucket, "b1", "app", "secret", "http://u", 1, "", "", ""}};
  config::SetConfig(cfg);
  ASSERT_TRUE(Init());
  const auto kept = common::strix::DefaultWrapper().KeptKeys();
  // Holds for an empty string as well as for one of zero bytes, so the test accepts either form of
  // wiping.
  EXPECT_EQ(kept.first.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(kept.second.find_first_not_of('\0'), std::string::npos);
  auto s3up = Uploaders().NewUploader(ctx_, *pkg);
  ASSERT_TRUE(s3up) << s3up.error().Text();
  // The bucket was empty under "local", so its real name here shows that the second Init replaced
  // the uploader builder.
  EXPECT_EQ((*s3up)->BucketID(), bucket);
  ASSERT_TRUE((*s3up)->Upload());
  auto url = PackageManager().DownloadURL(bucket, "local-1");
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("Expires="), std::string::npos);
  ASSERT_TRUE(PackageManager().Delete(bucket, "local-1"));
  ASSERT_TRUE(pkg->Close());

  struct Bad {
    const char* what;
    std::function<void(config::Configs&)> change;
    std::string message;  // empty: any
  } bad[] = {
      {"unknown storage type", [](config::Configs& c) { c.FileServer.StorageType = "nfs"; },
       "unknown storage type"},
      {"a key not enciphered", [](config::Configs& c) { c.FileServer.S3.AccessKey = "plain"; }, ""},
      {"a temporary directory without its parent",
       [this](config::Configs& c) {
         // Neither "no" nor "such" exists, and Init creates a single level, so its mkdir fails.
         c.Function.Package.UploadTempPath = (dir_ / "no" / "such").string();
       },
       ""},
  };
  for (const auto& b : bad) {
    // A fresh copy of the working configuration for each round keeps one defect from hiding the
    // next.
    config::Configs broken = cfg;
    b.change(broken);
    config::SetConfig(broken);
    auto st = Init();
    ASSERT_FALSE(st) << b.what;
    if (!b.message.empty()) {
      EXPECT_EQ(st.error().Text(), b.message) << b.what;
    }
  }
}

}  // namespace
}  // namespace taskweave::function_repository::pkgstore
