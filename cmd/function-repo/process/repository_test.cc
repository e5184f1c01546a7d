// The function-repo module's parts started and stopped in one process, twenty times over, on
// the shared etcd and s3rver: each round serves, and after each stop every thread it started
// has ended, its port is closed and the process's views of its parts are empty.
#include "cmd/function-repo/process/repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/storage/storage.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/process/process.h"

namespace taskweave::cmd::function_repo::process {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace keys = taskweave::test::support::keys;
namespace os = taskweave::test::support::objstore;
namespace repo = taskweave::function_repository;
using namespace std::chrono_literals;

const keys::Fixture* gKeys = nullptr;
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("repository_test", &gKeys));

// Whether the process is back to at most `limit` threads within a few seconds. The gRPC runtime
// under the etcd client grows and shrinks a pool of its own, whose threads end on their own
// time, with no event to wait for; a thread the module leaks would stay.
bool BackTo(std::size_t limit) {
  for (int i = 0; i < 500; ++i) {
    if (test::support::process::ThreadCount() <= limit) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("repository-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"INFO"})";
    std::string prefix = test::support::etcd::TestPrefix();
    prefix.pop_back();
    ::setenv("POD_IP", "127.0.0.1", 1);
    ::setenv("METADATA_PREFIX", prefix.c_str(), 1);
    auto& s3 = os::SharedS3rver();
    std::ofstream(dir_ / "config.json")
        << R"({"etcd":{"servers":[")" << test::support::etcd::SharedEtcd().Endpoint() << R"("]},)"
        << R"("function":{"package":{"uploadTempPath":")" << (dir_ / "uploads").string()
        << R"(","zipFileSizeMaxMB":1,"ioReadTimeout":30000}},)"
        << R"("trigger":{"type":[{"sourceProvider":"a","effect":"b","action":"c"}]},)"
        << R"("bucket":[{"bucketId":")" << os::TestBucket() << R"(","businessId":"vqk"}],)"
        << R"("runtimeType":["python3.9"],"compatibleRuntimeType":["python3.9"],)"
        << R"("fileServer":{"storageType":"s3","s3":{"endpoint":")" << s3.Endpoint()
        << R"(","accessKey":")" << keys::SealWithWorkKey(*gKeys, os::kS3rverAccessKey)
        << R"(","secretKey":")" << keys::SealWithWorkKey(*gKeys, os::kS3rverSecretKey)
        << R"(","timeout":5}},)"
        << R"("urn":{"prefix":"zd","zone":"cn"},"server":{"port":0}})";
  }
  void TearDown() override {
    ::unsetenv("METADATA_PREFIX");
    ::unsetenv("POD_IP");
    fs::remove_all(dir_);
  }

  // One start, a request of each kind, a stop; returns the port it served on.
  uint16_t Round() {
    Repository r({(dir_ / "config.json").string(), (dir_ / "log.json").string()});
    const auto st = r.Start();
    EXPECT_TRUE(st) << st.error().Text();
    const uint16_t port = r.Port();
    EXPECT_NE(port, 0);
    auto health = http::Fetch(port, "GET", "/healthz");
    EXPECT_TRUE(health && health->status == 200);
    auto api = http::Fetch(port, "GET", "/function-repository/v1/functions/", "",
                           {{"x-business-id", "vqk"}, {"x-tenant-id", "t1"}});
    EXPECT_TRUE(api && api->status == 200) << (api ? api->body : api.error().Text());
    EXPECT_NE(repo::storage::DB(), nullptr);
    EXPECT_EQ(repo::config::GetConfig().URN.Prefix, "zd");
    r.Stop(1s);
    return port;
  }

  fs::path dir_;
};

TEST_F(RepositoryTest, TwentyStartsAndStopsLeaveNoThreadNorPort) {
  // The first round also starts what lives as long as the process (the gRPC runtime's threads).
  (void)Round();
  const std::size_t threads = test::support::process::ThreadCount();
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    const uint16_t port = Round();
    EXPECT_TRUE(BackTo(threads)) << "round " << i << ": " << test::support::process::ThreadCount()
                                 << " threads, " << threads << " before";
    EXPECT_FALSE(http::Client::Dial(port, nullptr, 200ms)) << "round " << i;
    EXPECT_EQ(repo::storage::DB(), nullptr) << "round " << i;
    EXPECT_EQ(repo::config::GetConfig().URN.Prefix, "") << "round " << i;
  }
}

TEST_F(RepositoryTest, AFailedStartStopsWhatItStarted) {
  (void)Round();
  const std::size_t threads = test::support::process::ThreadCount();
  // The port is taken: every part up to the API ran, and Stop ends them.
  http::PortHolder taken;
  std::string text;
  {
    std::ifstream in(dir_ / "config.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.replace(text.find(R"("port":0)"), 8, R"("port":)" + std::to_string(taken.Port()));
  std::ofstream(dir_ / "config.json") << text;
  {
    Repository r({(dir_ / "config.json").string(), (dir_ / "log.json").string()});
    const auto st = r.Start();
    ASSERT_FALSE(st);
    EXPECT_NE(repo::storage::DB(), nullptr);
  }
  EXPECT_TRUE(BackTo(threads)) << test::support::process::ThreadCount() << " threads, " << threads
                               << " before";
  EXPECT_EQ(repo::storage::DB(), nullptr);
}

}  // namespace
}  // namespace taskweave::cmd::function_repo::process
