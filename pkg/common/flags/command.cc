/*
 * Parses GNU-style flags and runs a single command on top of them. Flags sit in a vector in
 * definition order, and two maps lead from the name or the letter to a position in that vector;
 * the positions stay valid because flags are added at the end and not removed. Parse walks the
 * words and passes flag words to the long or short parser; both end in Set, which converts the
 * text and writes the caller's variable. Execute adds the help flag, parses, and then reports an
 * error, prints help or runs the action.
 */
#include "pkg/common/flags/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pkg/common/flags/strconv.h"
#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::common::flags {
namespace {

// Strips trailing blanks and line breaks; a string of nothing else becomes empty, which HelpString
// relies on to drop a blank description.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// A shorthand letter as a quoted character literal with escapes ('x', '\'', '\t'); a byte above
// 0x7f is shown as the character of that code point (0xC3 gives 'Ã').
std::string QuoteLetter(char c) { return gofmt::Sprintf("%q", static_cast<unsigned char>(c)); }

}  // namespace

void GnuFlagSet::Define(Flag flag) {
  if (index_.count(flag.name) != 0) {
    std::fprintf(stderr, "flag redefined: %s\n", flag.name.c_str());
    std::abort();
  }
  // The size counts bytes, so a letter that takes two bytes in UTF-8 is refused here too.
  if (flag.shorthand.size() > 1) {
    std::fprintf(stderr, "%s shorthand is more than one ASCII character\n", flag.shorthand.c_str());
    std::abort();
  }
  if (!flag.shorthand.empty()) {
    char c = flag.shorthand[0];
    if (shorthands_.count(c) != 0) {
      std::fprintf(stderr, "unable to redefine %c shorthand\n", c);
      std::abort();
    }
    // flags_.size() is read before the push_back, so it is the position the new flag is about to
    // take.
    shorthands_.emplace(c, flags_.size());
  }
  // The name must be copied into the index before the flag is moved into the vector on the next
  // line.
  index_.emplace(flag.name, flags_.size());
  flags_.push_back(std::move(flag));
}

void GnuFlagSet::StringVarP(std::string* target, std::string name, std::string shorthand,
                            std::string value, std::string usage) {
  *target = value;
  // The target received its copy of the default first, because value is moved from here. The
  // stored copy is for the usage text.
  Define({std::move(name), std::move(shorthand), std::move(usage), std::move(value), Kind::kString,
          target});
}

void GnuFlagSet::BoolVarP(bool* target, std::string name, std::string shorthand, bool value,
                          std::string usage) {
  *target = value;
  // The default is kept as the text "true" or "false"; FlagUsages compares it with "false" to
  // decide whether to show it.
  Define({std::move(name), std::move(shorthand), std::move(usage), value ? "true" : "false",
          Kind::kBool, target});
}

void GnuFlagSet::Int64VarP(std::int64_t* target, std::string name, std::string shorthand,
                           std::int64_t value, std::string usage) {
  *target = value;
  Define({std::move(name), std::move(shorthand), std::move(usage), std::to_string(value),
          Kind::kInt64, target});
}

void GnuFlagSet::IntVarP(std::int64_t* target, std::string name, std::string shorthand,
                         std::int64_t value, std::string usage) {
  *target = value;
  Define({std::move(name), std::move(shorthand), std::move(usage), std::to_string(value),
          Kind::kInt, target});
}

std::vector<std::string> GnuFlagSet::Names() const {
  std::vector<std::string> names;
  names.reserve(flags_.size());
  for (const auto& f : flags_) names.push_back(f.name);
  return names;
}

