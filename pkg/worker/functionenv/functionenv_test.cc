/*
 * Runs the environment builder on an in-memory configuration and compares the resulting lists,
 * their order included. The fixture supplies fakes for the process environment, the worker
 * configuration, the work key and the engine, so no test depends on the machine it runs on. What a
 * test puts in the configuration picks the decryption route: with an envKey the variables are
 * opened by a key that the work key opens, without one the fake engine opens them. The two routes
 * also give different lists, since only the second adds the RUNTIME_ entries and fills the runtime
 * list.
 */
#include "pkg/worker/functionenv/functionenv.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>

#include "pkg/common/crypto/cipher.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::functionenv {
namespace {

// Split at the colons, the fourth part is the tenant, the sixth the function name and the last the
// version. The name is used whole ("0-svc-hello") in one entry and in pieces ("svc", "hello") in
// the branch entries.
constexpr const char* kURN = "zd:cn:biz:tenant1:function:0-svc-hello:3";
// The library path expected when the user adds none. $RUNTIME_CODE_ROOT stays as literal text in
// the entry; the builder does not expand it.
constexpr const char* kLib = "/lib64:/usr/lib64:$RUNTIME_CODE_ROOT:$RUNTIME_CODE_ROOT/lib";

// Gives 64 lower-case hex digits for 32 random bytes, high half first: the byte 0xA7 becomes "a7".
// Each call returns a new key.
std::string RandomHexKey() {
  unsigned char b[32];
  EXPECT_EQ(RAND_bytes(b, sizeof b), 1);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Values of the engine are "enc:" + the plain text here.
Result<std::vector<std::uint8_t>> FakeLocalDecrypt(std::string_view v) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // error text comes back in the Failures rows.
  if (v.rfind("enc:", 0) != 0) return Fail("wrong cipher text");
  // Skips the four characters of "enc:"; a value that is just the prefix opens to an empty vector.
  return std::vector<std::uint8_t>(v.begin() + 4, v.end());
}

// The members are public because the rows in Failures reach them through a FunctionEnvTest
// reference, which C++ does not allow a derived test class to do with protected members.
class FunctionEnvTest : public ::testing::Test {
 public:
  // Failures also calls this by hand. It assigns fields but does not clear the others in conf_, so
  // whoever wants a clean start has to reset conf_ separately.
  void SetUp() override {
    workKey_ = RandomHexKey();
    worker_.CommandLine.DataSystemPort = "31501";
    env_ = {{"HOST_IP", "10.1.1.1"}, {"DATASYSTEM_CAPABILITY", "ds"}};
    auto& r = conf_.Runtime;
    r.URN = kURN;
    r.ResourceMetaData = {500, 256};
    r.Timeout = 30;
    r.Initializer.InitializerHandler = "init";
    r.Initializer.InitializerTimeout = 5;
    r.HandlerName = "main.handler";
    r.RuntimeLogDir = "/rtlog";
    r.RuntimePkgDir = "/rtpkg";
    r.LoadTime = 12;
    r.FuncLogLevel = "INFO";
    conf_.Deployment.DeployDir = "/dep";
  }
  // The lambdas hold a pointer to the fixture and read its members when they are called. A change
  // to env_ or workKey_ after this call is therefore still seen, and the result must not outlive
  // the fixture.
  EnvSources Sources() {
    EnvSources s;
    s.getenv = [this](const char* n) {
      // An unknown name gives an empty string and, unlike operator[], leaves the map as it was.
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    };
    s.workerConfig = [this]() -> Result<config::Configuration*> { return &worker_; };
    s.workKey = [this](std::string_view name) {
      EXPECT_EQ(name, "lmhw-bpk");
      return workKey_;
    };
    s.localDecrypt = FakeLocalDecrypt;
    return s;
  }
  // envKey and envInfo sealed as the repository seals them.
  void SealWithEnvKey(const std::string& envJson) {
    std::string envKey = RandomHexKey();
    // Two layers: the work key seals envKey, and the unsealed envKey seals envInfo. Opening has to
    // go the other way round, envKey first.
    conf_.Runtime.EnvKey = *common::crypto::Encrypt(envKey, workKey_);
    // Empty JSON is left as an empty string and not encrypted, which Failures uses as a broken
    // input.
    conf_.Runtime.EnvInfo = envJson.empty() ? "" : *common::crypto::Encrypt(envJson, envKey);
  }
  static std::vector<std::string> Matching(const std::vector<std::string>& list,
                                           const std::string& prefix) {
    // Matches keep their list order, so back() of the result is the entry that counts when a name
    // occurs more than once.
    std::vector<std::string> out;
    for (const auto& e : list) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  }

