/*
 * Checks how the JSON section becomes the process-wide configuration and the two port texts. Each
 * case is decoded into a fresh record, set, and read back through the getters.
 */
#include "pkg/scheduler/config/config.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/reader.h"

namespace taskweave::scheduler::config {
namespace {

TEST(GlobalSchedulerConfigTest, SetConfigPortsAndDefaults) {
  // The state belongs to the process, so these defaults hold only while nothing has called
  // SetConfig; they must be read before the loop.
  EXPECT_EQ(DomainSchedulerPort(), "22771");
  EXPECT_EQ(GlobalSchedulerPort(), "22770");
  struct Case {
    std::string json;
    std::string domain, global;
    bool tls;
  };
  const Case cases[] = {
      {"{}", "22771", "22770", true},
      {R"({"domainSchedulerPort":0,"globalSchedulerPort":0})", "22771", "22770", true},
      {R"({"domainSchedulerPort":30001,"globalSchedulerPort":30002,
           "mutualTLSConfig":{"tlsEnable":false}})",
       "30001", "30002", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Keys missing from the JSON keep the record's initial values, which is why "{}" still expects
    // TLS on.
    auto conf = taskweave::common::jsoncodec::Unmarshal<Config>(c.json);
    ASSERT_TRUE(conf);
    SetConfig(*conf);
    EXPECT_EQ(DomainSchedulerPort(), c.domain);
    EXPECT_EQ(GlobalSchedulerPort(), c.global);
    EXPECT_EQ(GetConfig()->MutualTLSConfig.TLSEnable, c.tls);
  }
  // This record is only decoded, never set, so the current configuration stays that of the last
  // case.
  auto full = taskweave::common::jsoncodec::Unmarshal<Config>(
      R"({"levels":[2,3],"deployDomainMode":"process","domainSchedulerPoolSize":200,
          "kubernetes":{"namespace":"ns","domainSchedulerImage":"img:1"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Levels, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(full->DeployDomainMode, "process");
  EXPECT_EQ(full->DomainSchedulerPoolSize, 200);
  EXPECT_EQ(full->Kubernetes.Namespace, "ns");
  EXPECT_EQ(full->Kubernetes.DomainSchedulerImage, "img:1");
}

}  // namespace
}  // namespace taskweave::scheduler::config
