// The s3 deployer against a real S3-compatible server (s3rver) and, for what only a scripted
// server can show (request counts, slow replies, failures), the scripted object-store fake.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/strix/strix.h"
#include "pkg/worker/deploy/deploy.h"
#include "strix/bucket.h"
#include "strix/client.h"
#include "strix/object.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::worker::deploy {
namespace {

namespace fs = std::filesystem;
namespace sx = ::taskweave::strix;
namespace os = ::taskweave::test::support::objstore;
using namespace std::chrono_literals;

// The result is lower-case hexadecimal, two characters per byte, so a 32-byte digest gives 64:
// byte 0xa5 yields 'a' from the high four bits, then '5' from the low four. The case matters,
// since ChecksumsLimitsAndBadIDs expects the deployer to refuse the same digits in upper case.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// A file that can't be opened reads as an empty string, not as an error, so a comparison with
// non-empty text also proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An archive in memory; with `storedSize` one stored entry of that many bytes is added.
std::string MakeZip(const std::map<std::string, std::string>& files, std::size_t storedSize = 0) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close gives up the archive's reference to this source. The extra reference taken here
  // keeps the buffer alive so that it can be read back afterwards; zip_source_free at the end
  // drops it.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;
  for (const auto& [name, data] : files) {
    // libzip takes the pointer without copying and reads the data only in zip_close, so the
    // strings in `files` must stay unchanged until then.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
  }
  // Declared outside the block because zip_close, further down, still reads these bytes.
  std::string pad;
  if (storedSize > 0) {
    pad.assign(storedSize, 'p');
    zip_int64_t idx =
        zip_file_add(z, "pad.bin", zip_source_buffer(z, pad.data(), pad.size(), 0), 0);
    // Stored without compression, each pad byte adds exactly one byte to the archive. ZipOfSize
    // depends on this.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // The archive's bytes are written to the source here, so its size can be asked for only after
  // this call.
  zip_close(z);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// An archive of exactly `total` bytes.
std::string ZipOfSize(std::size_t total) {
  // Everything besides the pad (headers, directory, main.py) takes the same space for any pad
  // length, so one probe measures it. If the probe had 1250 bytes, the overhead would be 250 and a
  // total of 4194304 would need a pad of 4194054. `total` must be larger than the overhead, or the
  // unsigned subtraction wraps around.
  std::string probe = MakeZip({{"main.py", "print(1)"}}, 1000);
  std::size_t overhead = probe.size() - 1000;
  std::string z = MakeZip({{"main.py", "print(1)"}}, total - overhead);
  EXPECT_EQ(z.size(), total);
  return z;
}

// Each layer is bucket id, object id and checksum, in that order. The values go into the JSON
// unescaped, so they must not hold quotes or backslashes.
std::string LayerInfo(const std::vector<std::array<std::string, 3>>& layers) {
  std::string json = "[";
  for (const auto& l : layers) {
    // Before the first layer the text is just "[", so its length of 1 means that no comma is due.
    // An empty list becomes "[]".
    if (json.size() > 1) json += ",";
    json +=
        R"({"bucketId":")" + l[0] + R"(","objectId":")" + l[1] + R"(","sha256":")" + l[2] + R"("})";
  }
  json += "]";
  return common::jsoncodec::Base64Encode(json);
}

// Gives each test its own deploy directory, a configuration with roomy limits, and a deployer
// whose hooks record what it does: clients made and pauses asked for. The hooks point back into
// the fixture, so a deployer must not be used after its test has ended.
class S3DeployerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("tw-s3deploy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    conf_.Deployment.DeployDir = dir_.string();
    conf_.Deployment.CodePackage.FileCountsMax = 100;
    conf_.Deployment.CodePackage.DirDepthMax = 10;
    conf_.Deployment.CodePackage.ZipFileSizeMaxMB = 20;
    conf_.Deployment.CodePackage.UnzipFileSizeMaxMB = 20;
    conf_.Runtime.Language = "python3.9";
    // Deploy rewrites this path: ArchiveNamesAndLayouts expects the same file name under the code
    // directory afterwards.
    conf_.Runtime.EntryFile = "/x/main.py";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A limit of 0 does not stop a deploy, as the tests that leave it at the default show.
  std::shared_ptr<Deployer> NewDeployerAt(const std::string& endpoint, std::int64_t limit = 0) {
    S3DeployerOptions o;
    o.newClient = [endpoint, this]() -> Result<std::shared_ptr<sx::StrixClient>> {
      // Atomic, because a test may run Deploy on several threads and each of them could ask for a
      // client.
      ++clients_;
      common::strix::Option opt;
      opt.AccessKey = os::kS3rverAccessKey;
      opt.SecretKey = os::kS3rverSecretKey;
      opt.Endpoint = endpoint;
      // With retries inside the client, one attempt of the deployer could send several requests
      // and the request counts in the fake tests would no longer match.
      opt.MaxRetryCount = 0;
      opt.Timeout = 10;
      auto c = wrapper_.NewStrixClient(opt);
      if (!c) return Fail(c.error());
      return std::make_shared<sx::StrixClient>(std::move(*c));
    };
    o.diskStorageLimit = limit;
    o.logDir = (dir_ / "log").string();
    // This must lie between two delays: ConcurrentDeploysFetchOnceAndClearFetchesAgain needs a
    // waiter to outlast two replies of 100 ms, 200 ms in all, while SameKeyWaitAndThreeAttempts
    // needs it to give up during a single reply of 1500 ms.
    o.sameKeyWait = 300ms;
    // Records the pause without sleeping, so tests with failing attempts run at full speed and can
    // still count them.
    o.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    // Looks into env_ at the time of the call, so a test can set a variable after the deployer was
    // built. The real process environment is not consulted.
    o.getenv = [this](const char* n) { return env_.count(n) ? env_[n] : std::string(); };
    o.clearSecretKeyMemory = [] {};
    auto d = NewS3Deployer(std::move(o));
    // EXPECT and not ASSERT, because ASSERT can return only from a void function; a failure
    // therefore yields a null deployer.
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : nullptr;
  }

  std::size_t Pauses() {
    std::lock_guard lock(mu_);
    return pauses_.size();
  }

  fs::path dir_;
  config::Configuration conf_;
  common::strix::Wrapper wrapper_;
  std::map<std::string, std::string> env_;
  std::atomic<int> clients_{0};
  std::mutex mu_;
  // Guarded by mu_ while deploys run. Tests clear it directly only between deploys, when no other
  // thread uses it.
  std::vector<std::chrono::milliseconds> pauses_;
};

// Adds a real server, a bucket, and a client of its own for preparing objects. That client is made
// outside the deployer's hook, so clients_ does not count it.
class S3DeployerS3rverTest : public S3DeployerTest {
 protected:
  void SetUp() override {
    S3DeployerTest::SetUp();
    bucket_ = os::TestBucket();
    auto& server = os::SharedS3rver();
    common::strix::Option opt;
    opt.AccessKey = os::kS3rverAccessKey;
    opt.SecretKey = os::kS3rverSecretKey;
    opt.Endpoint = server.Endpoint();
    auto c = wrapper_.NewStrixClient(opt);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<sx::StrixClient>(std::move(*c));
    sx::CreateBucketInput in;
    in.Bucket = bucket_;
    auto r = client_->CreateBucket(&in);
    ASSERT_TRUE(r) << r.error().Text();
    deployer_ = NewDeployerAt(server.Endpoint());
  }
  // A failed ASSERT leaves just this helper, not the calling test, which would go on and fail
  // later at its deploy.
  void Put(const std::string& key, const std::string& data) {
    sx::PutObjectInput in;
    in.Bucket = bucket_;
    in.Key = key;
    in.Body = std::make_shared<sx::StringReader>(data);
    auto r = client_->PutObject(&in);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Works on the fixture's conf_, which Deploy also changes (RuntimePkgDir, EntryFile), so
  // settings carry over from one call to the next. last_ is updated only by a successful deploy.
  Status DeployFunc(const std::string& object, const std::string& sha) {
    conf_.Deployment.BucketID = bucket_;
    conf_.Deployment.ObjectID = object;
    conf_.Runtime.CodeSha256 = sha;
    auto r = deployer_->Deploy(conf_);
    if (!r) return Fail(r.error());
    last_ = *r;
    return Ok();
  }

  std::string bucket_;
  std::unique_ptr<sx::StrixClient> client_;
  std::shared_ptr<Deployer> deployer_;
  DurationInfo last_;
};

TEST_F(S3DeployerS3rverTest, ArchiveNamesAndLayouts) {
  const std::string zip = MakeZip({{"main.py", "print(1)"}, {"lib/util.py", "x = 1"}});
  const std::string text = "plain text";
  Put("code", zip);
  Put("pkg.zip", zip);
  Put("a.txt", text);
  // Ends in "z" but not in ".zip", which shows that the whole ending decides.
  Put("ab.z", text);
  Put("layer1", MakeZip({{"python/l1.py", "l1"}}));
  ::umask(077);

  // Multi-runtime layout: code per bucket/object, layers per bucket/object.
  conf_.MultiRtMode = true;
  conf_.Deployment.LayerInfo =
      LayerInfo({{bucket_, "layer1", Sha256(MakeZip({{"python/l1.py", "l1"}}))}});
  ASSERT_TRUE(DeployFunc("code", Sha256(zip)));
  // The extra "func" level keeps code apart from layers, which lie directly under
  // layer/<bucket>/<object>.
  const fs::path funcDir = dir_ / "layer" / "func" / bucket_ / "code";
  EXPECT_EQ(conf_.Runtime.RuntimePkgDir, funcDir.string());
  EXPECT_EQ(conf_.Runtime.EntryFile, (funcDir / "main.py").string());
  EXPECT_EQ(ReadAll(funcDir / "lib" / "util.py"), "x = 1");
  EXPECT_EQ(ReadAll(dir_ / "layer" / bucket_ / "layer1" / "python" / "l1.py"), "l1");
  // Zero is accepted, since a quick deploy can take less than one tick of the duration's unit.
  EXPECT_GE(last_.DeployFuncTime.count(), 0);
  EXPECT_GE(last_.DeployLayerTime.count(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(funcDir.c_str(), &st), 0);
  // With the umask at 077, a directory merely created with 0755 would end up as 0700. The check
  // passes only if the mode is set explicitly afterwards.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Names with a dot that do not end in ".zip" are plain files, with mode 0755.
  conf_.Deployment.LayerInfo.clear();
  for (const std::string name : {"a.txt", "ab.z"}) {
    ASSERT_TRUE(DeployFunc(name, Sha256(text))) << name;
    // A plain file keeps its object name inside a directory of that same name, for example
    // a.txt/a.txt.
    const fs::path f = dir_ / "layer" / "func" / bucket_ / name / name;
    EXPECT_EQ(ReadAll(f), text) << name;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  ::umask(022);

  // Single-runtime layout: code in layer/func, layers straight into layer.
  conf_.MultiRtMode = false;
  conf_.Deployment.LayerInfo =
      LayerInfo({{bucket_, "layer1", Sha256(MakeZip({{"python/l1.py", "l1"}}))}});
  ASSERT_TRUE(DeployFunc("pkg.zip", Sha256(zip)));
  EXPECT_EQ(conf_.Runtime.RuntimePkgDir, (dir_ / "layer" / "func").string());
  EXPECT_EQ(ReadAll(dir_ / "layer" / "func" / "main.py"), "print(1)");
  // The layer key was deployed before: it is not fetched or extracted again.
  EXPECT_FALSE(fs::exists(dir_ / "layer" / "python"));
}

TEST_F(S3DeployerS3rverTest, MemoryAndFileThreshold) {
  conf_.MultiRtMode = true;
  env_["MULTI_RUNTIME_MODE"] = "true";
  // 4 x 1024 x 1024 is 4194304, so the two archives lie exactly on 4 MiB and one byte above it.
  // Both must leave the same files behind.
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    const std::string zip = ZipOfSize(size);
    const std::string object = "size" + std::to_string(size);
    Put(object, zip);
    ASSERT_TRUE(DeployFunc(object, Sha256(zip))) << size;
    const fs::path funcDir = dir_ / "layer" / "func" / bucket_ / object;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(funcDir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order. After sorting by bytes, the name that begins with a
    // dot comes first.
    std::sort(names.begin(), names.end());
    // No download file stays behind; the marker records the extraction.
    EXPECT_EQ(names, (std::vector<std::string>{".extracted", "main.py", "pad.bin"}));
  }
}

TEST_F(S3DeployerS3rverTest, ChecksumsLimitsAndBadIDs) {
  const std::string zip = MakeZip({{"main.py", "print(1)"}});
  Put("code", zip);
  // A mismatch costs three attempts, each followed by a pause and a new client.
  auto bad = DeployFunc("code", Sha256("other"));
  ASSERT_FALSE(bad);
  // This is kWorkerInternalError, and the text checked next is that code's entry in the worker's
  // message table.
  EXPECT_EQ(bad.error().CodeOr(0), 161900);
  EXPECT_EQ(bad.error().Text(), "worker internal error");
  EXPECT_EQ(Pauses(), 3u);
  // One client existed before the first attempt, and each of the three failed attempts brought a
  // new one.
  EXPECT_EQ(clients_.load(), 1 + 3);
  // Upper-case hexadecimal is a different text.
  std::string upper = Sha256(zip);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(DeployFunc("code", upper));
  // An empty checksum fails at once: no attempt, no pause.
  pauses_.clear();
  auto empty = DeployFunc("code", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "deploy function error: checksum of code func/" + bucket_ + "/code is empty");
  EXPECT_EQ(Pauses(), 0u);
  // Bad ids never reach the store or the disk.
  for (const std::string& obj :
       std::vector<std::string>{"../x", "a/../b", "/abs", "a//b", std::string("a\0b", 3)}) {
    // The last id is built with an explicit length, since a C string would end at the zero byte
    // and leave the harmless id "a".
    conf_.MultiRtMode = false;
    auto r = DeployFunc(obj, Sha256(zip));
    ASSERT_FALSE(r) << obj;
    EXPECT_NE(r.error().Text().find("invalid code id"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(Pauses(), 0u);
  // The disk limit counts held code, the log directory and the archive.
  auto limited = NewDeployerAt(os::SharedS3rver().Endpoint(), 10);
  // The limit is fixed when a deployer is built, so this case needs one of its own and fills conf_
  // by hand, as DeployFunc always uses deployer_. Ten bytes are too few for any zip archive, whose
  // end record alone takes 22.
  conf_.Deployment.ObjectID = "code";
  conf_.Runtime.CodeSha256 = Sha256(zip);
  auto full = limited->Deploy(conf_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "deploy function error: there is not enough disk storage");
  // Paths that are not absolute and clean.
  conf_.Deployment.DeployDir = "relative/dir";
  // Bucket, object and checksum are still valid here, so only the directory can be the cause.
  // Errors about the directory come without the "deploy function error: " prefix.
  auto rel = deployer_->Deploy(conf_);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(), "invalid deploy path: relative/dir");
  conf_.Deployment.DeployDir = (dir_ / "missing").string();
  rel = deployer_->Deploy(conf_);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(),
            (dir_ / "missing").string() +
                " is not a directory, please check if the dir is created or mounted");
}

// Fills conf_ with one complete deployment, whose key is "func/bucket/code", so that a test
// changes only what it is about.
class S3DeployerFakeTest : public S3DeployerTest {
 protected:
  void SetUp() override {
    S3DeployerTest::SetUp();
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    zip_ = MakeZip({{"main.py", "print(1)"}});
    conf_.MultiRtMode = true;
    conf_.Deployment.BucketID = "bucket";
    conf_.Deployment.ObjectID = "code";
    conf_.Runtime.CodeSha256 = Sha256(zip_);
  }
  // The same reply serves the metadata read and the download. A first deploy sends both, so it
  // takes the delay twice.
  os::FakeReply Ok200(std::chrono::milliseconds delay = 0ms) {
    auto r = os::FakeReply::Status(200, "OK", zip_);
    r.delay = delay;
    return r;
  }
  std::unique_ptr<os::ScriptedFake> fake_;
  std::string zip_;
};

TEST_F(S3DeployerFakeTest, ConcurrentDeploysFetchOnceAndClearFetchesAgain) {
  fake_->SetDefault(Ok200(100ms));
  auto d = NewDeployerAt(fake_->Endpoint());
  auto run = [&] {
    // Deploy writes into the configuration it gets, so the two threads each need a copy.
    config::Configuration c = conf_;
    return d->Deploy(c);
  };
  // The explicit policy forces real threads. Without it the call could be put off until get(), and
  // the deploys would run one after the other.
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  // The later deploy waits for the one in progress and uses its result; two independent fetches
  // would have made 4 requests.
  EXPECT_EQ(fake_->RequestCount(), 2u);  // one metadata read, one download
  // Deployed: again at once, without the store.
  ASSERT_TRUE(run());
  EXPECT_EQ(fake_->RequestCount(), 2u);
  // Clear renames and deletes the directory; the next deploy fetches again.
  const fs::path codeDir = dir_ / "layer" / "func" / "bucket" / "code";
  d->Clear(codeDir.string(), "func/bucket/code");
  EXPECT_FALSE(fs::exists(codeDir));
  ASSERT_TRUE(run());
  EXPECT_EQ(fake_->RequestCount(), 4u);
  EXPECT_TRUE(fs::exists(codeDir / "main.py"));
  // Clear refuses paths that are not <depDir>/layer/<key>.
  d->Clear((dir_ / "elsewhere").string(), "func/bucket/code");
  // This path and key agree with each other, yet the ".." must still get them refused. In the call
  // before, the key is a deployed one but the directory is not its own, so the code has to survive
  // both.
  d->Clear((dir_ / "layer" / "func" / ".." / "x").string(), "func/../x");
  EXPECT_TRUE(fs::exists(codeDir / "main.py"));
}

TEST_F(S3DeployerFakeTest, ClearTakesADeployDirEndingInASlash) {
  fake_->SetDefault(Ok200());
  auto d = NewDeployerAt(fake_->Endpoint());
  // Simply joining this with "/layer" would give a double slash, and the result would differ from
  // the path the code really has.
  conf_.Deployment.DeployDir = dir_.string() + "/";
  ASSERT_TRUE(d->Deploy(conf_));
  const fs::path codeDir = dir_ / "layer" / "func" / "bucket" / "code";
  ASSERT_TRUE(fs::exists(codeDir / "main.py"));
  EXPECT_EQ(CodeKeyDir(conf_.Deployment.DeployDir, "func/bucket/code"), codeDir.string());
  // Clear gets the directory exactly as CodeKeyDir builds it from the configured text, which shows
  // that the two agree on the form of the path.
  d->Clear(CodeKeyDir(conf_.Deployment.DeployDir, "func/bucket/code"), "func/bucket/code");
  EXPECT_FALSE(fs::exists(codeDir));
}

TEST_F(S3DeployerFakeTest, DiskLimitCountsTheLogDirectorysDirectories) {
  fake_->SetDefault(Ok200());
  // Room for the archive and one directory entry's size, not for three.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Measured and not assumed, because the size reported for a directory depends on the file
  // system.
  const auto dirBytes = static_cast<std::int64_t>(st.st_size);
  // With a 200-byte archive and 4096-byte directories the limit is 4296. One directory needs
  // exactly that and fits; three need 12488 and don't. The log directory itself can't be counted,
  // or the case with one directory would already fail.
  const std::int64_t limit = static_cast<std::int64_t>(zip_.size()) + dirBytes;
  struct Case {
    int dirs;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {3, false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    for (int i = 0; i < c.dirs; ++i) fs::create_directories(dir_ / "log" / std::to_string(i));
    // A new deployer for each case has no memory of the key deployed in the case before.
    auto d = NewDeployerAt(fake_->Endpoint(), limit);
    config::Configuration conf = conf_;
    auto r = d->Deploy(conf);
    EXPECT_EQ(bool(r), c.ok) << c.dirs;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "deploy function error: there is not enough disk storage");
    }
    // Code left on disk would count against the next case's limit.
    fs::remove_all(dir_ / "layer");
  }
}

TEST_F(S3DeployerFakeTest, SameKeyWaitAndThreeAttempts) {
  // A pushed reply is used before the default one, so just the first request is slow.
  fake_->Push(Ok200(1500ms));  // the metadata read of the first deploy is slow
  fake_->SetDefault(Ok200());
  auto d = NewDeployerAt(fake_->Endpoint());
  auto first = std::async(std::launch::async, [&] {
    config::Configuration c = conf_;
    return d->Deploy(c);
  });
  while (fake_->RequestCount() == 0) std::this_thread::sleep_for(5ms);
  // The loop above has seen a request arrive, so the first deploy already holds the key when the
  // second one starts.
  config::Configuration c = conf_;
  auto second = d->Deploy(c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "deploy function error: deploy code of func/bucket/code timeout");
  auto r = first.get();
  // The waiter's timeout must not disturb the deploy it was waiting for.
  EXPECT_TRUE(r) << r.error().Text();

  // A store that keeps failing: three attempts, three pauses, then the error.
  fake_->SetDefault(os::FakeReply::Status(500, "Internal Server Error"));
  // A new object is needed, because "code" is deployed by now and would succeed without asking the
  // store.
  conf_.Deployment.ObjectID = "other";
  const std::size_t before = fake_->RequestCount();
  pauses_.clear();
  auto failed = d->Deploy(conf_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Pauses(), 3u);
  // The count runs on from the earlier deploys, hence the difference. Each attempt fails at its
  // first request and never gets to the download, so there are 3 and not 6.
  EXPECT_EQ(fake_->RequestCount() - before, 3u);
  // rfind from position 0 finds the prefix only at the very start of the text.
  EXPECT_EQ(failed.error().Text().rfind("deploy function error: ", 0), 0u) << failed.error().Text();
  // The failed key is forgotten: a later deploy tries again.
  fake_->SetDefault(Ok200());
  EXPECT_TRUE(d->Deploy(conf_));
}

}  // namespace
}  // namespace taskweave::worker::deploy
