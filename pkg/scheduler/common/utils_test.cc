/*
 * Checks the scheduler helpers against exact results and error texts. Pauses go to a recording
 * function instead of a real sleep, so the retry tests finish at once and can count the waits.
 * Where a failure shows only in the log, LogCapture holds the evidence. The dial test needs no
 * server: its TLS dials fail over the settings, and the plain connection is returned without
 * connecting.
 */
#include "pkg/scheduler/common/utils.h"

#include <gtest/gtest.h>

#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::common {
namespace {

using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

TEST(SchedulerKeyTest, Parse) {
  // The leading "/" yields an empty first part, so this key has 7: "", zd, scheduler, business,
  // vqk, domain-2 and the name.
  auto ok = ParseSchedulerInfoPathKey("/zd/scheduler/business/vqk/domain-2/d2-ab12");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (SchedulerInfo{"d2-ab12", 2}));
  auto bare = ParseSchedulerInfoPathKey("/a/b/c/d/7/n");  // only the count is tested
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (SchedulerInfo{"n", 7}));

  // The closing "/" adds an empty eighth part, so the count fails and the error quotes the whole
  // key.
  auto trailing = ParseSchedulerInfoPathKey("/zd/scheduler/business/vqk/domain-2/d2-ab12/");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(),
            "failed to parse schedulerInfo key /zd/scheduler/business/vqk/domain-2/d2-ab12/");
  // Seven parts, so the count passes and the error comes from reading "x" as the level.
  auto bad = ParseSchedulerInfoPathKey("/zd/scheduler/business/vqk/domain-x/n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "strconv.Atoi: parsing \"x\": invalid syntax");
}

TEST(RandomStringTest, LengthsAndAlphabet) {
  // The division n/2 drops the remainder: 5 gives 2 bytes and so 4 digits, 1 gives no bytes and so
  // an empty string.
  for (auto [n, want] :
       std::vector<std::pair<int, size_t>>{{0, 0}, {1, 0}, {4, 4}, {5, 4}, {32, 32}}) {
    const std::string s = RandomString(n);
    EXPECT_EQ(s.size(), want) << n;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_EQ(NodeNameSuffix().size(), 4u);
  EXPECT_NE(RandomString(32), RandomString(32));
}

TEST(RetryTest, ExecWithRetryPausesAfterEveryFailure) {
  std::vector<std::chrono::nanoseconds> pauses;
  SleepFunc record = [&](std::chrono::nanoseconds d) { pauses.push_back(d); };
  int calls = 0;
  auto st = ExecWithRetry(
      [&]() -> Status {
        ++calls;
        return Fail("fail " + std::to_string(calls));
      },
      250ms, 3, record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fail 3");
  EXPECT_EQ(calls, 3);
  // Three failures make three pauses, since the last failure pauses too.
  EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(3, 250ms));

  pauses.clear();
  calls = 0;
  // The first call fails and the second succeeds: one pause, and the three remaining tries are not
  // used.
  EXPECT_TRUE(ExecWithRetry([&]() -> Status { return ++calls == 2 ? Status{} : Fail("x"); }, 1s, 5,
                            record));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pauses.size(), 1u);
  // The operation would fail, so success here shows that zero tries never call it.
  EXPECT_TRUE(ExecWithRetry([]() -> Status { return Fail("x"); }, 1s, 0, record));

  LogCapture capture;
  RegisterWithRetry([]() -> Status { return Fail("refused"); }, 2, record);
  EXPECT_EQ(capture.Count("failed to register to global scheduler, last err: refused, tried "
                          "times: 2"),
            1);
}

TEST(DialTest, TlsWithAnEmptySettingFailsEveryDialNamingIt) {
  taskweave::common::tls::MutualTLSConfig cfg;
  cfg.TLSEnable = true;
  cfg.RootCAFile = "/nonexistent/ca.pem";
  cfg.ModuleCertFile = "/nonexistent/cert.pem";
  cfg.ModuleKeyFile = "/nonexistent/key.pem";
  int pauses = 0;
  DialRetryOptions opts;
  opts.tries = 3;
  opts.sleep = [&](std::chrono::nanoseconds) { ++pauses; };
  LogCapture capture;
  auto conn = DialConnectionWithRetry("127.0.0.1:1", cfg, opts);
  ASSERT_FALSE(conn);
  // ServerName is the one setting left empty, and the error must name it although the certificate
  // files do not exist either.
  EXPECT_NE(conn.error().Text().find("ServerName"), std::string::npos) << conn.error().Text();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(capture.Count("failed to dial connection to 127.0.0.1:1 for the 3th time, err: "), 1);
  // The comma right after the address tells the closing message from the per-attempt ones, which
  // continue with "for the".
  EXPECT_EQ(capture.Count("failed to dial connection to 127.0.0.1:1, err: "), 1);
  EXPECT_EQ(capture.Count("tried times: 3"), 1);

  // Without TLS the plain connection is returned at once, unconnected.
  auto plain = DialConnectionWithRetry("127.0.0.1:1", {}, opts);
  ASSERT_TRUE(plain);
  EXPECT_NE(*plain, nullptr);
}

}  // namespace
}  // namespace taskweave::scheduler::common