  std::string workKey_;
  config::Configuration worker_;
  config::Configuration conf_;
  std::map<std::string, std::string> env_;
};

// The envKey route: fifteen base entries, the user's variables, then the closing entries, and
// nothing for the runtime list.
TEST_F(FunctionEnvTest, WithEnvKeyTheWholeList) {
  // "A" gains the prefix, while "func-B" already has it and is not prefixed again.
  SealWithEnvKey(R"({"A":"1","func-B":"x"})");
  // This opens with the fake engine, yet no entry for it is expected: with an envKey set, the user
  // data is not used.
  conf_.Runtime.EncryptedUserData = "enc:{\"ignored\":\"yes\"}";
  auto env = FetchEnvFromConfig(conf_, Sources());
  ASSERT_TRUE(env) << env.error().Text();
  const std::vector<std::string> want = {
      "func-FAAS_FUNCTION_NAME=0-svc-hello",
      "func-FAAS_FUNCTION_VERSION=3",
      "func-FAAS_FUNCTION_BUSINESS=biz",
      "func-FAAS_FUNCTION_TENANTID=tenant1",
      "func-FAAS_FUNCTION_CPU=500",
      "func-FAAS_FUNCTION_MEM=256",
      "func-FAAS_FUNCTION_USER_FILE_PATH=/data",
      "func-FAAS_FUNCTION_DEPLOY_DIR=/dep/layer/func",
      "func-FAAS_LAYER_DEPLOY_DIR=/dep/layer",
      "func-FAAS_FUNCTION_TIMEOUT=30",
      "func-FAAS_INITIALIZER_HANDLER=init",
      "func-FAAS_INITIALIZER_TIMEOUT=5",
      "func-HOST_IP=10.1.1.1",
      "func-DS_PORT=31501",
      "func-FUNCTION_LIB_PATH=/rtpkg",
      "func-A=1",
      "func-B=x",
      std::string("func-FAAS_FUNCTION_NAME=") + kURN,
      "func-FAAS_LOAD_TIME=12",
      "func-FAAS_TRACE_AK=",
      "func-FAAS_TRACE_SK=",
      "func-FAAS_PROJECT_NAME=",
      "func-FAAS_DATASYSTEM_CAPABILITY=ds",
  };
  // Comparing whole vectors also catches an extra, missing or misplaced entry. The function name
  // stands in the list twice on purpose; the later entry, with the whole URN, is the one that
  // counts.
  EXPECT_EQ(env->FuncEnvs, want);
  EXPECT_TRUE(env->RuntimeEnvs.empty());

  auto plain = GetEnvFromConfig(conf_, Sources());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::map<std::string, std::string>{{"A", "1"}, {"func-B", "x"}}));
}

