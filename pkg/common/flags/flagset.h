// The modules' simple command-line flag set. Flags are written with one or two dashes, as
// -name=value or -name value; a bool flag alone means true and takes a value only after "=";
// parsing stops at the first non-flag word or after "--". An undefined flag is answered with
// "flag provided but not defined: -name" followed by the usage text.
//
// Values are bound to variables the caller owns (they must outlive the set). A FlagSet is used
// from one thread; the process-wide set CommandLine() is meant to be defined and parsed once at
// module start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::flags {

// Text of the error Parse returns when -h or -help was given and no such flag is defined.
inline constexpr std::string_view kErrHelpText = "flag: help requested";

bool IsHelpRequest(const Error& err);

// Where messages and usage texts go; the default writes to standard error.
using Writer = std::function<void(std::string_view)>;
Writer StderrWriter();
Writer StdoutWriter();

class FlagSet {
 public:
  enum class ErrorHandling {
    kContinueOnError,  // Parse returns the error
    kExitOnError,      // Parse ends the process: status 0 after a help request, else 2
  };

  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag whose value lands in *target; *target is set to the default now.
  // Defining a name twice is a programming fault and aborts.
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  void Int64Var(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  // A machine-word integer flag: 64 bits, same text forms as Int64Var.
  void IntVar(std::int64_t* target, std::string name, std::int64_t value, std::string usage);

  // Parses args (without the program name). Stops at the first non-flag argument; Args()
  // returns the rest.
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // Sets a defined flag from text, as the command line would.
  Status Set(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  // Whether the last Parse set the flag.
  bool Visited(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  void SetOutput(Writer out) { out_ = std::move(out); }
  // Replaces the usage printer (by default "Usage of <name>:\n" and the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // The flag table, sorted by name: "  -name type\n    \tusage (default ...)\n" per flag.
  std::string DefaultsText() const;
  void PrintDefaults() const { out_(DefaultsText()); }
  // "Usage of <name>:\n" followed by the defaults ("Usage:\n" for an unnamed set).
  std::string UsageText() const;

 private:
  enum class Kind { kString, kBool, kInt64, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    Kind kind;
    std::variant<std::string*, bool*, std::int64_t*> target;
  };

  void Define(Flag flag);
  Status SetValue(Flag& flag, std::string_view value);
  Status Fail(std::string text);
  // Parses one flag; returns false when parsing is over.
  Result<bool> ParseOne();
  void Usage() const;

  std::string name_;
  ErrorHandling handling_;
  std::vector<Flag> flags_;
  std::map<std::string, std::size_t> index_;  // sorted: the usage lists flags by name
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Writer out_;
  std::function<void()> usage_;
};

// The process-wide flag set, named after the program path, ending the process on errors.
FlagSet& CommandLine();
// Parses the process arguments after the program name with CommandLine().
void Parse();

// Flushes standard streams and ends the process without running static destructors.
[[noreturn]] void Exit(int status);

}  // namespace taskweave::common::flags
