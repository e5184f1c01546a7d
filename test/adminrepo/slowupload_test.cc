// More slow code uploads than the admin has upload threads, through the admin into the real
// function repository (real etcd, s3rver): every one goes on while the others wait for their
// bytes, a plain request is answered meanwhile, and each package arrives whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace os = ::taskweave::test::support::objstore;
namespace keys = ::taskweave::test::support::keys;
namespace form = ::taskweave::common::adminhttputil;
using ::taskweave::common::concurrency::ElasticExecutor;
using namespace std::chrono_literals;

const keys::Fixture* gKeys = nullptr;
const auto* const gKeysEnv = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("adminrepo_slowupload_test", &gKeys));

const std::string kAPI = "/serverless/v1";

class SlowUploadsOnRepositoryTest : public ApiTest {
 protected:
  static constexpr std::size_t kThreads = 2;  // of each admin executor
  static constexpr int kUploads = 4;          // more than the upload threads
  // How long the uploads may take to all begin, and a write to the admin.
  static constexpr auto kBegin = 20s;

  void SetUp() override {
    ApiTest::SetUp();
    tmp_ = ::testing::TempDir() + "adminrepo-slow-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    config::Configs cfg = FunctionConfig();
    cfg.Function.Package.UploadTempPath = tmp_;
    config::SetConfig(cfg);
    auto& s3rver = os::SharedS3rver();
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient(
        {false, os::kS3rverAccessKey, os::kS3rverSecretKey, s3rver.Endpoint(), "", false, 0, 5});
    ASSERT_TRUE(cli) << cli.error().Text();
    auto store = pkgstore::NewStrixObjectStore(std::move(*cli));
    // The bucket exists before the uploads: first uploads into a missing bucket race to make it.
    (void)store->CreateBucket(os::TestBucket());
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{os::TestBucket(), "B", "app", "s", "http://u", 1, "", "", ""}});
    pkgstore::Install({pkgstore::NewZipPackageBuilder({tmp_, 1 << 25, 1 << 25, 100, 5, 60s}),
                       pkgstore::NewS3UploaderBuilder(store, chooser),
                       pkgstore::NewS3Manager(store, 600), chooser});
    StartServing();
    common::httpclient::Config hc;
    previous_ =
        admin::service::repo::SetForTest(std::make_shared<admin::service::repo::functionRepo>(
            common::httpclient::New(hc),
            "http://127.0.0.1:" + std::to_string(engine_->Port()) + "/function-repository/v1",
            admin::fileutil::ProcessStreams()));
    admin_ = std::make_unique<admin::function::AdminUnderTest>(
        admin::router::RelayHandlers(admin::function::TestServices()), &requests_, &uploads_);
    ASSERT_TRUE(admin_->Up());
  }
  void TearDown() override {
    admin_.reset();
    uploads_.Stop();
    requests_.Stop();
    admin::service::repo::SetForTest(previous_);
    ApiTest::TearDown();
    (void)rs::SharedClient().Delete(rs::Call(), "/zd/functions/business/B/",
                                    {common::etcd3::WithPrefix()});
    std::filesystem::remove_all(tmp_);
  }

  static std::string Name(int i) { return "0-svc-slow" + std::to_string(i); }

  ElasticExecutor requests_{{.keepAlive = 100ms, .maxThreads = kThreads, .shards = 1}};
  ElasticExecutor uploads_{{.keepAlive = 100ms, .maxThreads = kThreads, .shards = 1}};
  std::string tmp_;
  std::shared_ptr<admin::service::repo::Interface> previous_;
  std::unique_ptr<admin::function::AdminUnderTest> admin_;
};

TEST_F(SlowUploadsOnRepositoryTest, MoreUploadsThanThreadsAllGoOnAndAPlainRequestIsAnswered) {
  // A package past the admin's memory limit, which it passes through as it arrives.
  std::mt19937 random(7);
  std::string noise(admin::router::kFormMemoryBytes + (1u << 20), '\0');
  for (char& c : noise) c = static_cast<char>(random());
  auto zip = test::support::zipfile::Bytes(
      {{"main.py", "def handler(e, c):\n  return 1\n"}, {"data.bin", noise}});
  ASSERT_TRUE(zip) << zip.error().Text();
  ASSERT_GT(zip->size(), admin::router::kFormMemoryBytes);
  constexpr std::size_t kHeld = 512 * 1024;  // sent only once every upload has begun

  struct Upload {
    std::unique_ptr<test::support::http::Client> conn;
    std::string body;
  };
  std::vector<Upload> slow(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    const std::string boundary = form::NewFormBoundary();
    slow[i].body =
        form::FormField(boundary, "name", Name(i)) +
        form::FormField(boundary, "runtime", "python3.9") +
        form::FormField(boundary, "cpu", "500") + form::FormField(boundary, "memory", "500") +
        form::FormField(boundary, "timeout", "3") + form::FormFileHead(boundary, "code.zip") +
        *zip + "\r\n" + form::FormEnd(boundary);
    auto conn = test::support::http::Client::Dial(admin_->Port(), nullptr, kBegin);
    ASSERT_TRUE(conn) << conn.error().Text();
    slow[i].conn = std::move(*conn);
    auto headers = admin_->Signed("a", "POST", kAPI + "/functions", "", "",
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                   {"X-File-Digest", std::to_string(zip->size())}});
    std::string raw = "POST " + kAPI + "/functions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(slow[i].body.size()) + "\r\n\r\n";
    // An upload that gets no thread is not read: this write then runs into the time-out.
    auto st = slow[i].conn->Write(raw + slow[i].body.substr(0, slow[i].body.size() - kHeld));
    ASSERT_TRUE(st) << "upload " << i
                    << " is not read while the others wait: " << st.error().Text();
  }

  // Every function is made while every upload still waits for its last bytes; the plain reads
  // that see it are answered meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kBegin;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    for (;;) {
      auto got = admin_->Send("a", "GET", kAPI + "/functions/" + Name(i), "qualifier=%24latest");
      ASSERT_TRUE(got) << "no answer while the uploads wait: " << got.error().Text();
      if (got->status == 200) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "upload " << i << " never began: " << got->body;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The rest in slow chunks, the uploads taking turns.
  constexpr std::size_t kChunk = 16 * 1024;
  for (std::size_t at = 0; at < kHeld; at += kChunk) {
    for (auto& u : slow) {
      const std::size_t from = u.body.size() - kHeld + at;
      ASSERT_TRUE(u.conn->Write(std::string_view(u.body).substr(from, kChunk)));
    }
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    auto done = slow[i].conn->ReadReply();
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_NE(done->body.find("\"codeSize\":" + std::to_string(zip->size())), std::string::npos)
        << done->body;
  }
}

}  // namespace
}  // namespace taskweave::function_repository::router
