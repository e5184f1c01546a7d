/*
 * Pins down the arithmetic of quantities and the token bucket, and how errors are classified,
 * without a server or real waiting. The bucket reads a fake clock that moves only when the test
 * advances it, so each expected wait follows from the rate and the tokens already taken.
 */
#include <gtest/gtest.h>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/k8sclient/errors.h"
#include "pkg/common/k8sclient/limiter.h"
#include "pkg/common/k8sclient/quantity.h"

namespace taskweave::common::k8sclient {
namespace {

using namespace std::chrono_literals;

TEST(KubeQuantity, ParseAndRound) {
  struct Case {
    const char* text;
    int64_t value;
    int64_t milli;
  };
  // Columns are whole units and thousandths, both rounded up: "250u" gives 1 and 1, while "-1.5"
  // gives -1 and -1500. "1Ei" fits as a value, but its thousandths pass the int64 range and
  // saturate.
  const Case cases[] = {
      {"0", 0, 0},
      {"1", 1, 1000},
      {"100m", 1, 100},
      {"1500m", 2, 1500},
      {"0.5", 1, 500},
      {"1.5", 2, 1500},
      {"2k", 2000, 2000000},
      {"1Ki", 1024, 1024000},
      {"1Mi", 1048576, 1048576000},
      {"1.5Gi", 1610612736, 1610612736000},
      {"64M", 64000000, 64000000000},
      {"1e3", 1000, 1000000},
      {"1E-3", 1, 1},
      {"250u", 1, 1},
      {"3n", 1, 1},
      {"-1.5", -1, -1500},
      {"+2", 2, 2000},
      {"1Ei", 1152921504606846976, std::numeric_limits<int64_t>::max()},
      {"2T", 2000000000000, 2000000000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = Quantity::Parse(c.text);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->Value(), c.value);
    EXPECT_EQ(q->MilliValue(), c.milli);
  }
  // In "1.2.3" the second point ends the number and leaves ".3" as an unknown suffix; "1e1000" has
  // too many exponent digits; the last one overflows only when scaled to nanos.
  for (const char* bad :
       {"", "m", "1.2.3", "1Qi", "1x", "abc", "1e", "1e1000", "99999999999999Ei"}) {
    EXPECT_FALSE(Quantity::Parse(bad)) << bad;
  }
}

TEST(KubeQuantity, CompareAndAdd) {
  auto q = [](const char* t) { return *Quantity::Parse(t); };
  // 1073741824 against 1000000000.
  EXPECT_EQ(q("1Gi").Cmp(q("1G")), 1);
  EXPECT_EQ(q("1000m").Cmp(q("1")), 0);
  EXPECT_TRUE(q("500m") < q("1"));
  Quantity sum = q("250m");
  // 250m + 1750m is exactly 2, so the sum prints without a suffix.
  sum.Add(q("1.75"));
  EXPECT_EQ(sum, q("2"));
  EXPECT_EQ(sum.String(), "2");
  sum.Sub(q("500m"));
  EXPECT_EQ(sum.String(), "1500m");
  EXPECT_EQ(Quantity::FromMilli(250).String(), "250m");
}

TEST(KubeLimiter, TokenBucketOnAFakeClock) {
  concurrency::FakeClock clock;
  TokenBucket bucket(30, 40, clock);
  // The bucket starts full, so the whole burst of 40 is free.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bucket.Reserve(), 0ns) << i;
  // The bucket is empty: each next token is 1/30 s further away.
  auto w1 = bucket.Reserve();
  // Nothing refills in between: the count goes to -1 and then -2, so the second wait is twice the
  // first.
  auto w2 = bucket.Reserve();
  EXPECT_NEAR(std::chrono::duration<double>(w1).count(), 1.0 / 30, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(w2).count(), 2.0 / 30, 1e-6);
  // One second refills 30 tokens; two are owed.
  clock.Advance(1s);
  // -2 + 30 leaves 28 free tokens; the one after them has to wait.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(bucket.Reserve(), 0ns) << i;
  EXPECT_GT(bucket.Reserve(), 0ns);
  // Never more than the burst.
  clock.Advance(1h);
  // An hour would bring 108000 tokens, but the count is capped at 40.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bucket.Reserve(), 0ns);
  EXPECT_GT(bucket.Reserve(), 0ns);
  // No limit.
  TokenBucket none(0, 0, clock);
  // A rate of zero returns before tokens are counted, so the burst plays no part.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(none.Reserve(), 0ns);
}

TEST(KubeErrors, CodeAndReasonSurvive) {
  Error e = MakeStatusError(409, StatusReason::kAlreadyExists, "x exists");
  EXPECT_EQ(e.Text(), "x exists");
  EXPECT_EQ(HTTPStatus(e), 409);
  // Already-exists and conflict share status 409, so only the reason tells them apart.
  EXPECT_TRUE(IsAlreadyExists(e));
  EXPECT_FALSE(IsConflict(e));
  EXPECT_TRUE(IsConflict(MakeStatusError(409, StatusReason::kConflict, "")));
  // Here the status 410 is enough, even with an unknown reason.
  EXPECT_TRUE(IsGone(MakeStatusError(410, StatusReason::kUnknown, "")));
  Error plain("dial failed");
  EXPECT_EQ(HTTPStatus(plain), 0);
  EXPECT_FALSE(IsNotFound(plain));
  // An error code of another kind must not be taken for an HTTP status.
  EXPECT_EQ(HTTPStatus(Error(230001, "coded")), 0);
}

}  // namespace
}  // namespace taskweave::common::k8sclient
