#include "test/support/keys/environment.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

namespace taskweave::test::support::keys {

FixtureEnvironment::FixtureEnvironment(std::string name, const Fixture** out)
    : name_(std::move(name)), out_(out) {}

// The fixture stays allocated until the environment goes: code under test may still hold paths.
FixtureEnvironment::~FixtureEnvironment() { delete fixture_; }

void FixtureEnvironment::SetUp() {
  dir_ = (std::filesystem::temp_directory_path() / (name_ + "_" + std::to_string(::getpid())))
             .string();
  std::filesystem::remove_all(dir_);
  auto f = WriteFixture(dir_);
  ASSERT_TRUE(f) << f.error().Text();
  fixture_ = new Fixture(std::move(*f));
  *out_ = fixture_;
  ExportEnvironment(*fixture_);
}

void FixtureEnvironment::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace taskweave::test::support::keys
