// The launcher-style command line: a command with GNU-style flags. Long flags are written
// --name value or --name=value, a bool flag alone means true (--name=false turns it off), and a
// flag may have a one-letter form (-p 5, -p5, -p=5; bool letters can be grouped). Positional
// words may appear anywhere; "--" ends the flags.
//
// Command::Execute adds "-h, --help", parses, and on success calls the command's action. A
// parse error is reported as "Error: <error>" and the usage text on the error writer and
// returned; a help request prints the long description and the usage on the output writer and
// returns success without running the action.
//
// Bound variables are owned by the caller and must outlive the set. Single-threaded use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/flags/flagset.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::flags {

// Text of the error GnuFlagSet::Parse returns for --help/-h when no help flag is defined.
inline constexpr std::string_view kGnuHelpText = "help requested";

class GnuFlagSet {
 public:
  GnuFlagSet() = default;
  GnuFlagSet(const GnuFlagSet&) = delete;
  GnuFlagSet& operator=(const GnuFlagSet&) = delete;

  // shorthand is empty or one ASCII letter. Defining a name or letter twice aborts.
  void StringVarP(std::string* target, std::string name, std::string shorthand, std::string value,
                  std::string usage);
  void BoolVarP(bool* target, std::string name, std::string shorthand, bool value,
                std::string usage);
  void Int64VarP(std::int64_t* target, std::string name, std::string shorthand, std::int64_t value,
                 std::string usage);
  void IntVarP(std::int64_t* target, std::string name, std::string shorthand, std::int64_t value,
               std::string usage);

  void StringVar(std::string* t, std::string name, std::string value, std::string usage) {
    StringVarP(t, std::move(name), "", std::move(value), std::move(usage));
  }
  void BoolVar(bool* t, std::string name, bool value, std::string usage) {
    BoolVarP(t, std::move(name), "", value, std::move(usage));
  }
  void Int64Var(std::int64_t* t, std::string name, std::int64_t value, std::string usage) {
    Int64VarP(t, std::move(name), "", value, std::move(usage));
  }
  void IntVar(std::int64_t* t, std::string name, std::int64_t value, std::string usage) {
    IntVarP(t, std::move(name), "", value, std::move(usage));
  }

  // Parses args (without the program name); nothing is printed. Positional words end up in
  // Args().
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a defined flag from text, with the "invalid argument" wording on failure.
  Status Set(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  bool Changed(std::string_view name) const { return changed_.count(std::string(name)) != 0; }
  // Names in the order they were defined.
  std::vector<std::string> Names() const;

  // The flag table sorted by name with aligned usage columns, one line per flag, ending in a
  // line feed.
  std::string FlagUsages() const;

 private:
  enum class Kind { kString, kBool, kInt64, kInt };
  struct Flag {
    std::string name;
    std::string shorthand;
    std::string usage;
    std::string defValue;
    Kind kind;
    std::variant<std::string*, bool*, std::int64_t*> target;
  };

  void Define(Flag flag);
  Status ParseLong(const std::string& s, std::size_t& next, const std::vector<std::string>& args);
  Status ParseShort(const std::string& s, std::size_t& next, const std::vector<std::string>& args);

  std::vector<Flag> flags_;
  std::map<std::string, std::size_t> index_;
  std::map<char, std::size_t> shorthands_;
  std::map<std::string, bool> changed_;
  std::vector<std::string> args_;
};

class Command {
 public:
  // use: the command name; shortDesc and longDesc: the help descriptions.
  Command(std::string use, std::string shortDesc, std::string longDesc);

  GnuFlagSet& PersistentFlags() { return flags_; }
  const GnuFlagSet& PersistentFlags() const { return flags_; }
  // The action; it receives the positional words.
  void SetRun(std::function<void(const std::vector<std::string>&)> run) { run_ = std::move(run); }
  void SetOut(Writer out) { out_ = std::move(out); }
  void SetErr(Writer err) { err_ = std::move(err); }

  // Parses args (without the program name) and runs the action; see the file comment.
  Status Execute(const std::vector<std::string>& args);

  // "Usage:\n  <use> [flags]\n\nFlags:\n<flag table>\n"
  std::string UsageString() const;
  // The long (else short) description, a blank line and the usage.
  std::string HelpString() const;
  const std::string& Name() const { return use_; }

 private:
  void EnsureHelpFlag();

  std::string use_;
  std::string short_;
  std::string long_;
  GnuFlagSet flags_;
  bool help_ = false;
  std::function<void(const std::vector<std::string>&)> run_;
  Writer out_;
  Writer err_;
};

}  // namespace taskweave::common::flags