TEST_F(FunctionEnvTest, WithoutEnvKeyBranchUserVariablesAndUserData) {
  // No envKey is set, so the engine opens this. It holds a name with and without the prefix, a
  // library path, a number with a trailing zero and a log level.
  conf_.Runtime.EnvInfo =
      R"(enc:{"A":"1","func-A":"2","LD_LIBRARY_PATH":"/u/env","n":2.50,"func-LOG_LEVEL":"debug"})";
  conf_.Runtime.EncryptedUserData = R"(enc:{"B":"<b&>","LD_LIBRARY_PATH":"/u/data","A":"over"})";
  conf_.Runtime.TraceService = {"AK", "enc:SK", "proj"};
  auto env = FetchEnvFromConfig(conf_, Sources());
  ASSERT_TRUE(env) << env.error().Text();
  const auto& f = env->FuncEnvs;
  const auto& rt = env->RuntimeEnvs;
  // The branch environment in both lists.
  const std::vector<std::string> branch = {"func-RUNTIME_FUNC_NAME=hello",
                                           "func-RUNTIME_PACKAGE=svc",
                                           "func-RUNTIME_PROJECT_ID=tenant1",
                                           "func-RUNTIME_FUNC_VERSION=3",
                                           "func-RUNTIME_HANDLER=main.handler",
                                           "func-RUNTIME_TIMEOUT=30",
                                           "func-RUNTIME_CPU=500",
                                           "func-RUNTIME_MEMORY=256",
                                           "func-RUNTIME_INITIALIZER_HANDLER=init",
                                           "func-RUNTIME_INITIALIZER_TIMEOUT=5",
                                           "func-RUNTIME_CODE_ROOT=/dep",
                                           "func-RUNTIME_ROOT=/home/zduser/runtime",
                                           "func-RUNTIME_LOG_DIR=/rtlog"};
  // Stops the test here if the list is too short, since the next line would otherwise build a
  // range past its end.
  ASSERT_GE(rt.size(), branch.size());
  EXPECT_EQ(std::vector<std::string>(rt.begin(), rt.begin() + branch.size()), branch);
  // The branch starts at index 15 because the fifteen base entries come first in this list; the
  // runtime list has no base entries and starts with the branch.
  EXPECT_EQ(std::vector<std::string>(f.begin() + 15, f.begin() + 15 + branch.size()), branch);

  // A and func-A both become func-A in FuncEnvs; the runtime list prefixes every name.
  EXPECT_TRUE(Has(f, "func-A=1"));
  EXPECT_TRUE(Has(f, "func-A=2"));
  EXPECT_TRUE(Has(rt, "func-A=1"));
  EXPECT_TRUE(Has(rt, "func-func-A=2"));
  // The value is read as a number and written back in its short form, so 2.50 turns into 2.5.
  EXPECT_TRUE(Has(f, "func-n=2.5"));
  // Both library paths, the environment's first.
  const std::string lib = std::string("func-LD_LIBRARY_PATH=") + kLib + ":/u/env:/u/data";
  // Only the last entry of this name is compared, because a user variable LD_LIBRARY_PATH can add
  // an earlier one that the joined path has to override.
  EXPECT_EQ(Matching(rt, "func-LD_LIBRARY_PATH=").back(), lib);
  EXPECT_EQ(Matching(f, "func-LD_LIBRARY_PATH=").back(), lib);
  // User data replaces same-named user variables in the collection: compact, sorted, escaped.
  const std::string userData =
      R"(func-RUNTIME_USERDATA={"A":"over","B":"\u003cb\u0026\u003e","LD_LIBRARY_PATH":"/u/data","func-A":"2","func-LOG_LEVEL":"debug","n":2.5})";
  // The collection holds "A":"over" although func-A=1 stands in both lists: the user data wins
  // only inside this JSON entry. In the runtime list it comes last.
  EXPECT_EQ(rt.back(), userData);
  EXPECT_TRUE(Has(f, userData));
  EXPECT_TRUE(Has(f, "func-FAAS_TRACE_SK=SK"));
  EXPECT_EQ(f.back(), "func-FAAS_DATASYSTEM_CAPABILITY=ds");
  // The builder changed the caller's configuration: the variable func-LOG_LEVEL with "debug"
  // replaced INFO, in upper case.
  EXPECT_EQ(conf_.Runtime.FuncLogLevel, "DEBUG");
}

