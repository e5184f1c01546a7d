/*
 * Checks the flag set by parsing short command lines and comparing the bound variables, the
 * leftover words, the returned status and the printed text. Each case builds its own Fixture,
 * which defines the flags, ties them to its members and collects messages in a string. Parse then
 * writes through those bindings, so the members show what was read. Error and help cases compare
 * the collected text with the status and with UsageText().
 */
#include "pkg/common/flags/flagset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskweave::common::flags {
namespace {

using Args = std::vector<std::string>;

// A set with one flag of every kind, writing its messages into `out`.
struct Fixture {
  explicit Fixture(std::string name = "prog")
      : fs(std::move(name), FlagSet::ErrorHandling::kContinueOnError) {
    // The callback holds `this` and the flags hold addresses of members, so a Fixture must stay
    // where it was built; a copy or move would leave both pointing at the old object.
    fs.SetOutput([this](std::string_view s) { out.append(s); });
    fs.StringVar(&module, "module", "worker", "module name");
    fs.StringVar(&empty, "busGrpcPort", "", "Default bus grpc port");
    fs.Int64Var(&cpu, "cpu", 500, "Allocatable CPU");
    fs.IntVar(&zero, "proc_metrics_cpu", 0, "init proc metrics cpu");
    fs.BoolVar(&on, "health_enable", true, "enable health check");
    fs.BoolVar(&off, "print_metrics", false, "Default metrics");
    fs.BoolVar(&v, "v", false, "verbose");
  }
  FlagSet fs;
  std::string out;
  std::string module, empty;
  // These start values differ from the defaults given above (0 against 500 for cpu, false against
  // true for on), so a test can tell that defining a flag already stores its default.
  std::int64_t cpu = 0, zero = 0;
  bool on = false, off = false, v = false;
};

TEST(FlagSetTest, DefaultsAreSetWhenDefined) {
  Fixture f;
  EXPECT_EQ(f.module, "worker");
  EXPECT_EQ(f.cpu, 500);
  EXPECT_TRUE(f.on);
  EXPECT_FALSE(f.off);
  // An empty command line is a success: it leaves the defaults alone and still counts as parsed.
  ASSERT_TRUE(f.fs.Parse({}));
  EXPECT_TRUE(f.fs.Parsed());
  EXPECT_TRUE(f.fs.Args().empty());
}

TEST(FlagSetTest, ValueForms) {
  struct Case {
    Args args;
    std::string module;
    std::int64_t cpu;
    bool on;
    bool off;
    // The words Parse did not consume, in order, from the first non-flag word on.
    Args rest;
  };
  // Columns a row does not touch hold the fixture's defaults. With "-cpu=1 -- -cpu=2" the "--"
  // ends the flags and is dropped, so cpu stays 1 and "-cpu=2" is left over. A lone "-" is an
  // ordinary word: it also ends the flags but is kept in the rest.
  const Case cases[] = {
      {{"-module=x"}, "x", 500, true, false, {}},
      {{"--module=x"}, "x", 500, true, false, {}},
      {{"-module", "x"}, "x", 500, true, false, {}},
      {{"--module", "x"}, "x", 500, true, false, {}},
      {{"--module="}, "", 500, true, false, {}},
      {{"-module", "-cpu"}, "-cpu", 500, true, false, {}},  // the next word is the value
      {{"-cpu=+7"}, "worker", 7, true, false, {}},
      {{"-cpu", "0x10"}, "worker", 16, true, false, {}},
      {{"-cpu=010"}, "worker", 8, true, false, {}},
      {{"-cpu=0b11"}, "worker", 3, true, false, {}},
      {{"-cpu=-3"}, "worker", -3, true, false, {}},
      {{"-print_metrics"}, "worker", 500, true, true, {}},
      {{"-health_enable=false"}, "worker", 500, false, false, {}},
      {{"-health_enable=0", "-print_metrics=T"}, "worker", 500, false, true, {}},
      // A bool takes no separate value: "false" is the first non-flag word.
      {{"-health_enable", "false", "-cpu=1"}, "worker", 500, true, false, {"false", "-cpu=1"}},
      {{"word", "-cpu=1"}, "worker", 500, true, false, {"word", "-cpu=1"}},
      {{"-cpu=1", "--", "-cpu=2"}, "worker", 1, true, false, {"-cpu=2"}},
      {{"-", "-cpu=2"}, "worker", 500, true, false, {"-", "-cpu=2"}},
      {{"-module=a", "-module=b"}, "b", 500, true, false, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row keeps a value set by one case out of the next.
    Fixture f;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_TRUE(f.fs.Parse(c.args)) << joined << f.out;
    EXPECT_EQ(f.module, c.module) << joined;
    EXPECT_EQ(f.cpu, c.cpu) << joined;
    EXPECT_EQ(f.on, c.on) << joined;
    EXPECT_EQ(f.off, c.off) << joined;
    EXPECT_EQ(f.fs.Args(), c.rest) << joined;
    // A successful parse prints nothing.
    EXPECT_EQ(f.out, "") << joined;
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    Args args;
    std::string err;
  };
  // Messages name the flag with one dash even when two were typed, and without its "=value" part;
  // bad syntax quotes the whole word instead. 9223372036854775808 is one above the largest int64,
  // hence a range error and not a parse error. The last row fails on its second word, after the
  // first was accepted.
  const Case cases[] = {
      {{"-tcp_port=1"}, "flag provided but not defined: -tcp_port"},
      {{"--tcp_port", "1"}, "flag provided but not defined: -tcp_port"},
      {{"-p", "5"}, "flag provided but not defined: -p"},
      {{"-cpu=abc"}, "invalid value \"abc\" for flag -cpu: parse error"},
      {{"-cpu", "1.5"}, "invalid value \"1.5\" for flag -cpu: parse error"},
      {{"-cpu=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -cpu: value out of range"},
      {{"-cpu"}, "flag needs an argument: -cpu"},
      {{"-print_metrics=x"}, "invalid boolean value \"x\" for -print_metrics: parse error"},
      {{"-print_metrics="}, "invalid boolean value \"\" for -print_metrics: parse error"},
      {{"---cpu=1"}, "bad flag syntax: ---cpu=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-cpu=1", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Text(), c.err);
    // The printed message is the same text as the returned error, followed by a newline and the
    // usage.
    EXPECT_EQ(f.out, c.err + "\n" + f.fs.UsageText());
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameWithDefaults) {
  Fixture f("/home/zd/bin/taskweave");
  // The list is sorted by name, not by order of definition. Defaults of "", 0 and false are left
  // out, and a string default is quoted. The one-letter bool has its description on the same line
  // after a tab, while the longer names put it on the next line.
  EXPECT_EQ(f.fs.UsageText(),
            "Usage of /home/zd/bin/taskweave:\n"
            "  -busGrpcPort string\n"
            "    \tDefault bus grpc port\n"
            "  -cpu int\n"
            "    \tAllocatable CPU (default 500)\n"
            "  -health_enable\n"
            "    \tenable health check (default true)\n"
            "  -module string\n"
            "    \tmodule name (default \"worker\")\n"
            "  -print_metrics\n"
            "    \tDefault metrics\n"
            "  -proc_metrics_cpu int\n"
            "    \tinit proc metrics cpu\n"
            "  -v\tverbose\n");
  FlagSet unnamed("", FlagSet::ErrorHandling::kContinueOnError);
  EXPECT_EQ(unnamed.UsageText(), "Usage:\n");
}

TEST(FlagSetTest, HelpPrintsUsageAndReportsHelp) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    Fixture f;
    // Neither help word is defined as a flag here. Parsing stops at it: "-cpu=1" has been applied,
    // "-cpu=2" is never read, so cpu ends as 1.
    Status st = f.fs.Parse({"-cpu=1", h, "-cpu=2"});
    ASSERT_FALSE(st) << h;
    EXPECT_TRUE(IsHelpRequest(st.error())) << h;
    // Help prints the usage alone, with no error line before it.
    EXPECT_EQ(f.out, f.fs.UsageText()) << h;
    EXPECT_EQ(f.cpu, 1);
  }
}

TEST(FlagSetTest, CustomUsageReplacesTheDefault) {
  Fixture f;
  f.fs.SetUsage([&] { f.out += "custom\n"; });
  ASSERT_FALSE(f.fs.Parse({"-x"}));
  // Only the usage part is replaced; the error message still comes first.
  EXPECT_EQ(f.out, "flag provided but not defined: -x\ncustom\n");
}

TEST(FlagSetTest, SetAndVisited) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-cpu=3"}));
  // Visited is true for a flag that was given and false for one that only holds its default.
  EXPECT_TRUE(f.fs.Visited("cpu"));
  EXPECT_FALSE(f.fs.Visited("module"));
  ASSERT_TRUE(f.fs.Set("module", "m"));
  EXPECT_EQ(f.module, "m");
  EXPECT_EQ(f.fs.Set("nope", "1").error().Text(), "no such flag -nope");
  // Set returns the bare reason; the "invalid value ... for flag" wording is seen only in errors
  // from Parse.
  EXPECT_EQ(f.fs.Set("cpu", "z").error().Text(), "parse error");
}

}  // namespace
}  // namespace taskweave::common::flags
