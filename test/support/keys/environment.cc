/*
 * Offers two ways to write a key fixture into a directory named after the process and export its
 * paths: FixtureEnvironment does it in gtest's SetUp and cleans up in TearDown, ProcessFixture
 * does it on first call. Code that reads the exported variables must run after that point.
 */
#include "test/support/keys/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "pkg/common/crypto/cipher.h"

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
  // A failed assertion returns from SetUp, so *out_ keeps its old value and nothing is exported.
  ASSERT_TRUE(f) << f.error().Text();
  fixture_ = new Fixture(std::move(*f));
  *out_ = fixture_;
  ExportEnvironment(*fixture_);
}

void FixtureEnvironment::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const Fixture& ProcessFixture(std::string_view name) {
  // The static is built once, so name counts only on the first call; later calls get the same
  // fixture whatever they pass.
  static const Fixture fixture = [name] {
    const std::string dir = (std::filesystem::temp_directory_path() /
                             (std::string(name) + "-keys-" + std::to_string(::getpid())))
                                .string();
    auto f = WriteFixture(dir);
    if (!f) {
      ADD_FAILURE() << f.error().Text();
      std::abort();
    }
    ExportEnvironment(*f);
    return std::move(*f);
  }();
  return fixture;
}

std::string SealWithWorkKey(const Fixture& fixture, std::string_view plain) {
  auto sealed = common::crypto::Encrypt(plain, fixture.ConfigWorkKey());
  EXPECT_TRUE(sealed) << sealed.error().Text();
  return sealed ? *sealed : std::string();
}

}  // namespace taskweave::test::support::keys
