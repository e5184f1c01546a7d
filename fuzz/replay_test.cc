// Replays every fuzz target's checked-in corpus (fuzz/corpus/<target>/): the seeds and the
// minimal inputs of every fault found. A broken invariant aborts the test with its condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace taskweave::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const Target& t : Targets()) names.emplace_back(t.name);
  return names;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheInvariants) {
  const Target* target = FindTarget(GetParam());
  ASSERT_NE(target, nullptr);
  // The corpus directory carries the target's name, so a new table entry needs one too:
  // directory_iterator throws when the directory is missing, and the test fails.
  const fs::path dir = fs::path(TW_FUZZ_CORPUS_ROOT) / GetParam();
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) inputs.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives the same replay order on each run.
  std::sort(inputs.begin(), inputs.end());
  // Without a minimum, an empty directory would pass with nothing replayed.
  ASSERT_GE(inputs.size(), 10u) << dir;
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Printed before the run because a failed check aborts the whole process: the last name
    // printed is then the input at fault.
    std::fprintf(stderr, "replaying %s\n", p.filename().c_str());
    EXPECT_EQ(target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// The target's name becomes the test's suffix, as in ".../http_parser", so it must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace taskweave::fuzz
