// A system function's deployment against an admin host that checks every signature and login
// and answers canned replies.
#include "pkg/worker-manager/functionbootstrap/deploy/deploy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/common/adminhttputil/client.h"
#include "test/support/adminhost/adminhost.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::worker_manager::functionbootstrap::deploy {
namespace {

namespace adminhost = test::support::adminhost;
namespace fn = cli::pkg::function;
namespace fs = std::filesystem;

constexpr char kLoginKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kAccessKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kQueryPath[] = "/serverless/v1/functions/0-system-faascontroller";
constexpr char kCreatePath[] = "/serverless/v1/functions";

// The end of a multipart part as it appears in the raw body: the name, a blank line, the value.
// The closing line break makes the match exact, so a search for memory 500 does not accept 5000.
std::string Field(const std::string& name, const std::string& value) {
  return "name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Each test gets its own admin host, signed client and one-file package, plus a valid definition
// that it may spoil in one place.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // directories; remove_all then clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("deploy-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    package_ = (dir_ / "faascontroller.zip").string();
    ASSERT_TRUE(test::support::zipfile::Write(package_, {{"main", "#!/bin/sh\n"}}));
    adminhost::Options o;
    // The login key, user and access key given to the host are repeated in the client's settings
    // below. The two sides must agree, or the host would not count the requests as authorized.
    o.loginKey = kLoginKey;
    o.users = {{"deployer", "s3cret-pw"}};
    o.apps = {{"app-1", kAccessKey}};
    auto host = adminhost::AdminHost::Start(o);
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    settings_.Cli.AdminHost = host_->URL();
    settings_.Cli.AccessName = "app-1";
    settings_.Cli.AccessKey = common::utils::SecretBuffer(kAccessKey);
    settings_.Cli.Username = "deployer";
    settings_.Cli.Password = common::utils::SecretBuffer("s3cret-pw");
    settings_.LoginKey = common::utils::SecretBuffer(kLoginKey);
    client_ = common::adminhttputil::Fast::newClient(settings_);
    // These values reappear as text in the form that the creation test searches, so a change here
    // has to be made there too.
    definition_.Runtime = "python3.8";
    definition_.Memory = 500;
    definition_.CPU = 300;
    definition_.Timeout = 30;
    definition_.ConcurrentNum = 10;
    definition_.InitHandler = "init";
    definition_.CallHandler = "call";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<AdminFunction> Run() {
    return Deploy({*client_, host_->URL()}, "faascontroller", definition_, package_);
  }
  // The requests other than logins.
  std::vector<adminhost::Seen> Calls() const {
    std::vector<adminhost::Seen> out;
    // The authorization check comes before the filter, so it covers the logins as well. A test
    // that calls Calls() thereby also checks the signatures of all requests seen so far.
    for (auto& s : host_->Requests()) {
      EXPECT_TRUE(s.authorized) << s.method << " " << s.path;
      if (s.path != "/serverless/v1/login") out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
  std::string package_;
  std::unique_ptr<adminhost::AdminHost> host_;
  common::adminhttputil::Settings settings_;
  std::unique_ptr<common::adminhttputil::Fast> client_;
  fn::FunctionConfig definition_;
};

TEST_F(DeployTest, UnknownFunctionIsCreatedWithItsPackage) {
  // The HTTP status is a plain 500; it is the code 4115 in the body that sends Deploy on to the
  // creation.
  host_->SetReply("GET", kQueryPath, 500, R"({"code":4115,"message":"function not found"})");
  host_->SetReply("POST", kCreatePath, 200,
                  R"({"function":{"id":"fid-new","name":"0-system-faascontroller"}})");
  auto deployed = Run();
  ASSERT_TRUE(deployed) << deployed.error().Text();
  EXPECT_EQ(deployed->ID, "fid-new");
  auto calls = Calls();
  // Exactly one query and one creation, in this order; logins are already filtered out.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, kQueryPath);
  EXPECT_EQ(calls[0].query, "qualifier=$latest");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].path, kCreatePath);
  // The header holds the package's size in bytes as a decimal number.
  EXPECT_EQ(calls[1].headers["X-File-Digest"], std::to_string(fs::file_size(package_)));
  const std::string& body = calls[1].body;
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"name", "0-system-faascontroller"},
                                                        {"revisionId", "$latest"},
                                                        {"runtime", "python3.8"},
                                                        {"memory", "500"},
                                                        {"cpu", "300"},
                                                        {"concurrentNum", "10"}}) {
    EXPECT_NE(body.find(Field(k, v)), std::string::npos) << k << " in " << body;
  }
  EXPECT_NE(body.find("filename=\"faascontroller.zip\""), std::string::npos);
  EXPECT_NE(body.find("#!/bin/sh"), std::string::npos) << "the package travels in the form";
  // Only a lower bound, so the test does not depend on how often the client logs in.
  EXPECT_GE(host_->Logins(), 1);
}

