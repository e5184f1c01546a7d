/*
 * Checks the reply rule, the file helpers and the single process-wide client without any network
 * traffic. Replies are built by hand and passed straight to parseFastResponse, the files live in a
 * temporary directory, and the instance test only compares addresses.
 */
#include "pkg/common/adminhttputil/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace taskweave::common::adminhttputil {
namespace {

TEST(AdminClientTest, ReplyRuleOverATable) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // nothing: success
    std::optional<int> code;
  };
  const Case cases[] = {
      {200, "{\"a\":1}", std::nullopt, std::nullopt},
      {0, "x", std::nullopt, std::nullopt},
      {201, "{}", "Created", std::nullopt},
      {204, "", "No Content", std::nullopt},
      {404, "404 page not found", "Not Found", std::nullopt},
      {599, "", "Unknown Status Code", std::nullopt},
      {500, R"({"code":4115,"message":"function not exist"})", "function not exist", 4115},
  };
  for (const auto& c : cases) {
    // The repeated X-A header checks that the later value, "2", replaces the earlier one.
    auto r = parseFastResponse(httpclient::Response(
        c.status, {{"X-A", "1"}, {"X-A", "2"}, {"Content-Type", "t"}}, c.body));
    if (!c.error) {
      ASSERT_TRUE(r) << c.status;
      EXPECT_EQ(r->Body, c.body);
      EXPECT_EQ(r->Headers.at("X-A"), "2");
      continue;
    }
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Text(), *c.error) << c.status;
    EXPECT_EQ(r.error().Code(), c.code) << c.status;
  }
  // A 500 whose body cannot be decoded is still an error, but carries no code.
  auto notJSON = parseFastResponse(httpclient::Response(500, {}, "oops"));
  ASSERT_FALSE(notJSON);
  EXPECT_FALSE(notJSON.error().Code().has_value());
}

TEST(AdminClientTest, FileHelpers) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("admin-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "12345";
  EXPECT_TRUE(Exists((dir / "f").string()));
  EXPECT_EQ(GetFileSize((dir / "f").string()), 5);
  EXPECT_FALSE(Exists((dir / "none").string()));
  EXPECT_EQ(GetFileSize((dir / "none").string()), 0);
  EXPECT_FALSE(Exists(""));
  std::filesystem::remove_all(dir);
}

TEST(AdminClientTest, OneInstanceUnderConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own slot and no lock is needed; a set
  // of one address proves they all got the same client.
  std::vector<Client*> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &GetInstance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Client*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace taskweave::common::adminhttputil
