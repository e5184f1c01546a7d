/*
 * Checks the key layouts and conversions against literal expected values, mostly from tables whose
 * rows print their input on failure. Log lines are counted through a capture object where a
 * conversion must also report what it refused. The worker key test changes the process
 * environment, so it sets and clears the zone itself.
 */
#include "pkg/functionbus/utils/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::utils {
namespace {

namespace types = taskweave::common::types;

TEST(ParseFuncKey, FirstThreeParts) {
  EXPECT_EQ(ParseFuncKey("a/b"), (FuncKeyParts{}));
  EXPECT_EQ(ParseFuncKey(""), (FuncKeyParts{}));
  EXPECT_EQ(ParseFuncKey("a/b/c"), (FuncKeyParts{"a", "b", "c"}));
  EXPECT_EQ(ParseFuncKey("a/b/c/d"), (FuncKeyParts{"a", "b", "c"}));
  // Three parts exist but are empty, so the result equals that of a key with too few.
  EXPECT_EQ(ParseFuncKey("//"), (FuncKeyParts{"", "", ""}));
}

TEST(GetKeyFormat, FunctionKeysAndFallbacks) {
  struct Case {
    const char* funcKey;
    const char* instance;
    const char* want;
  };
  const Case cases[] = {
      {"t1/fn/k2", "i-1", "t1/function/fn/version/k2/defaultaz/i-1"},
      {"t1/fn/k2/extra", "i", "t1/function/fn/version/k2/defaultaz/i"},
      {"", "frontend-10.0.0.5", "0/function/frontend/version/$latest/defaultaz/frontend-10.0.0.5"},
      {"", "driver-10.0.0.5-9000", "0/function//version/$latest/defaultaz/driver-10.0.0.5-9000"},
      {"t1//k2", "a-b-c", "0/function//version/$latest/defaultaz/a-b-c"},
      {"t1/fn/", "x", "0/function/x/version/$latest/defaultaz/x"},
      {"", "", "0/function//version/$latest/defaultaz/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetKeyFormat(c.funcKey, c.instance), c.want) << c.funcKey << " " << c.instance;
  }
}

TEST(CheckPort, Values) {
  for (const char* ok : {"0", "80", "65535", "00080"}) EXPECT_TRUE(CheckPort(ok)) << ok;
  // 65536 is one past the range; the long digit string passes the digit check and overflows the
  // 64-bit parse.
  for (const char* bad : {"65536", "", "-1", "+80", "8o", " 80", "99999999999999999999999"}) {
    EXPECT_FALSE(CheckPort(bad)) << bad;
  }
}

TEST(CreateWorkerDataKey, UsesZoneNodeAndPort) {
  types::InnerWorkerData d;
  d.NodeName = "node-a";
  d.Port = "22799";
  // Cleared first so that a zone set where the tests run cannot change the expected defaultaz.
  unsetenv("KUBERNETES_IO_AVAILABLEZONE");
  EXPECT_EQ(CreateWorkerDataKey(d), "/zd/workeragent/business/vqk/tenant/0/defaultaz/node-a-22799");
  setenv("KUBERNETES_IO_AVAILABLEZONE", "az1", 1);
  EXPECT_EQ(CreateWorkerDataKey(d), "/zd/workeragent/business/vqk/tenant/0/az1/node-a-22799");
  unsetenv("KUBERNETES_IO_AVAILABLEZONE");
}

TEST(ConvertInstanceResource, ParsesOrNamesTheField) {
  struct Case {
    const char* cpu;
    const char* mem;
    const char* wantErr;  // null: success
    CPUAndMemory want;
  };
  // 9223372036854775808 is one above the largest int64, so it fails although it is all digits.
  const Case cases[] = {
      {"500", "128", nullptr, {500, 128}},
      {"-1", "+2", nullptr, {-1, 2}},
      {"0.5", "128", "failed to convert cpu from string to int64", {}},
      {"", "128", "failed to convert cpu from string to int64", {}},
      {"500", "1e3", "failed to convert memory from string to int64", {}},
      {"500", "9223372036854775808", "failed to convert memory from string to int64", {}},
  };
  for (const auto& c : cases) {
    types::InstanceResource r;
    r.CPU = c.cpu;
    r.Memory = c.mem;
    auto got = ConvertInstanceResource(r);
    if (c.wantErr == nullptr) {
      // ASSERT leaves the test on failure, since *got below needs a value.
      ASSERT_TRUE(got) << c.cpu;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.cpu << " " << c.mem;
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
  // Created after the loop, whose 0.5 row logs this same line, so the expected count of 1 belongs
  // to the single call below.
  taskweave::test::support::logging::LogCapture capture;
  types::InstanceResource r;
  r.CPU = "0.5";
  (void)ConvertInstanceResource(r);
  EXPECT_EQ(capture.Count("failed to convert cpu from string 0.5 to int64, strconv.ParseInt: "
                          "parsing \"0.5\": invalid syntax"),
            1);
}

TEST(ConvertCustomResource, KeepsAmountsOfAtLeastOne) {
  taskweave::test::support::logging::LogCapture capture;
  types::InstanceResource r;
  EXPECT_TRUE(ConvertCustomResource(r).empty());
  r.CustomResources = std::map<std::string, types::Int>{{"gpu", 2}, {"npu", 0}, {"x", -4}};
  auto got = ConvertCustomResource(r);
  EXPECT_EQ(got, (std::map<std::string, float>{{"gpu", 2.0f}}));
  // One warning each for npu at 0 and x at -4; the first call has no resource map and returns
  // before the loop.
  EXPECT_EQ(capture.Count("WARN"), 2);
}

}  // namespace
}  // namespace taskweave::functionbus::utils