// Each row changes one thing in the common configuration and checks only what follows from it.
TEST_F(FunctionEnvTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(config::Configuration&)> prepare;
    std::function<void(const Environment&, const config::Configuration&)> check;
  };
  const Case cases[] = {
      {"no user variables: library path right after the branch, no user data", [](auto&) {},
       [](const Environment& e, const auto&) {
         EXPECT_EQ(e.RuntimeEnvs.back(), std::string("func-LD_LIBRARY_PATH=") + kLib);
         // Index 28 is the first place after 15 base and 13 branch entries.
         EXPECT_EQ(e.FuncEnvs[15 + 13], std::string("func-LD_LIBRARY_PATH=") + kLib);
         EXPECT_TRUE(Matching(e.FuncEnvs, "func-RUNTIME_USERDATA=").empty());
       }},
      {"cpu and mem 0",
       [](auto& c) {
         c.Runtime.ResourceMetaData = {0, 0};
       },
       [](const Environment& e, const auto&) {
         // Zero drops the two base entries but is still written in the branch. With two entries
         // gone all later positions shift, so the checks go by name and not by index.
         EXPECT_TRUE(Matching(e.FuncEnvs, "func-FAAS_FUNCTION_CPU=").empty());
         EXPECT_TRUE(Matching(e.FuncEnvs, "func-FAAS_FUNCTION_MEM=").empty());
         EXPECT_TRUE(Has(e.FuncEnvs, "func-RUNTIME_CPU=0"));
         EXPECT_TRUE(Has(e.FuncEnvs, "func-RUNTIME_MEMORY=0"));
       }},
      {"the whole URN is the later FAAS_FUNCTION_NAME", [](auto&) {},
       [](const Environment& e, const auto&) {
         auto names = Matching(e.FuncEnvs, "func-FAAS_FUNCTION_NAME=");
         // The first match is the short name from the parsed URN, the second the URN as
         // configured.
         ASSERT_EQ(names.size(), 2u);
         EXPECT_EQ(names.back(), std::string("func-FAAS_FUNCTION_NAME=") + kURN);
       }},
      {"an unparsable URN leaves out its parts", [](auto& c) { c.Runtime.URN = "a:b:c:d:e"; },
       [](const Environment& e, const auto&) {
         // Five parts do not parse, so the short name is missing and only the entry with the raw
         // URN remains. The build itself still succeeds.
         EXPECT_EQ(Matching(e.FuncEnvs, "func-FAAS_FUNCTION_NAME=").size(), 1u);
         EXPECT_TRUE(Matching(e.FuncEnvs, "func-RUNTIME_PROJECT_ID=").empty());
       }},
      {"log level trace gives INFO",
       [](auto& c) {
         // Starting from WARN and not the fixture's INFO shows that an unknown level really sets
         // INFO instead of leaving the old value.
         c.Runtime.FuncLogLevel = "WARN";
         c.Runtime.EnvInfo = R"(enc:{"func-LOG_LEVEL":"trace"})";
       },
       [](const Environment&, const auto& c) { EXPECT_EQ(c.Runtime.FuncLogLevel, "INFO"); }},
      {"no LOG_LEVEL keeps the level",
       [](auto& c) {
         c.Runtime.FuncLogLevel = "WARN";
         // Only the name with the prefix changes the level; here it is missing, so WARN stays.
         c.Runtime.EnvInfo = R"(enc:{"LOG_LEVEL":"debug"})";
       },
       [](const Environment&, const auto& c) { EXPECT_EQ(c.Runtime.FuncLogLevel, "WARN"); }},
      {"a library path that is not text is skipped",
       [](auto& c) { c.Runtime.EnvInfo = R"(enc:{"LD_LIBRARY_PATH":5})"; },
       [](const Environment& e, const auto&) {
         EXPECT_EQ(Matching(e.RuntimeEnvs, "func-LD_LIBRARY_PATH=").back(),
                   std::string("func-LD_LIBRARY_PATH=") + kLib);
         EXPECT_TRUE(Has(e.FuncEnvs, "func-LD_LIBRARY_PATH=5"));  // as a variable it stays
       }},
      {"trace SK that does not decrypt becomes empty",
       [](auto& c) {
         c.Runtime.TraceService = {"AK", "plain", "p"};
       },
       [](const Environment& e, const auto&) {
         // "plain" lacks the "enc:" prefix, so the secret does not open. The access key is emptied
         // along with it, and the build goes on without an error.
         EXPECT_TRUE(Has(e.FuncEnvs, "func-FAAS_TRACE_AK="));
         EXPECT_TRUE(Has(e.FuncEnvs, "func-FAAS_TRACE_SK="));
       }},
  };
  for (const auto& tc : cases) {
    // Adds the row's name to failures reported inside the check lambdas, which do not print it
    // themselves.
    SCOPED_TRACE(tc.name);
    // Each row works on its own copy, as both prepare and the builder may change it; otherwise a
    // log level set in one row would carry over to the next.
    config::Configuration c = conf_;
    tc.prepare(c);
    auto env = FetchEnvFromConfig(c, Sources());
    ASSERT_TRUE(env) << env.error().Text();
    tc.check(*env, c);
  }
}

