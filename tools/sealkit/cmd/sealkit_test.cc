/*
 * Runs the sealkit program as a child process and checks its exit status, standard output and
 * standard error. The fixture writes fresh key files for every test and points the child at them
 * through its environment, so the test and the child work with the same configuration work key.
 * That lets a test seal a value with the crypto library and have the program open it, or the other
 * way round. Sealkit starts the child and collects the result, and ResultValue cuts the sealed
 * value out of the output line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "test/support/keys/keys.h"

namespace {

namespace crypto = taskweave::common::crypto;
namespace keys = taskweave::test::support::keys;

struct RunResult {
  // Stays -1 when the child did not exit normally, for example when a signal ended it.
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SealkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("sealkit_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Clears what an earlier run with the same process id and test name may have left.
    std::filesystem::remove_all(dir_);
    auto files = keys::WriteWorkKeyFiles(dir_);
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    // The same key the child loads, kept so that the test can encrypt and decrypt without the
    // program.
    workKey_ = files_.workKeys.at(std::string(crypto::kConfigWorkKey));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs sealkit with the fixture's key files and the given standard input.
  RunResult Sealkit(std::vector<std::string> args, const std::string& input = "",
                    const std::string& resourceDir = "") {
    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    std::string res = "ResourcePath=" + (resourceDir.empty() ? files_.resourceDir : resourceDir);
    std::string comp = std::string(crypto::kKeyComponentFileEnv) + "=" + files_.componentFile;
    // The binary's path becomes argv[0], which execve also uses as the program to start.
    args.insert(args.begin(), SEALKIT_BINARY);
    // The strings above are built before the fork, so the child only needs to open files, fill two
    // pointer arrays and call execve.
    pid_t pid = ::fork();
    if (pid == 0) {
      int fi = ::open(in.c_str(), O_RDONLY);
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The child sees these two variables and nothing else, so settings of the calling shell
      // cannot change the outcome.
      char* envp[] = {res.data(), comp.data(), nullptr};
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    RunResult r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // The cipher text of an "encryption result: X \n" line.
  static std::string ResultValue(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" \n")) << line;
    // A failed EXPECT does not stop the function, so this check keeps the length below from
    // wrapping round on a short line. The 2 stands for the closing space and line feed.
    if (line.size() < prefix.size() + 2) return "";
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
  }

  std::string dir_;
  std::string workKey_;
  keys::WorkKeyFiles files_;
};

TEST_F(SealkitTest, EncryptOutputDecryptsAndViceVersa) {
  auto a = Sealkit({"-encrypt", "etcd-pass"});
  auto b = Sealkit({"--encrypt=etcd-pass"});
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  std::string va = ResultValue(a.out, "encryption result: ");
  std::string vb = ResultValue(b.out, "encryption result: ");
  // Sealing the same text twice must give different values, so the test compares decrypted texts
  // and not cipher texts.
  EXPECT_NE(va, vb);
  EXPECT_EQ(crypto::Decrypt(va, workKey_).value(), "etcd-pass");
  EXPECT_EQ(crypto::Decrypt(vb, workKey_).value(), "etcd-pass");

  std::string sealed = crypto::Encrypt("s3 secret", workKey_).value();
  auto d = Sealkit({"-decrypt", sealed});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, "decryption result: s3 secret \n");
}

TEST_F(SealkitTest, OutputLines) {
  std::string sealed = crypto::Encrypt("plain", workKey_).value();
  std::string otherKey(64, 'a');
  // Well-formed cipher text under another key, so it passes the format check and fails only at
  // authentication.
  std::string foreign = crypto::Encrypt("plain", otherKey).value();
  struct Case {
    std::vector<std::string> args;
    std::string want;  // exact standard output; "" when checked by prefix below
    std::string prefix;
  } cases[] = {
      {{}, "please enter the correct parameter command \n", ""},
      {{"-decrypt", "", "-encrypt="}, "please enter the correct parameter command \n", ""},
      {{"-decrypt", "nocolon"}, "decryption failed: wrong cipher text \n", ""},
      {{"-decrypt", foreign}, "decryption failed: cipher: message authentication failed \n", ""},
      {{"-encrypt", "x", "-decrypt", sealed}, "", "decryption result: plain \nencryption result: "},
  };
  // Every case expects status 0, failures included, because the program reports them on standard
  // output. In the last case decryption is printed first although -encrypt comes first on the
  // command line, and the sealed value differs per run, so only the prefix can be compared.
  for (const auto& c : cases) {
    auto r = Sealkit(c.args);
    EXPECT_EQ(r.status, 0);
    if (!c.want.empty()) {
      EXPECT_EQ(r.out, c.want);
    } else {
      EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
    }
  }
}

TEST_F(SealkitTest, ValueFromStandardInput) {
  auto e = Sealkit({"-encrypt", "-"}, "from stdin\n");
  std::string v = ResultValue(e.out, "encryption result: ");
  EXPECT_EQ(crypto::Decrypt(v, workKey_).value(), "from stdin");
  // Both characters go: the program drops the line feed first and then the carriage return before
  // it.
  auto d = Sealkit({"-decrypt", "-"}, v + "\r\n");
  EXPECT_EQ(d.out, "decryption result: from stdin \n");
}

TEST_F(SealkitTest, OptionErrorsAndHelp) {
  auto bad = Sealkit({"-nosuch", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nosuch\nUsage of ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -decrypt string\n    \tcipherText\n"), std::string::npos) << bad.err;
  auto help = Sealkit({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -encrypt string\n    \tplainText\n"), std::string::npos) << help.err;
}

TEST_F(SealkitTest, MissingKeyFilesFailEveryOperation) {
  // The text "00:00" has a colon, so it gets past the check that refuses "nocolon" and reaches the
  // cipher, where the empty work key is reported as size 0.
  auto r = Sealkit({"-encrypt", "x", "-decrypt", "00:00"}, "", dir_ + "/nowhere");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("failed to load rootKey, err: open "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("decryption failed: crypto/aes: invalid key size 0 \n"
                       "encryption failed: crypto/aes: invalid key size 0 \n"),
            std::string::npos)
      << r.out;
}

}  // namespace
