/*
 * Checks LocalAuth against the aeswithkey engine, once with key files in place and once without.
 * The fixture gives each test an empty directory, and the tests point the engine at it through
 * environment variables. These must be set before the first Decrypt, since that call creates the
 * engine. Each test builds its own LocalAuth, as the one from Default() would carry its engine or
 * error into the next test.
 */
#include "pkg/common/localauth/localauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"
#include "zeb_adapt/aeswithkey/aeswithkey.h"

namespace taskweave::common::localauth {
namespace {

namespace keys = taskweave::test::support::keys;
namespace logging = taskweave::test::support::logging;

class LocalAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("localauth_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The variables are process-wide, so they are dropped here to keep one test's key directory out
  // of the next.
  void TearDown() override {
    ::unsetenv("PAAS_CRYPTO_PATH");
    ::unsetenv(zeb_adapt::aeswithkey::kMixTableFileEnv);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LocalAuthTest, DecryptsWithTheConfiguredKeyFiles) {
  auto files = keys::WriteMaterialFiles(dir_);
  ASSERT_TRUE(files);
  ::setenv("PAAS_CRYPTO_PATH", dir_.c_str(), 1);
  ::setenv(zeb_adapt::aeswithkey::kMixTableFileEnv, files->mixTableFile.c_str(), 1);
  LocalAuth auth;
  auto plain = auth.Decrypt(keys::EngineEncrypt(*files, "pass phrase").value());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "pass phrase");
  EXPECT_EQ(auth.Decrypt("00").error().Text(), "failed to decrypt the ciphertext");
}

TEST_F(LocalAuthTest, MissingKeyFilesFailEveryCallWithoutRetry) {
  ::setenv("PAAS_CRYPTO_PATH", dir_.c_str(), 1);
  int created = 0;
  LocalAuth auth([&] {
    ++created;
    return zeb_adapt::gcrypto::New(zeb_adapt::aeswithkey::kEngineName);
  });
  logging::LogCapture logs;
  auto first = auth.Decrypt("x");
  ASSERT_FALSE(first);
  // rfind with position 0 matches at the start only, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(first.error().Text().rfind("Initial resetEngine read root material failed. open ", 0),
            0u)
      << first.error().Text();
  // Key files appearing later change nothing: the engine is not created again.
  ASSERT_TRUE(keys::WriteMaterialFiles(dir_));
  EXPECT_EQ(auth.Decrypt("x").error(), first.error());
  EXPECT_EQ(created, 1);
  EXPECT_EQ(logs.Count("failed to initialize the crypto engine"), 1) << logs.Text();
}

}  // namespace
}  // namespace taskweave::common::localauth