// Both parsers end here, so conversion and error wording are the same for each spelling of a flag.
// Text for a string flag is taken as it is, and a bool that fails to convert leaves its variable
// unchanged.
Status GnuFlagSet::Set(std::string_view name, std::string_view value) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return taskweave::Fail("no such flag -" + std::string(name));
  Flag& flag = flags_[it->second];
  std::string cause;
  switch (flag.kind) {
    case Kind::kString:
      *std::get<std::string*>(flag.target) = std::string(value);
      break;
    case Kind::kBool:
      if (auto b = ParseBool(value)) {
        *std::get<bool*>(flag.target) = *b;
      } else {
        cause = NumErrorText("ParseBool", value, NumError::kSyntax);
      }
      break;
    case Kind::kInt64:
    case Kind::kInt: {
      // The variable takes the clamped value even when the text overflows.
      ParsedInt r = ParseInt(value, 0, 64);
      *std::get<std::int64_t*>(flag.target) = r.value;
      if (r.err != NumError::kNone) cause = NumErrorText("ParseInt", value, r.err);
      break;
    }
  }
  // An empty cause means the conversion succeeded. Otherwise the message names the flag in its
  // full form whichever way it was typed: "-p, --proc_metrics_cpu" with a letter, "--cpu" without.
  if (!cause.empty()) {
    std::string flagName =
        flag.shorthand.empty() ? "--" + flag.name : "-" + flag.shorthand + ", --" + flag.name;
    std::string text = "invalid argument ";
    gofmt::AppendQuote(text, value);
    text.append(" for ");
    gofmt::AppendQuote(text, flagName);
    text.append(" flag: ").append(cause);
    return taskweave::Fail(std::move(text));
  }
  // Reached only after a successful conversion. Parse does not clear these marks, so they add up
  // over several calls.
  changed_[flag.name] = true;
  return Ok();
}

// On entry next is the index of the word after s. It moves on only when that word is used up as
// the value, which keeps Parse from reading it again.
Status GnuFlagSet::ParseLong(const std::string& s, std::size_t& next,
                             const std::vector<std::string>& args) {
  std::string name = s.substr(2);
  // Catches "---x", where "-x" is left after the two dashes, and "--=x", which has no name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return taskweave::Fail("bad flag syntax: " + s);
  }
  bool joined = false;
  std::string value;
  // The split is at the first '=', so --a=b=c gives the name a and the value b=c. The joined mark
  // tells "--name=" with an empty value from "--name" with none.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    joined = true;
  }
  auto it = index_.find(name);
  if (it == index_.end()) {
    // A defined help flag is found above and handled like any bool, so this answer is for sets
    // without one.
    if (name == "help") return taskweave::Fail(std::string(kGnuHelpText));
    return taskweave::Fail("unknown flag: --" + name);
  }
  const Flag& flag = flags_[it->second];
  if (!joined) {
    if (flag.kind == Kind::kBool) {
      value = "true";
    } else if (next < args.size()) {
      // The next word is taken even if it looks like a flag: "--module --cpu" sets module to
      // "--cpu".
      value = args[next++];
    } else {
      return taskweave::Fail("flag needs an argument: " + s);
    }
  }
  return Set(name, value);
}

// Works through a group letter by letter, with shorthands as the unread remainder. For "-abnvalue"
// with bools a and b and a string n, a and b become true and n takes "value", which ends the loop.
Status GnuFlagSet::ParseShort(const std::string& s, std::size_t& next,
                              const std::vector<std::string>& args) {
  std::string_view shorthands(s);
  shorthands.remove_prefix(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    auto it = shorthands_.find(c);
    if (it == shorthands_.end()) {
      if (c == 'h') return taskweave::Fail(std::string(kGnuHelpText));
      std::string text = "unknown shorthand flag: " + QuoteLetter(c);
      // The text shows the remainder from the failing letter on, so "-hx" reports 'x' in -x.
      text.append(" in -").append(shorthands);
      return taskweave::Fail(std::move(text));
    }
    const Flag& flag = flags_[it->second];
    std::string value;
    std::string_view rest = shorthands.substr(1);
    // At least one character must follow '='. For a non-bool flag "-p=" therefore falls to the
    // attached form below, with "=" as the value.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));  // -f=arg
      rest = {};
    } else if (flag.kind == Kind::kBool) {
      value = "true";  // -f, possibly followed by more letters
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));  // -farg
      rest = {};
    } else if (next < args.size()) {
      value = args[next++];  // -f arg
    } else {
      std::string text = "flag needs an argument: " + QuoteLetter(c);
      text.append(" in -").append(shorthands);
      return taskweave::Fail(std::move(text));
    }
    // Letters handled before a failing one keep the values they were given.
    if (auto st = Set(flag.name, value); !st) return st;
    shorthands = rest;
  }
  return Ok();
}

