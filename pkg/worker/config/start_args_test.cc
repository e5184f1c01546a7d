/*
 * Checks the YAML form of StartArgs in both directions, as whole texts and as yaml-cpp nodes.
 * Sample builds the filled record that the writing, round-trip and node tests start from, a fresh
 * value per call, so a test may change its copy freely. Reading is tested from hand-written YAML,
 * with error texts compared in full, so a change in wording or line counting shows up here.
 */
#include "pkg/worker/config/start_args.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace taskweave::worker::config {
namespace {

StartArgs Sample() {
  // The values cover the quoting rule: RuntimeMgrPort is an integer and prints as 31530,
  // LocalSchedulerPort is a text and prints as "22772" in quotes, and the empty DataSystemPort
  // prints as "".
  StartArgs a;
  a.LogDir = "/home/zd/log/";
  a.ConfFile = "/home/zd/config/config.yaml";
  a.LogConfigFile = "/home/zd/config/log.json";
  a.ResourcePath = "/home/zd/resource";
  a.IsLoaded = true;
  a.CPU = 500;
  a.Memory = -2;
  a.RuntimeMgrPort = 31530;
  a.BusServerPort = 22668;
  a.LocalSchedulerPort = "22772";
  a.WorkerAgentPort = "22888";
  a.DataSystemPort = "";
  return a;
}

TEST(StartArgsTest, MarshalUsesTheKeysInFieldOrder) {
  EXPECT_EQ(MarshalYaml(Sample()),
            "logDir: /home/zd/log/\n"
            "confFile: /home/zd/config/config.yaml\n"
            "logConfigFile: /home/zd/config/log.json\n"
            "resource_path: /home/zd/resource\n"
            "isLoaded: true\n"
            "cpu: 500\n"
            "memory: -2\n"
            "RuntimeMgrPort: 31530\n"
            "BusServerPort: 22668\n"
            "LocalSchedulerPort: \"22772\"\n"
            "WorkerAgentPort: \"22888\"\n"
            "DataSystemPort: \"\"\n");
}

TEST(StartArgsTest, TextsSurviveTheRoundTrip) {
  // Texts that plain YAML would take for a bool, a null, a number, a comment or a structure, or
  // whose outer spaces it would drop; reading them back unchanged shows they were quoted where
  // needed.
  for (const char* text : {"true", "no", "~", "null", "1.5", "0x10", "a: b", "#x", "- a", " x",
                           "x ", "a\"b\\c", "line\nbreak", "plain text", "-1", ".inf"}) {
    StartArgs a = Sample();
    a.LogDir = text;
    auto back = UnmarshalYaml(MarshalYaml(a));
    ASSERT_TRUE(back) << text << ": " << back.error().Text();
    EXPECT_EQ(*back, a) << text;
  }
}

TEST(StartArgsTest, UnmarshalReadsKnownKeysOnly) {
  auto a = UnmarshalYaml(
      "cpu: 0x10\n"
      "unknown: [1, 2]\n"
      "LocalSchedulerPort: 22772\n"
      "isLoaded: yes\n"
      "Memory: 9\n"  // keys match exactly
      "memory: 7\n"
      "memory: 8\n");
  ASSERT_TRUE(a) << a.error().Text();
  // The prefix 0x selects base 16, so 0x10 reads as 16.
  EXPECT_EQ(a->CPU, 16);
  // Of the two memory keys the later one wins, and the capitalised Memory is an unknown key, so 9
  // never arrives.
  EXPECT_EQ(a->Memory, 8);
  EXPECT_EQ(a->LocalSchedulerPort, "22772");
  EXPECT_TRUE(a->IsLoaded);
  EXPECT_EQ(a->LogDir, "");

  // An empty document is a success with default values, not an error.
  auto empty = UnmarshalYaml("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, StartArgs{});
}

TEST(StartArgsTest, UnmarshalErrorsNameLineAndType) {
  struct Case {
    const char* yaml;
    const char* err;
  };
  // The third case holds two bad values and expects both in one error, so decoding must go on
  // after the first. The second shows that a quoted number is refused for an integer field.
  const Case cases[] = {
      {"logDir: x\ncpu: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"cpu: \"5\"\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5` into int64"},
      {"isLoaded: maybe\nmemory: [1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool\n"
       "  line 2: cannot unmarshal !!seq into int64"},
      {"logDir: {a: 1}\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.StartArgs"},
  };
  for (const auto& c : cases) {
    auto a = UnmarshalYaml(c.yaml);
    ASSERT_FALSE(a) << c.yaml;
    EXPECT_EQ(a.error().Text(), c.err);
  }
  // An unclosed list already fails in the parser, so just the failure is checked and not the
  // library's wording.
  EXPECT_FALSE(UnmarshalYaml("a: [1"));
}

TEST(StartArgsTest, NodeFormsInsideALargerDocument) {
  YAML::Node doc = YAML::Load("other: 1\ncommandLine:\n  cpu: 7\n  logDir: /l\n");
  StartArgs a;
  ASSERT_TRUE(DecodeYaml(doc["commandLine"], a));
  EXPECT_EQ(a.CPU, 7);
  EXPECT_EQ(a.LogDir, "/l");
  YAML::Node out;
  EncodeYaml(Sample(), out);
  StartArgs back;
  ASSERT_TRUE(DecodeYaml(out, back));
  EXPECT_EQ(back, Sample());
  EXPECT_TRUE(Validate(StartArgs{}));
}

}  // namespace
}  // namespace taskweave::worker::config
