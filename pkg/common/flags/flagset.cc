/*
 * Parses the simple flag style in which flags come first and the first other word ends them. Parse
 * copies the words into args_, and ParseOne takes them off the front one flag at a time, so what
 * is left at the end is what Args() returns. Text becomes a value in SetValue, which the public
 * Set shares. Parse errors print a message and the usage before they are returned, and a set made
 * to exit on error then ends the process.
 */
#include "pkg/common/flags/flagset.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/common/flags/strconv.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/utils/osargs.h"

namespace taskweave::common::flags {

// The request is recognised by its exact text, so an error that wraps or extends that text no
// longer counts as one.
bool IsHelpRequest(const Error& err) { return err.Text() == kErrHelpText; }

Writer StderrWriter() {
  // The length is passed on because a string_view need not end in a zero byte.
  return [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
}

Writer StdoutWriter() {
  return [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
}

void Exit(int status) {
  // _Exit runs no exit handlers and need not flush the streams, so buffered output could be lost
  // without this call.
  std::fflush(nullptr);
  std::_Exit(status);
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(StderrWriter()) {}

void FlagSet::Define(Flag flag) {
  if (index_.count(flag.name) != 0) {
    std::string msg =
        name_.empty() ? "flag redefined: " + flag.name : name_ + " flag redefined: " + flag.name;
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  // The index entry needs the name and the old size, so it is made before the flag is moved into
  // the vector.
  index_.emplace(flag.name, flags_.size());
  flags_.push_back(std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  Define({std::move(name), std::move(usage), std::move(value), Kind::kString, target});
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  // The default is kept as text so that DefaultsText can compare it with "false".
  Define({std::move(name), std::move(usage), value ? "true" : "false", Kind::kBool, target});
}

void FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t value,
                       std::string usage) {
  *target = value;
  Define({std::move(name), std::move(usage), std::to_string(value), Kind::kInt64, target});
}

void FlagSet::IntVar(std::int64_t* target, std::string name, std::int64_t value,
                     std::string usage) {
  *target = value;
  Define({std::move(name), std::move(usage), std::to_string(value), Kind::kInt, target});
}

// Conversion failures read "parse error" or "value out of range", without the strconv detail.
Status FlagSet::SetValue(Flag& flag, std::string_view value) {
  // Unlike GnuFlagSet::Set, a failed integer conversion leaves the variable as it was, since the
  // write comes after both error checks.
  switch (flag.kind) {
    case Kind::kString:
      *std::get<std::string*>(flag.target) = std::string(value);
      return Ok();
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return taskweave::Fail("parse error");
      *std::get<bool*>(flag.target) = *b;
      return Ok();
    }
    case Kind::kInt64:
    case Kind::kInt: {
      ParsedInt r = ParseInt(value, 0, 64);
      if (r.err == NumError::kSyntax) return taskweave::Fail("parse error");
      if (r.err == NumError::kRange) return taskweave::Fail("value out of range");
      *std::get<std::int64_t*>(flag.target) = r.value;
      return Ok();
    }
  }
  return Ok();
}

// Returns the short conversion text and prints nothing; the longer message with the flag name is
// built by ParseOne.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return taskweave::Fail("no such flag -" + std::string(name));
  Flag& flag = flags_[it->second];
  if (auto st = SetValue(flag, value); !st) return st;
  actual_[flag.name] = true;
  return Ok();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, idx] : index_) {
    const Flag& f = flags_[idx];
    // Marks where this flag's entry begins, so the width test below measures this entry and not
    // the whole text.
    std::size_t start = out.size();
    out.append("  -").append(f.name);
    const char* typeName = nullptr;
    std::string_view zero;
    switch (f.kind) {
      case Kind::kString:
        typeName = "string";
        zero = "";
        break;
      case Kind::kBool:
        zero = "false";
        break;
      case Kind::kInt64:
      case Kind::kInt:
        typeName = "int";
        zero = "0";
        break;
    }
    if (typeName != nullptr) out.append(" ").append(typeName);
    // A one-letter bool flag keeps its usage on the same line.
    if (out.size() - start <= 4) {
      out.push_back('\t');
    } else {
      out.append("\n    \t");
    }
    for (char c : f.usage) {
      // Line breaks inside a usage text get the same indent as its first line.
      if (c == '\n') {
        out.append("\n    \t");
      } else {
        out.push_back(c);
      }
    }
    // The zero value of the kind is not shown as a default; for a bool that is false, for a string
    // the empty text.
    if (f.defValue != zero) {
      out.append(" (default ");
      if (f.kind == Kind::kString) {
        gofmt::AppendQuote(out, f.defValue);
      } else {
        out.append(f.defValue);
      }
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  out.append(DefaultsText());
  return out;
}

// A replaced printer gets no arguments and does not go through out_, so it must choose its own
// destination.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    out_(UsageText());
  }
}

// Prints the message, then the usage, and returns the same text as the error. Inside the class
// this name hides the namespace function, so code that wants an error without printing must write
// taskweave::Fail.
Status FlagSet::Fail(std::string text) {
  out_(text + "\n");
  Usage();
  return taskweave::Fail(std::move(text));
}

// True means one flag was used up and there may be more; false means parsing is over.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy is needed, because the word is erased from args_ while s and parts of it are still in
  // use.
  const std::string s = args_.front();
  // The word stays in args_ and so becomes the first of the remaining arguments. A lone "-" is
  // such a word too.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The end mark itself is removed, so Args() starts with the word after it.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return tl::unexpected(Fail("bad flag syntax: " + s).error());
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The first character is known not to be '=', so the search starts at the second. "-n=a=b" gives
  // the name n and the value a=b.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = index_.find(name);
  if (it == index_.end()) {
    // Applies only if the name is not defined. The usage is printed without an error line, as a
    // help request is not a mistake by the user.
    if (name == "help" || name == "h") {
      Usage();
      return taskweave::Fail(std::string(kErrHelpText));
    }
    return tl::unexpected(Fail("flag provided but not defined: -" + name).error());
  }
  Flag& flag = flags_[it->second];
  if (flag.kind == Kind::kBool) {
    // A bool does not look at the next word, so in "-v false" the word false stays and ends the
    // parsing.
    if (!hasValue) value = "true";
    if (auto st = SetValue(flag, value); !st) {
      // Only an explicit value can fail.
      std::string text = "invalid boolean value ";
      gofmt::AppendQuote(text, value);
      text.append(" for -").append(name).append(": ").append(st.error().Text());
      return tl::unexpected(Fail(std::move(text)).error());
    }
  } else {
    // Takes the next word even if it starts with a dash.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return tl::unexpected(Fail("flag needs an argument: -" + name).error());
    if (auto st = SetValue(flag, value); !st) {
      std::string text = "invalid value ";
      gofmt::AppendQuote(text, value);
      text.append(" for flag -").append(name).append(": ").append(st.error().Text());
      return tl::unexpected(Fail(std::move(text)).error());
    }
  }
  actual_[name] = true;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Result<bool> more = ParseOne();
    if (more && *more) continue;
    if (more) return Ok();
    // Exit does not return, so the line below serves the sets that continue on error.
    if (handling_ == ErrorHandling::kExitOnError) Exit(IsHelpRequest(more.error()) ? 0 : 2);
    return tl::unexpected(more.error());
  }
}

FlagSet& CommandLine() {
  // The set is built on first use and not deleted, so it stays usable while other static objects
  // are destroyed. Without process arguments the name is empty and the usage starts with "Usage:".
  static FlagSet* set = [] {
    const auto& args = utils::OsArgs();
    return new FlagSet(args.empty() ? std::string() : args.front(),
                       FlagSet::ErrorHandling::kExitOnError);
  }();
  return *set;
}

void Parse() {
  const auto& args = utils::OsArgs();
  std::vector<std::string> rest;
  // The size check keeps begin() + 1 within range when there are no arguments at all. The result
  // of the parse can be dropped because this set exits on errors.
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  (void)CommandLine().Parse(rest);
}

}  // namespace taskweave::common::flags