// Stops at the first error; flags set before it stay set, and Args() holds the positional words
// met so far.
Status GnuFlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next++];
    // An empty word and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
        break;
      }
      if (auto st = ParseLong(s, next, args); !st) return st;
    } else {
      if (auto st = ParseShort(s, next, args); !st) return st;
    }
  }
  return Ok();
}

// Works in two passes, since the width of the left column is known only after each head is built.
// Walking the map instead of the vector gives the order by name.
std::string GnuFlagSet::FlagUsages() const {
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  lines.reserve(flags_.size());
  std::size_t maxLen = 0;
  for (const auto& [name, idx] : index_) {
    const Flag& f = flags_[idx];
    Line line;
    // Six spaces stand in for "  -p, ", so the long names line up with or without a letter.
    line.head = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    // A name in back quotes inside the usage names the value; else the type does.
    std::string usage = f.usage;
    std::string varName;
    // "read `path` first" gives the value name path and the text "read path first". A single
    // unmatched back quote leaves the usage as it is.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        varName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + varName + usage.substr(close + 1);
      }
    }
    if (varName.empty()) {
      switch (f.kind) {
        case Kind::kString:
          varName = "string";
          break;
        case Kind::kBool:
          break;
        case Kind::kInt64:
        case Kind::kInt:
          varName = "int";
          break;
      }
    }
    if (!varName.empty()) line.head.append(" ").append(varName);
    maxLen = std::max(maxLen, line.head.size() + 1);
    line.tail = usage;
    // A default equal to the zero value of its kind is not worth a note, so "", false and 0 get no
    // "(default ...)".
    bool zero = (f.kind == Kind::kString && f.defValue.empty()) ||
                (f.kind == Kind::kBool && f.defValue == "false") ||
                ((f.kind == Kind::kInt64 || f.kind == Kind::kInt) && f.defValue == "0");
    if (!zero) {
      line.tail.append(" (default ");
      if (f.kind == Kind::kString) {
        gofmt::AppendQuote(line.tail, f.defValue);
      } else {
        line.tail.append(f.defValue);
      }
      line.tail.push_back(')');
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    out.append(line.head);
    // maxLen is the longest head plus one, so the subtraction cannot wrap below zero. The longest
    // head gets two spaces here and one more below, three in all; shorter heads are padded to the
    // same column.
    out.append(maxLen - line.head.size() + 1, ' ');
    out.push_back(' ');
    out.append(line.tail);
    out.push_back('\n');
  }
  return out;
}

Command::Command(std::string use, std::string shortDesc, std::string longDesc)
    : use_(std::move(use)),
      short_(std::move(shortDesc)),
      long_(std::move(longDesc)),
      out_(StdoutWriter()),
      err_(StderrWriter()) {}

// The check lets Execute run more than once, as defining help twice would abort. The letter h must
// be free unless the caller defines help; a caller's own help flag leaves help_ false, so the
// action runs.
void Command::EnsureHelpFlag() {
  if (!flags_.Has("help")) {
    std::string name = use_.substr(0, use_.find(' '));
    flags_.BoolVarP(&help_, "help", "h", false, "help for " + name);
  }
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n  ";
  out.append(use_);
  if (use_.find("[flags]") == std::string::npos) out.append(" [flags]");
  out.append("\n\nFlags:\n");
  // The table ends in a line feed; trimming it and adding one back gives a single line feed, also
  // when the table is empty.
  out.append(TrimRight(flags_.FlagUsages()));
  out.push_back('\n');
  return out;
}

std::string Command::HelpString() const {
  std::string out;
  std::string desc = TrimRight(long_.empty() ? short_ : long_);
  if (!desc.empty()) out.append(desc).append("\n\n");
  out.append(UsageString());
  return out;
}

Status Command::Execute(const std::vector<std::string>& args) {
  EnsureHelpFlag();
  Status st = flags_.Parse(args);
  // The error is tested before help_, so "-hx" is reported as an error although h was already
  // accepted.
  if (!st) {
    err_("Error: " + st.error().Text() + "\n");
    err_(UsageString() + "\n");
    return st;
  }
  if (help_) {
    out_(HelpString());
    return Ok();
  }
  // Calling an empty std::function throws, so a command without an action just returns success.
  if (run_) run_(flags_.Args());
  return Ok();
}

}  // namespace taskweave::common::flags
