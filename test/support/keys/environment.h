// A test binary's key fixture: written under the temporary directory before the first test,
// exported to the environment, removed after the last.
//
//   const keys::Fixture* fixture = nullptr;
//   const auto* const env =
//       ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("tls_test", &fixture));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test/support/keys/keys.h"

namespace taskweave::test::support::keys {

class FixtureEnvironment : public ::testing::Environment {
 public:
  // `name` and the process id name the directory; *out points at the fixture while tests run.
  FixtureEnvironment(std::string name, const Fixture** out);
  ~FixtureEnvironment() override;
  void SetUp() override;
  void TearDown() override;

 private:
  std::string name_;
  std::string dir_;
  const Fixture** out_;
  Fixture* fixture_ = nullptr;
};

// The process's key fixture, written under the temporary directory (named by `name` and the
// process id) and exported on first use; the binary aborts when it cannot be written. For tests
// that encipher settings before any test body runs or without a test environment.
const Fixture& ProcessFixture(std::string_view name);

// `plain` enciphered with the fixture's configuration work key; an error fails the test and
// gives "".
std::string SealWithWorkKey(const Fixture& fixture, std::string_view plain);

}  // namespace taskweave::test::support::keys
