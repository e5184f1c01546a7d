/*
 * Interprets Go format strings: Format walks the text, copies literal runs, and for each %
 * collects flags, width and precision in a Printer, which then writes the operand for the verb.
 * argNum is the next operand to use; verbs and * consume from it, and [n] moves it. Mistakes in
 * the format do not fail the call but become texts such as %!d(MISSING) in the output. Print is
 * the route without a format, and Format hands over to it when the format is empty but operands
 * exist.
 */
#include <cstring>

#include "pkg/common/gofmt/arg.h"
#include "pkg/common/gofmt/internal.h"
#include "pkg/common/gofmt/printer.h"

namespace taskweave::common::gofmt {
namespace {

using internal::AppendRune;
using internal::Decoded;
using internal::DecodeRune;
using internal::kNil;

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

struct Num {
  int num;
  bool ok;
  std::size_t next;
};

// Reads decimal digits from start up to end; ok is false when there are none. The size check
// precedes each multiplication, so num stays far inside int. A width that grows too large returns
// next = end, which makes Format skip the rest and report NOVERB.
Num ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  if (start >= end) return {0, false, end};
  Num n{0, false, start};
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    if (TooLarge(n.num)) return {0, false, end};
    n.num = n.num * 10 + (s[n.next] - '0');
    n.ok = true;
  }
  return n;
}

}  // namespace

namespace detail {

void Print(std::string& out, const Arg* args, std::size_t n, bool line) {
  Printer p(out);
  bool prevString = false;
  for (std::size_t i = 0; i < n; ++i) {
    const bool isString = args[i].kind == Arg::Kind::kString;
    // Sprint("a", 1, 2, "b") gives a1 2b: only the pair 1, 2 has no string on either side.
    if (i > 0 && (line || (!isString && !prevString))) out.push_back(' ');
    p.PrintArg(args[i], 'v');
    prevString = isString;
  }
  if (line) out.push_back('\n');
}

void Format(std::string& out, std::string_view format, const Arg* args, std::size_t n) {
  if (format.empty() && n > 0) {
    Print(out, args, n, false);
    return;
  }
  Printer p(out);
  std::size_t argNum = 0;
  bool reordered = false;
  const std::size_t end = format.size();

  // "[n]" at i: selects operand n (1-based).
  bool goodArgNum = true;
  // On success moves argNum and returns the position after the ]. A bad or out-of-range index
  // clears goodArgNum, leaves argNum alone and still skips the brackets, so the verb can be read
  // for the BADINDEX text; without a ] only the [ is skipped.
  auto argNumber = [&](std::size_t i, bool& found) -> std::size_t {
    found = false;
    if (i >= end || format[i] != '[') return i;
    reordered = true;
    std::string_view rest = format.substr(i);
    std::size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (std::size_t k = 1; k < rest.size(); ++k) {
        if (rest[k] == ']') {
          Num num = ParseNum(rest, 1, k);
          wid = k + 1;
          if (num.ok && num.next == k) {
            ok = true;
            index = num.num - 1;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<std::size_t>(index) < n) {
      argNum = static_cast<std::size_t>(index);
      found = true;
      return i + wid;
    }
    goodArgNum = false;
    found = ok;
    return i + wid;
  };
  // Takes an operand for *; it is consumed even when it isn't an integer or lies beyond a million
  // either way, and num is then 0.
  auto intFromArg = [&](int& num) -> bool {
    bool isInt = false;
    num = 0;
    if (argNum < n) {
      const Arg& a = args[argNum];
      if (a.kind == Arg::Kind::kInt) {
        isInt = true;
        if (a.i > 1000000 || a.i < -1000000) isInt = false;
        num = isInt ? static_cast<int>(a.i) : 0;
      } else if (a.kind == Arg::Kind::kUint) {
        isInt = a.u <= 1000000;
        num = isInt ? static_cast<int>(a.u) : 0;
      }
      ++argNum;
    }
    return isInt;
  };

  for (std::size_t i = 0; i < end;) {
    goodArgNum = true;
    const std::size_t lasti = i;
    const void* pct = std::memchr(format.data() + i, '%', end - i);
    i = pct == nullptr ? end
                       : static_cast<std::size_t>(static_cast<const char*>(pct) - format.data());
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    p.ClearFlags();
    bool simple = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        p.sharp_ = true;
      } else if (c == '0') {
        // Zero padding goes on the left, so a minus given before or after the 0 wins.
        p.zero_ = !p.minus_;
      } else if (c == '+') {
        p.plus_ = true;
      } else if (c == '-') {
        p.minus_ = true;
        p.zero_ = false;
      } else if (c == ' ') {
        p.space_ = true;
      } else {
        // Short path for a plain verb such as %d or %+v. Without an operand left it falls through,
        // so that MISSING is produced below.
        if (c >= 'a' && c <= 'z' && argNum < n) {
          if (c == 'v') {
            p.sharpV_ = p.sharp_;
            p.sharp_ = false;
            p.plusV_ = p.plus_;
            p.plus_ = false;
          }
          p.PrintArg(args[argNum], static_cast<char32_t>(c));
          ++argNum;
          ++i;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    bool afterIndex = false;
    i = argNumber(i, afterIndex);
    if (i < end && format[i] == '*') {
      ++i;
      p.widPresent_ = intFromArg(p.wid_);
      if (!p.widPresent_) out += "%!(BADWIDTH)";
      // A negative * width means left-justify, as if - had been given: -5 acts like %-5d.
      if (p.wid_ < 0) {
        p.wid_ = -p.wid_;
        p.minus_ = true;
        p.zero_ = false;
      }
      afterIndex = false;
    } else {
      Num num = ParseNum(format, i, end);
      p.wid_ = num.num;
      p.widPresent_ = num.ok;
      i = num.next;
      // An index must directly precede its * or verb, so %[3]2d is reported as BADINDEX.
      if (afterIndex && p.widPresent_) goodArgNum = false;
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;
      i = argNumber(i, afterIndex);
      if (i < end && format[i] == '*') {
        ++i;
        p.precPresent_ = intFromArg(p.prec_);
        if (p.prec_ < 0) {
          p.prec_ = 0;
          p.precPresent_ = false;
        }
        if (!p.precPresent_) out += "%!(BADPREC)";
        afterIndex = false;
      } else {
        Num num = ParseNum(format, i, end);
        p.prec_ = num.num;
        p.precPresent_ = num.ok;
        i = num.next;
        if (!p.precPresent_) {
          p.prec_ = 0;
          p.precPresent_ = true;
        }
      }
    }
    if (!afterIndex) i = argNumber(i, afterIndex);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const Decoded d = DecodeRune(format, i);
    const char32_t verb = d.rune;
    i += d.size;
    if (verb == '%') {
      out.push_back('%');
    } else if (!goodArgNum) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
    } else if (argNum >= n) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        p.sharpV_ = p.sharp_;
        p.sharp_ = false;
        p.plusV_ = p.plus_;
        p.plus_ = false;
      }
      p.PrintArg(args[argNum], verb);
      ++argNum;
    }
  }

  // After %[2]d %[1]d with two operands argNum is 1, though both were used; that is why any [n]
  // turns this check off.
  if (!reordered && argNum < n) {
    p.ClearFlags();
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < n; ++k) {
      if (k > argNum) out += ", ";
      if (args[k].kind == Arg::Kind::kNil) {
        out += kNil;
      } else {
        args[k].typeName(out);
        out.push_back('=');
        p.PrintArg(args[k], 'v');
      }
    }
    out.push_back(')');
  }
}

}  // namespace detail
}  // namespace taskweave::common::gofmt
