// A test binary's key fixture: written under the temporary directory before the first test,
// exported to the environment, removed after the last.
//
//   const keys::Fixture* fixture = nullptr;
//   const auto* const env =
//       ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("tls_test", &fixture));
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace taskweave::test::support::keys
