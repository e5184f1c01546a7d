/*
 * Runs LoadConfig over one temporary file that is rewritten for each case, and compares either the
 * whole error text or the loaded values. It calls LoadConfig rather than InitConfig, whose first
 * outcome would answer all later cases.
 */
#include "pkg/scheduler/domainscheduler/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace taskweave::scheduler::domainscheduler::config {
namespace {

TEST(DomainSchedulerConfigTest, TLSIsOnUnlessTurnedOffAndThenNeedsEverySetting) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ds-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Members without the enclosing braces, to be spliced into a case's object.
  const std::string complete =
      R"("rootCAFile":"/ca.pem","moduleCertFile":"/c.pem","moduleKeyFile":"/k.enc","serverName":"n")";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string error;                // empty: loads
    // Compared only for cases that load; the failing ones leave the loop earlier.
    bool tls;
  };
  const Case cases[] = {
      {"no file: TLS on without settings", std::nullopt,
       "mutualTLSConfig.rootCAFile is required when TLS is on (set \"tlsEnable\": false for plain "
       "text)",
       true},
      {"explicit false", R"({"mutualTLSConfig":{"tlsEnable":false}})", "", false},
      {"absent switch, complete settings", R"({"mutualTLSConfig":{)" + complete + "}}", "", true},
      {"server name missing",
       R"({"mutualTLSConfig":{"rootCAFile":"/ca.pem","moduleCertFile":"/c.pem","moduleKeyFile":"/k"}})",
       "mutualTLSConfig.serverName is required when TLS is on (set \"tlsEnable\": false for plain "
       "text)",
       true},
      {"not JSON", "{nope", "invalid character 'n' looking for beginning of object key string",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / "conf.json").string();
    // Removes the previous file, so that a case without one really finds none.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // LoadConfig reads it.
    if (c.file) std::ofstream(path) << *c.file;
    auto conf = LoadConfig(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().Text();
    EXPECT_EQ((*conf)->MutualTLSConfig.TLSEnable, c.tls);
    EXPECT_EQ((*conf)->GlobalSchedulerIdentity, "worker-manager");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::scheduler::domainscheduler::config