TEST_F(FunctionEnvTest, Budget) {
  // Names sort a, b, c: "func-a" + 2000 = 2006, then 4012, then 6018 crosses the limit.
  const std::string v(2000, 'v');
  conf_.Runtime.EnvInfo = "enc:{\"a\":\"" + v + "\",\"b\":\"" + v + "\",\"c\":\"" + v + "\"}";
  conf_.Runtime.EncryptedUserData = "enc:{\"d\":\"1\"}";
  // Has to exist before the call below, or the skip messages would not be counted.
  test::support::logging::LogCapture capture;
  auto env = FetchEnvFromConfig(conf_, Sources());
  ASSERT_TRUE(env);
  EXPECT_TRUE(Has(env->FuncEnvs, "func-a=" + v));
  EXPECT_TRUE(Has(env->FuncEnvs, "func-b=" + v));
  EXPECT_FALSE(Has(env->FuncEnvs, "func-c=" + v));
  // "func-d" and its value need only 7 bytes, but the total already passed 4096 at c and is not
  // wound back, so even a small later variable is left out.
  EXPECT_FALSE(Has(env->FuncEnvs, "func-d=1"));       // the counter is spent
  EXPECT_TRUE(Has(env->RuntimeEnvs, "func-c=" + v));  // no budget there
  // One message for c and one for d.
  EXPECT_EQ(capture.Count("env size reached limit of 4096 bytes, skip"), 2);
}

TEST_F(FunctionEnvTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(FunctionEnvTest&)> prepare;
    // Only the start is compared; the cipher or the JSON parser may add its own text after it.
    std::string wantPrefix;
  };
  // With an envKey an empty envInfo is an error, whereas without one it just means no variables,
  // as the first row of Cases shows. The engine's own message must come through behind both
  // prefixes.
  const Case cases[] = {
      {"envKey with an empty envInfo", [](auto& t) { t.SealWithEnvKey(""); },
       "decrypt env error: decrypt user's env error: "},
      {"envKey that does not decrypt", [](auto& t) { t.conf_.Runtime.EnvKey = "00:11"; },
       "decrypt env error: decrypt user env key error: "},
      {"envInfo that does not decrypt", [](auto& t) { t.conf_.Runtime.EnvInfo = "x"; },
       "decrypt env error: decrypt user's env error: wrong cipher text"},
      {"user data that does not decrypt", [](auto& t) { t.conf_.Runtime.EncryptedUserData = "x"; },
       "decrypt env error: decrypt user's env error: wrong cipher text"},
      {"envInfo that is not an object", [](auto& t) { t.conf_.Runtime.EnvInfo = "enc:[1]"; },
       "unmashal env error: "},
  };
  for (const auto& tc : cases) {
    // SetUp comes before the reset because it fills conf_ too. The row then starts from an empty
    // configuration, and an EnvKey left by the previous row cannot decide the result.
    SetUp();
    conf_ = config::Configuration();
    conf_.Runtime.URN = kURN;
    tc.prepare(*this);
    auto env = FetchEnvFromConfig(conf_, Sources());
    ASSERT_FALSE(env) << tc.name;
    EXPECT_EQ(env.error().Text().rfind(tc.wantPrefix, 0), 0u)
        << tc.name << ": " << env.error().Text();
    // The plain-text call has to fail on the same inputs instead of returning an empty map as a
    // success.
    auto plain = GetEnvFromConfig(conf_, Sources());
    EXPECT_FALSE(plain) << tc.name;
  }
  // A missing worker configuration empties the base environment only.
  conf_ = config::Configuration();
  // Here the order is the reverse of the loop's: reset first, then fill, so the configuration is
  // complete and only the worker configuration fails.
  SetUp();
  EnvSources s = Sources();
  s.workerConfig = []() -> Result<config::Configuration*> { return Fail("no config"); };
  auto env = FetchEnvFromConfig(conf_, s);
  ASSERT_TRUE(env);
  // The base entries are gone, so the list opens with the first branch entry.
  EXPECT_EQ(env->FuncEnvs.front(), "func-RUNTIME_FUNC_NAME=hello");
}

}  // namespace
}  // namespace taskweave::worker::functionenv