TEST_F(DeployTest, ExistingFunctionIsUpdatedAtItsRevision) {
  host_->SetReply("GET", kQueryPath, 200,
                  R"({"function":{"id":"fid-1","name":"0-system-faascontroller",)"
                  R"("runtime":"python3.8","revisionId":"rev-7"}})");
  host_->SetReply("PUT", "/serverless/v1/functions/fid-1", 200,
                  R"({"function":{"id":"fid-1","revisionId":"rev-8"}})");
  // This direct query shows that the composite name in the reply comes back as the short one. It
  // also adds a GET of its own, so the calls below are this query, Deploy's query and the PUT at
  // index 2.
  auto queried = Query({*client_, host_->URL()}, fn::GenerateQueryInfo("system", "faascontroller"));
  ASSERT_TRUE(queried) << queried.error().Text();
  EXPECT_EQ(queried->Name, "faascontroller");
  auto deployed = Run();
  ASSERT_TRUE(deployed) << deployed.error().Text();
  // The result is the record from the PUT's reply (rev-8), not the queried one (rev-7).
  EXPECT_EQ(deployed->RevisionID, "rev-8");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].method, "PUT");
  EXPECT_EQ(calls[2].path, "/serverless/v1/functions/fid-1");
  // The form must name the revision that was found, rev-7; rev-8 exists only in the reply.
  EXPECT_NE(calls[2].body.find(Field("revisionId", "rev-7")), std::string::npos);
}

// The call count shows how far each attempt got: 1 when it ended at the query, 2 when the creation
// was sent and failed.
TEST_F(DeployTest, FailuresEndTheAttemptBeforeAnyChange) {
  struct Case {
    const char* name;
    int queryStatus;
    std::string queryBody;
    int createStatus;
    std::string createBody;
    std::string error;  // the text's beginning
    std::optional<int> code;
    std::size_t calls;
  };
  // The first four cases never reach the POST, so their creation replies are fillers. The 404 with
  // an empty body has no code and is therefore not taken for an unknown function. The last two
  // answer the query with 4115 to get as far as the creation.
  const Case cases[] = {
      {"changed runtime", 200,
       R"({"function":{"id":"fid-1","runtime":"java1.8","revisionId":"r"}})", 200, "{}",
       "runtime should not be modified", std::nullopt, 1},
      {"query refused", 500, R"({"code":4135,"message":"user permission deny"})", 200, "{}",
       "query function failed.err:user permission deny", 4135, 1},
      {"query not found by status", 404, "", 200, "{}", "query function failed.err:Not Found",
       std::nullopt, 1},
      {"query undecodable", 200, "not json", 200, "{}", "json Unmarshal failed. err:", std::nullopt,
       1},
      {"create refused", 500, R"({"code":4115,"message":"function not found"})", 500,
       R"({"code":4109,"message":"package too large"})",
       "create function failed. err:package too large", 4109, 2},
      {"create reply undecodable", 500, R"({"code":4115,"message":"function not found"})", 200,
       "[1]", "json Unmarshal failed. err:", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case starts with an empty request list, so the count at the end
    // belongs to this case alone.
    adminhost::Options o;
    o.loginKey = kLoginKey;
    o.users = {{"deployer", "s3cret-pw"}};
    o.apps = {{"app-1", kAccessKey}};
    auto host = adminhost::AdminHost::Start(o);
    ASSERT_TRUE(host);
    host_ = std::move(*host);
    settings_.Cli.AdminHost = host_->URL();
    host_->SetReply("GET", kQueryPath, c.queryStatus, c.queryBody);
    host_->SetReply("POST", kCreatePath, c.createStatus, c.createBody);
    auto deployed = Run();
    ASSERT_FALSE(deployed);
    // Only the beginning is compared, because the decoder's own message follows the prefix "json
    // Unmarshal failed. err:".
    EXPECT_EQ(deployed.error().Text().substr(0, c.error.size()), c.error)
        << deployed.error().Text();
    // The admin's code must survive the added prefix, and an error without a code must not gain
    // one.
    EXPECT_EQ(deployed.error().Code(), c.code);
    EXPECT_EQ(Calls().size(), c.calls);
  }
}

TEST_F(DeployTest, InvalidDefinitionsSendNothing) {
  struct Case {
    const char* name;
    std::string function;
    std::string runtime;
    std::string package;
    std::string error;
  };
  // Each case spoils one input and keeps the other two valid, so the error can only come from the
  // check it is meant for.
  const Case cases[] = {
      {"bad name", "Faas_Controller", "python3.8", package_, "function name"},
      {"no package", "faascontroller", "python3.8", (dir_ / "missing.zip").string(),
       "the uploaded function ZIP archive is incorrect, "},
      {"unknown runtime", "faascontroller", "cobol", package_,
       "runtime is not in [nodejs10.15.2 java1.8 python3.7 python3.8 go1.13]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    definition_.Runtime = c.runtime;
    auto deployed = Deploy({*client_, host_->URL()}, c.function, definition_, c.package);
    ASSERT_FALSE(deployed);
    EXPECT_NE(deployed.error().Text().find(c.error), std::string::npos) << deployed.error().Text();
  }
  // The unfiltered list is used on purpose: not even a login may have been sent.
  EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace taskweave::worker_manager::functionbootstrap::deploy
