// Slow code uploads through the running admin, with executors of a size the test sets: they hold
// none of the threads the other requests run on, and a Stop while they are under way ends
// bounded with every thread joined and every stream gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpclient/httpclient.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/process/process.h"

namespace taskweave::admin::function {
namespace {

namespace backends = test::support::adminbackends;
namespace form = common::adminhttputil;
using common::concurrency::ElasticExecutor;

const std::string kRepo = backends::kRepositoryBase;
const std::string kFunctions = "/serverless/v1/functions";
const std::string kCreated =
    backends::RepositoryResult(R"({"name":"f","revisionId":"r7","functionVersionUrn":"u1"})");

// One upload whose caller sends the header, the fields and the package's first bytes, and
// holds back the rest.
struct SlowUpload {
  std::unique_ptr<test::support::http::Client> conn;
  std::string body;
  std::size_t sent = 0;
  std::string package;
};

class SlowUploadTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kRequestThreads = 2;

  void SetUp() override {
    auto b = backends::Backend::Start();
    ASSERT_TRUE(b) << b.error().Text();
    repo = std::move(*b);
    common::httpclient::Config hc;
    previous = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
        common::httpclient::New(hc), repo->URL() + kRepo, fileutil::ProcessStreams()));
    repo->SetReply("POST", kRepo + "/functions", {200, kCreated, {}});
    repo->SetReply("GET", kRepo + "/functions/f", {200, kCreated, {}});
    repo->SetReply("DELETE", kRepo + "/functions/f", {200, backends::RepositoryResult("null"), {}});
    for (int i = 0; i < kUploads; ++i) {
      repo->SetReply("PUT", kRepo + "/functions/f" + std::to_string(i) + "/code",
                     {200, kCreated, {}});
    }
    admin = std::make_unique<AdminUnderTest>(router::Handlers{}, &executor, &uploads);
    ASSERT_TRUE(admin->Up());
  }
  void TearDown() override {
    admin.reset();
    uploads.Stop();
    executor.Stop();
    service::repo::SetForTest(previous);
    EXPECT_EQ(fileutil::StreamCount(), 0u);
  }

  // Starts upload i: "big" passes through (fields first, declared, past the memory limit),
  // else a small package read to its end before the chain goes on.
  SlowUpload Begin(int i, bool big) {
    SlowUpload u;
    u.package.assign(big ? router::kFormMemoryBytes + (1u << 20) : 200000, char('a' + i));
    const std::string boundary = form::NewFormBoundary();
    u.body = form::FormField(boundary, "name", "f" + std::to_string(i)) +
             form::FormFileHead(boundary, "c.zip") + u.package + "\r\n" + form::FormEnd(boundary);
    auto conn = test::support::http::Client::Dial(admin->Port(), nullptr, std::chrono::seconds(30));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return u;
    u.conn = std::move(*conn);
    const std::string type = "multipart/form-data; boundary=" + boundary;
    auto headers = admin->Signed(
        "a", "POST", kFunctions, "", "",
        {{"Content-Type", type}, {"X-File-Digest", std::to_string(u.package.size())}});
    std::string raw = "POST " + kFunctions + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(u.body.size()) + "\r\n\r\n";
    u.sent = u.body.size() - 1000;
    EXPECT_TRUE(u.conn->Write(raw + u.body.substr(0, u.sent)));
    return u;
  }

  // Waits until this many upload chains have begun: running, queued, or reading their body.
  bool ChainsBegun(std::size_t n) {
    auto busy = [](const ElasticExecutor& e) { return e.Threads() - e.IdleThreads() + e.Queued(); };
    for (int i = 0; i < 1000; ++i) {
      if (busy(executor) + busy(uploads) + router::LiveUploads() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static constexpr int kUploads = 4;  // more than the request threads
  ElasticExecutor executor{
      {.keepAlive = std::chrono::milliseconds(100), .maxThreads = kRequestThreads, .shards = 1}};
  ElasticExecutor uploads{
      {.keepAlive = std::chrono::milliseconds(100), .maxThreads = kUploads, .shards = 1}};
  std::unique_ptr<backends::Backend> repo;
  std::shared_ptr<service::repo::Interface> previous;
  std::unique_ptr<AdminUnderTest> admin;
};

TEST_F(SlowUploadTest, UploadsAwaitingTheirBytesLeaveTheOtherRequestsTheirThreads) {
  std::vector<SlowUpload> slow;
  for (int i = 0; i < kUploads; ++i) slow.push_back(Begin(i, i == 0));
  ASSERT_TRUE(ChainsBegun(kUploads));
  // A quick request answers while every upload waits for the rest of its package.
  auto quick = test::support::http::Client::Dial(admin->Port(), nullptr, std::chrono::seconds(3));
  ASSERT_TRUE(quick) << quick.error().Text();
  auto headers = admin->Signed("a", "GET", kFunctions + "/f", "qualifier=%24latest", "");
  auto r = (*quick)->Do("GET", kFunctions + "/f?qualifier=%24latest", "", headers);
  ASSERT_TRUE(r) << "no answer while the uploads wait: " << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  for (auto& u : slow) {
    ASSERT_TRUE(u.conn);
    ASSERT_TRUE(u.conn->Write(u.body.substr(u.sent)));
  }
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    auto done = slow[i].conn->ReadReply();
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(done->status, 200) << done->body;
  }
  int packages = 0;
  for (const auto& s : repo->Requests()) {
    if (s.method != "PUT" || !s.upload) continue;
    ++packages;
    ASSERT_EQ(s.upload->files.size(), 1u);
    const char mark = s.upload->files[0].data.empty() ? '?' : s.upload->files[0].data[0];
    const int i = mark - 'a';
    ASSERT_TRUE(i >= 0 && i < kUploads) << s.path;
    EXPECT_TRUE(s.upload->files[0].data == slow[i].package) << s.path;
  }
  EXPECT_EQ(packages, kUploads);
}

TEST_F(SlowUploadTest, AStopDuringUploadsEndsBoundedAndJoinsEveryThread) {
  // Thread count once the admin's and the clients' long-lived threads run.
  uploads.Submit([] {});
  executor.Submit([] {});
  const std::size_t before = ::taskweave::test::support::process::ThreadCount();
  std::vector<SlowUpload> slow;
  for (int i = 0; i < kUploads; ++i) slow.push_back(Begin(i, i < 2));
  ASSERT_TRUE(ChainsBegun(kUploads));
  const auto start = std::chrono::steady_clock::now();
  admin->Stop(std::chrono::milliseconds(100));
  uploads.Stop();
  executor.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(fileutil::StreamCount(), 0u);
  admin.reset();
  EXPECT_LE(::taskweave::test::support::process::ThreadCount(), before)
      << "a thread outlived the stop";
  for (auto& u : slow) {
    ASSERT_TRUE(u.conn);
    EXPECT_TRUE(u.conn->ClosedByServer());
  }
}

}  // namespace
}  // namespace taskweave::admin::function
