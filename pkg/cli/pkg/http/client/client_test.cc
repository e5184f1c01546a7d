#include "pkg/cli/pkg/http/client/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>

#include "pkg/cli/pkg/cert/cert.h"
#include "pkg/cli/pkg/layer/layer.h"
#include "test/support/adminhost/adminhost.h"

namespace taskweave::cli::pkg::http::client {
namespace {

namespace fs = std::filesystem;
namespace adminhost = test::support::adminhost;

class CliTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("cli-transport-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "pkg.zip").string();
    std::ofstream(file_) << std::string(200000, 'z');
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<adminhost::AdminHost> Host(bool verify) {
    adminhost::Options o;
    o.apps = {{"lib", "lib-key"}};
    o.verify = verify;
    auto h = adminhost::AdminHost::Start(o);
    EXPECT_TRUE(h) << h.error().Text();
    return std::move(*h);
  }

  fs::path dir_;
  std::string file_;
  constant::CliConfig cfg_;
  context::Context ctx_;
};

TEST_F(CliTransportTest, ReplyRuleAndHeaders) {
  auto host = Host(false);
  host->SetReply("GET", "/ok", 200, R"({"a":1})");
  host->SetReply("GET", "/created", 201, "{}");
  host->SetReply("DELETE", "/gone", 204, "");
  host->SetReply("PUT", "/coded", 500, R"({"code":4115,"message":"function not exist"})");
  host->SetReply("POST", "/notjson", 500, "oops");
  auto fast = Fast::newClient(cfg_, ctx_);
  const std::string u = host->URL();

  auto ok = fast->Get(u + "/ok", {});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Body, R"({"a":1})");
  EXPECT_EQ(fast->Get(u + "/created", {}).error().Text(), "Created");
  EXPECT_EQ(fast->Delete(u + "/gone", {}).error().Text(), "No Content");
  EXPECT_EQ(fast->Get(u + "/none", {}).error().Text(), "Not Found");
  auto coded = fast->Put(u + "/coded", "{}", {});
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().Code(), 4115);
  EXPECT_FALSE(fast->Post(u + "/notjson", "x", {}).error().Code().has_value());

  auto seen = host->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].headers.count("X-Trace-Id"), 1u);
  EXPECT_EQ(seen[0].headers["X-Trace-Id"], "");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json;charset=UTF-8");
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

TEST_F(CliTransportTest, StreamedUploadAndFormWithoutFile) {
  auto host = Host(true);
  host->SetReply("POST", "/serverless/v1/functions", 200, "{}");
  cfg_.AccessName = "lib";
  cfg_.AccessKey = common::utils::SecretBuffer("lib-key");
  ctx_.TraceID = "trace-7";
  auto fast = Fast::newClient(cfg_, ctx_);
  const std::string url = host->URL() + "/serverless/v1/functions";

  auto streamed = fast->PostMultipart(url, {{"name", "f"}, {"empty", ""}}, {}, file_);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  auto form = fast->PostMultipart(url, {{"name", "f"}, {"empty", ""}}, {}, "");
  ASSERT_TRUE(form) << form.error().Text();
  auto missing = fast->PostMultipart(url, {{"name", "f"}}, {}, (dir_ / "none.zip").string());
  ASSERT_FALSE(missing);

  auto seen = host->Requests();
  ASSERT_EQ(seen.size(), 2u);  // nothing was sent for the missing file
  for (const auto& s : seen) {
    EXPECT_TRUE(s.authorized);
    EXPECT_EQ(s.headers.at("X-Trace-Id"), "trace-7");
  }
  const adminhost::Seen& up = seen[0];
  EXPECT_EQ(up.headers.at("X-Storage-Type"), "s3");
  EXPECT_EQ(up.headers.at("X-File-Digest"), "200000");
  EXPECT_EQ(up.headers.at("Transfer-Encoding"), "chunked");
  EXPECT_EQ(up.body.find("name=\"empty\""), std::string::npos);
  EXPECT_LT(up.body.find("name=\"name\""), up.body.find("name=\"file\"; filename=\"pkg.zip\""));
  EXPECT_NE(up.body.find(std::string(200000, 'z')), std::string::npos);
  const adminhost::Seen& local = seen[1];
  EXPECT_EQ(local.headers.at("X-Storage-Type"), "local");
  EXPECT_EQ(local.headers.count("X-File-Digest"), 0u);
  EXPECT_NE(local.body.find("name=\"empty\""), std::string::npos);
  EXPECT_EQ(local.body.find("filename="), std::string::npos);
}

TEST_F(CliTransportTest, LayerNameCheckedBeforeAnyQuery) {
  auto host = Host(false);
  auto fast = Fast::newClient(cfg_, ctx_);
  auto r = layer::Query(*fast, host->URL(), "a", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(host->Requests().size(), 0u);
}

// AES-GCM of plain under key: nonce, cipher text, tag.
std::string Seal(const std::string& plain, const std::string& key) {
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof(nonce));
  std::string out(reinterpret_cast<char*>(nonce), 12);
  std::string ct(plain.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nonce);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return out + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

TEST_F(CliTransportTest, KeyFiles) {
  const std::string key(32, 'k');
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir_ / "sealed.key", std::ios::binary) << Seal(pem, key);
  std::ofstream(dir_ / "plain.key") << pem;
  std::ofstream(dir_ / "short.key") << "tooshort";

  ctx_.KeyFileKey = common::utils::SecretBuffer(key);
  EXPECT_EQ(cert::decryptModuleKeyFile((dir_ / "sealed.key").string(), ctx_).view(), pem);
  EXPECT_TRUE(ctx_.KeyFileKey.empty());  // used once
  EXPECT_EQ(cert::decryptModuleKeyFile((dir_ / "plain.key").string(), ctx_).view(), pem);

  ctx_.KeyFileKey = common::utils::SecretBuffer(key);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(cert::decryptModuleKeyFile((dir_ / "short.key").string(), ctx_).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can not decrypt ModuleKeyFile\n");
  auto shortText = cert::decrypt("tooshort", key);
  ASSERT_FALSE(shortText);
  EXPECT_EQ(shortText.error().Text(), "ciphertext too short");
  EXPECT_EQ(cert::decrypt(Seal(pem, key), std::string(31, 'k')).error().Text(),
            "crypto/aes: invalid key size 31");
  std::string tampered = Seal(pem, key);
  tampered[14] ^= 1;
  EXPECT_EQ(cert::decrypt(tampered, key).error().Text(), "cipher: message authentication failed");

  cfg_.MTLSConfig.TLSEnable = true;
  cfg_.MTLSConfig.ModuleCertFile = (dir_ / "none.pem").string();
  testing::internal::CaptureStderr();
  auto tls = cert::GetTLSConf(cfg_, ctx_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can not load ModuleCertFile\n");
  EXPECT_TRUE(tls.Certificates.empty());
}

}  // namespace
}  // namespace taskweave::cli::pkg::http::client
