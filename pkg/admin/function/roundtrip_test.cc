// The management road end to end: the signed admin client posts a deploy map and a code
// package to the running admin, which creates the function at a fake repository that keeps
// what it was sent, and a read through the same client decodes into the library's reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/cli/pkg/function/function.h"
#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/writer.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::admin::function {
namespace {

namespace backends = test::support::adminbackends;
namespace fs = std::filesystem;

// What the fake repository keeps of a created function.
struct Kept {
  // Only these members survive the repository's round trip. Others in the request, such as the CPU
  // setting, are dropped, and the test does not check them on the read.
  std::string Name, Runtime, Description, Handler;
  std::uint64_t Memory = 0, Timeout = 0;
  std::optional<std::map<std::string, std::string>> Environment;
};
TW_JSON_RECORD(Kept, Field("name", &Kept::Name), Field("runtime", &Kept::Runtime),
               Field("description", &Kept::Description), Field("handler", &Kept::Handler),
               Field("memory", &Kept::Memory), Field("timeout", &Kept::Timeout),
               Field("environment", &Kept::Environment))

TEST(AdminRoundTripTest, ADeployMapAndPackageCreateAFunctionThatReadsBack) {
  auto b = backends::Backend::Start();
  ASSERT_TRUE(b) << b.error().Text();
  auto repo = std::move(*b);
  const std::string base = backends::kRepositoryBase;
  // The repository keeps the created configuration and answers reads with it.
  auto stored = std::make_shared<std::string>();
  // Guards the stored text, which the scripts share through captured pointers, so every copy of a
  // lambda sees the same string and lock.
  auto mu = std::make_shared<std::mutex>();
  auto record = [stored, mu] {
    std::lock_guard lock(*mu);
    // Text that does not decode, such as the empty string before any creation, falls back to a
    // default Kept.
    auto kept = common::jsoncodec::Unmarshal<Kept>(*stored);
    const std::string text = common::jsoncodec::Marshal(kept.value_or(Kept{}));
    // Cuts the closing brace and appends the two members a repository adds: {"name":"f"} would
    // become {"name":"f","revisionId":"r1",...}. This needs at least one member before the comma.
    return backends::RepositoryResult(text.substr(0, text.size() - 1) +
                                      R"(,"revisionId":"r1","functionVersionUrn":"urn:f"})");
  };
  repo->SetScript("POST", base + "/functions", [stored, mu, record](const backends::Seen& s) {
    {
      // The inner block releases the lock before record() runs, since record() takes the same
      // mutex and std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(*mu);
      *stored = s.body;
    }
    return backends::Reply{200, record(), {}};
  });
  repo->SetScript("PUT", base + "/functions/f/code", [record](const backends::Seen&) {
    return backends::Reply{200, record(), {}};
  });
  repo->SetScript("GET", base + "/functions/f", [record](const backends::Seen&) {
    return backends::Reply{200, record(), {}};
  });
  common::httpclient::Config hc;
  // Points the admin's repository client at the fake and keeps the old one, which is put back at
  // the end of the test.
  auto previous = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
      common::httpclient::New(hc), repo->URL() + base, fileutil::ProcessStreams()));
  AdminUnderTest admin;
  ASSERT_TRUE(admin.Up());

  cli::pkg::function::FunctionConfig cfg;
  cfg.Runtime = "python3.8";
  cfg.Memory = 500;
  cfg.Timeout = 20;
  cfg.CPU = 300;
  // The ampersand is there to show that a character JSON writers may escape comes back unchanged.
  cfg.Description = "echo & more";
  cfg.Environment = {{"MODE", "test"}};
  auto map = cli::pkg::function::NewDeployMap("f", "custom", "1", cfg, {});
  ASSERT_TRUE(map) << map.error().Text();

  // The process ID in the name keeps test processes running side by side from sharing a file.
  const fs::path zip =
      fs::path(::testing::TempDir()) / ("roundtrip-" + std::to_string(::getpid()) + ".zip");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the client reads it. Its size is 2 + 4096 = 4098 bytes, the number checked at the end.
  std::ofstream(zip) << "PK" << std::string(4096, 'z');
  common::adminhttputil::Settings settings;
  settings.Cli.AdminHost = admin.URL();
  settings.Cli.AccessName = "a";
  settings.Cli.AccessKey = common::utils::SecretBuffer("ka");
  auto client = common::adminhttputil::Fast::newClient(settings);
  auto created =
      client->PostMultipart(admin.URL() + "/serverless/v1/functions", *map, {}, zip.string());
  // Removed before the assertion, so a failed creation leaves no file behind.
  fs::remove(zip);
  ASSERT_TRUE(created) << created.error().Text();

  auto got = client->Get(admin.URL() + "/serverless/v1/functions/f", {});
  ASSERT_TRUE(got) << got.error().Text();
  auto rsp = common::jsoncodec::Unmarshal<cli::pkg::function::Response>(got->Body);
  ASSERT_TRUE(rsp) << rsp.error().Text() << " " << got->Body;
  EXPECT_EQ(rsp->Func.Name, "f");
  EXPECT_EQ(rsp->Func.Runtime, "python3.8");
  EXPECT_EQ(rsp->Func.Memory, 500);
  EXPECT_EQ(rsp->Func.Timeout, 20);
  EXPECT_EQ(rsp->Func.Description, "echo & more");
  EXPECT_EQ(rsp->Func.Environment, cfg.Environment);
  // This and the ID below were never in the deploy map: they come from the members record()
  // appends, "revisionId" and "functionVersionUrn".
  EXPECT_EQ(rsp->Func.RevisionID, "r1");
  EXPECT_EQ(rsp->Func.ID, "urn:f");

  auto seen = repo->Requests();
  // One create, one code upload and one read. The package travels in the second request, hence
  // index 1, and its size shows that no byte was lost or added on the way.
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[1].upload) << seen[1].uploadError;
  EXPECT_EQ(seen[1].upload->files.at(0).size, 4098u);
  service::repo::SetForTest(previous);
}

}  // namespace
}  // namespace taskweave::admin::function
