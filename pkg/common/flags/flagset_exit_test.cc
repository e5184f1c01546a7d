// Exit paths of the simple flag set, each run in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/flags/flagset.h"

namespace taskweave::common::flags {
namespace {

using Args = std::vector<std::string>;

TEST(FlagSetDeathTest, ExitOnErrorEndsTheProcess) {
  // The threadsafe style starts each child by running the test binary afresh, up to this test,
  // rather than going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](Args args) {
    FlagSet fs("prog", FlagSet::ErrorHandling::kExitOnError);
    std::int64_t cpu = 0;
    fs.Int64Var(&cpu, "cpu", 500, "Allocatable CPU");
    (void)fs.Parse(args);
    // Reached only when Parse returns, so status 7 tells a finished parse from the 2 and 0 that
    // Parse itself exits with.
    Exit(7);
  };
  // The text is a pattern searched for in the child's stderr.
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of prog:\n  -cpu int\n");
  EXPECT_EXIT(run({"-cpu=q"}), testing::ExitedWithCode(2), "invalid value \"q\" for flag -cpu");
  EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-cpu=1"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace taskweave::common::flags
