/*
 * Checks the flag parser and the command runner from the outside, through parsed values, returned
 * errors and captured output. Most command cases build a fresh fixture whose writers append to
 * strings, run Execute on a list of words and compare everything it touched. The last two tests
 * use a bare flag set, where no help flag is added.
 */
#include "pkg/common/flags/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskweave::common::flags {
namespace {

using Args = std::vector<std::string>;

// A small root command shaped like the launcher's, capturing both writers.
struct RootCommand {
  // The lambdas and the flag targets hold pointers into this object, so it must stay where it was
  // built. The body runs after the member initialisers, so the flag defaults replace them: cpu
  // goes from 0 to 500 and health from false to true.
  RootCommand() : cmd("startprocess", "start module process", "long text") {
    cmd.SetOut([this](std::string_view s) { out.append(s); });
    cmd.SetErr([this](std::string_view s) { err.append(s); });
    auto& f = cmd.PersistentFlags();
    f.StringVar(&module, "module", "", "The name of the module that needs to be started");
    f.StringVar(&config, "config_path", "/home/zd/config/config.json", "configuration path");
    f.Int64Var(&cpu, "cpu", 500, "Allocatable CPU");
    f.BoolVar(&health, "health_enable", true, "enable health check");
    f.BoolVar(&metrics, "print_metrics", false, "Default metrics");
    f.IntVarP(&proc, "proc_metrics_cpu", "p", 0, "init proc metrics cpu");
    cmd.SetRun([this](const Args& a) {
      ran = true;
      positional = a;
    });
  }
  Command cmd;
  std::string out, err;
  std::string module, config;
  std::int64_t cpu = 0, proc = 0;
  bool health = false, metrics = false, ran = false;
  Args positional;
};

// The rows are in name order, not in the order of definition: module is defined first but listed
// fifth. The help row is there because Execute adds that flag. The longest head, the one for
// proc_metrics_cpu, is 28 characters and sets the text column for the rest. Flags whose default is
// empty, false or 0 show no default.
constexpr char kUsage[] =
    "Usage:\n"
    "  startprocess [flags]\n"
    "\n"
    "Flags:\n"
    "      --config_path string     configuration path (default \"/home/zd/config/config.json\")\n"
    "      --cpu int                Allocatable CPU (default 500)\n"
    "      --health_enable          enable health check (default true)\n"
    "  -h, --help                   help for startprocess\n"
    "      --module string          The name of the module that needs to be started\n"
    "      --print_metrics          Default metrics\n"
    "  -p, --proc_metrics_cpu int   init proc metrics cpu\n";

// Each row gives the expected state of every variable except config, so a flag that changes the
// wrong one shows up.
TEST(CommandTest, ValueForms) {
  struct Case {
    Args args;
    std::string module;
    std::int64_t cpu;
    std::int64_t proc;
    bool health;
    bool metrics;
    Args positional;
  };
  // The first row proves that defaults are in place without any flag. "--module --cpu" shows that
  // a value may look like a flag, and 0x10 gives 16 because the integer is parsed with base 0,
  // which honours the prefix. The last rows cover words between flags, the "--" end mark and a
  // lone "-".
  const Case cases[] = {
      {{}, "", 500, 0, true, false, {}},
      {{"--module=x"}, "x", 500, 0, true, false, {}},
      {{"--module", "x"}, "x", 500, 0, true, false, {}},
      {{"--module", "--cpu"}, "--cpu", 500, 0, true, false, {}},
      {{"--cpu=0x10"}, "", 16, 0, true, false, {}},
      {{"--cpu", "+3"}, "", 3, 0, true, false, {}},
      {{"-p", "5"}, "", 500, 5, true, false, {}},
      {{"-p5"}, "", 500, 5, true, false, {}},
      {{"-p=5"}, "", 500, 5, true, false, {}},
      {{"--proc_metrics_cpu=6"}, "", 500, 6, true, false, {}},
      {{"--print_metrics"}, "", 500, 0, true, true, {}},
      {{"--health_enable=false"}, "", 500, 0, false, false, {}},
      // A bool alone does not take the next word; it stays positional.
      {{"--health_enable", "false"}, "", 500, 0, true, false, {"false"}},
      {{"a", "--module=m", "b"}, "m", 500, 0, true, false, {"a", "b"}},
      {{"--module=m", "--", "--cpu=1"}, "m", 500, 0, true, false, {"--cpu=1"}},
      {{"-", "x"}, "", 500, 0, true, false, {"-", "x"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps values from an earlier row from leaking in.
    RootCommand f;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_TRUE(f.cmd.Execute(c.args)) << joined << f.err;
    EXPECT_TRUE(f.ran) << joined;
    EXPECT_EQ(f.module, c.module) << joined;
    EXPECT_EQ(f.cpu, c.cpu) << joined;
    EXPECT_EQ(f.proc, c.proc) << joined;
    EXPECT_EQ(f.health, c.health) << joined;
    EXPECT_EQ(f.metrics, c.metrics) << joined;
    EXPECT_EQ(f.positional, c.positional) << joined;
    // Joining the two strings checks in one step that a successful run writes to neither writer.
    EXPECT_EQ(f.out + f.err, "") << joined;
  }
}

TEST(CommandTest, ParseErrorsReportErrorAndUsageOnStderr) {
  struct Case {
    Args args;
    std::string err;
  };
  // In "-px" the x is the value attached to p, so the failure is a conversion error and not an
  // unknown letter. In "-hx" the h is accepted first, yet the error on x wins over the help
  // request. The two-byte letter is read one byte at a time: 0xC3 is reported as code point
  // U+00C3, which is the bytes C3 83 in UTF-8, while the remainder keeps its raw bytes.
  const Case cases[] = {
      {{"--x"}, "unknown flag: --x"},
      {{"--x=1"}, "unknown flag: --x"},
      {{"--listen-address", "a"}, "unknown flag: --listen-address"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-px"},
       "invalid argument \"x\" for \"-p, --proc_metrics_cpu\" flag: "
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -x"},
      // The letter is shown as a quoted character literal.
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\\a"}, "unknown shorthand flag: '\\\\' in -\\a"},
      {{"-\t"}, "unknown shorthand flag: '\\t' in -\t"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"--module"}, "flag needs an argument: --module"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"--cpu=abc"},
       "invalid argument \"abc\" for \"--cpu\" flag: "
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--cpu", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--cpu\" flag: "
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {{"--print_metrics=yes"},
       "invalid argument \"yes\" for \"--print_metrics\" flag: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    RootCommand f;
    Status st = f.cmd.Execute(c.args);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_FALSE(f.ran) << c.err;
    // kUsage already ends in a line feed and Execute adds another, so the report closes with a
    // blank line.
    EXPECT_EQ(f.err, "Error: " + c.err + "\n" + kUsage + "\n");
    EXPECT_EQ(f.out, "");
  }
}

TEST(CommandTest, HelpPrintsDescriptionAndUsageOnStdout) {
  // The third list shows that help also wins after other flags were set.
  for (Args args : {Args{"--help"}, Args{"-h"}, Args{"--module=x", "-h"}, Args{"--help=true"}}) {
    RootCommand f;
    ASSERT_TRUE(f.cmd.Execute(args));
    EXPECT_FALSE(f.ran);
    EXPECT_EQ(f.out, std::string("long text\n\n") + kUsage);
    EXPECT_EQ(f.err, "");
  }
  // An explicit false leaves the help variable off, so the action runs as usual.
  RootCommand f;
  ASSERT_TRUE(f.cmd.Execute({"--help=false"}));
  EXPECT_TRUE(f.ran);
}

// Execute is not called here, so the table has no help row. The head "-f, --file path" takes its
// value name from the back quotes, and the quotes vanish from the text; n falls back to the type
// name int.
TEST(CommandTest, UsageUsesBackQuotedValueNames) {
  Command cmd("tool", "", "");
  std::string s;
  std::int64_t n = 0;
  cmd.PersistentFlags().StringVarP(&s, "file", "f", "", "read `path` first");
  cmd.PersistentFlags().Int64Var(&n, "n", 3, "count");
  EXPECT_EQ(cmd.UsageString(),
            "Usage:\n  tool [flags]\n\nFlags:\n"
            "  -f, --file path   read path first\n"
            "      --n int       count (default 3)\n");
}

// Without a defined help flag both spellings end in an error, and the same set can be parsed again
// after one.
TEST(GnuFlagSetTest, HelpWithoutHelpFlagIsReported) {
  GnuFlagSet fs;
  EXPECT_EQ(fs.Parse({"--help"}).error().Text(), kGnuHelpText);
  EXPECT_EQ(fs.Parse({"-h"}).error().Text(), kGnuHelpText);
}

TEST(GnuFlagSetTest, GroupedBoolLetters) {
  GnuFlagSet fs;
  bool a = false, b = false;
  std::string n;
  fs.BoolVarP(&a, "all", "a", false, "");
  fs.BoolVarP(&b, "brief", "b", false, "");
  fs.StringVarP(&n, "name", "n", "", "");
  // The two bools take one letter each and leave the rest; n is not a bool, so it takes all that
  // remains as its value.
  ASSERT_TRUE(fs.Parse({"-abnvalue"}));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(n, "value");
  EXPECT_TRUE(fs.Changed("name"));
  // A second Parse on the same set overwrites a, which the first call turned on. With '=' even a
  // bool letter takes an explicit value.
  ASSERT_TRUE(fs.Parse({"-a=false"}));
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace taskweave::common::flags
