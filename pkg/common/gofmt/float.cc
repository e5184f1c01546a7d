/*
 * Turns a double into text in two stages: std::to_chars does the conversion and rounding, and the
 * code here reparses its output into bare digits and a decimal exponent and lays them out again in
 * Go's style. FloatTo picks the to_chars mode, ParseChars normalizes the result in place, and FmtE
 * or FmtF writes exponent or plain notation. The digits point into FloatTo's own buffer, so they
 * must be used before it returns. AppendFloat and FormatFloat wrap this with a FloatBuf.
 */
#include <charconv>
#include <cmath>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"

namespace taskweave::common::gofmt {
namespace internal {
namespace {

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp; no leading or trailing zeros;
// zero has nd = 0 and dp = 0.
struct Decimal {
  const char* d;
  int nd;
  int dp;
};

// Reads to_chars output ("-1.25e+03" or "-1234.500") into digits held in buf.
Decimal ParseChars(char* first, char* last, bool scientific) {
  if (first < last && *first == '-') ++first;
  // Digits are compacted over the text they came from; w never passes p, so nothing unread is
  // overwritten.
  char* w = first;
  int intDigits = 0;
  bool seenDot = false;
  int exp = 0;
  for (char* p = first; p < last; ++p) {
    if (*p == '.') {
      seenDot = true;
    } else if (*p == 'e') {
      // from_chars takes a minus sign but no plus, so a plus is skipped by hand.
      std::from_chars(p[1] == '+' ? p + 2 : p + 1, last, exp);
      break;
    } else {
      *w++ = *p;
      if (!seenDot) ++intDigits;
    }
  }
  // "1.25e+03" gives digits 125 and dp 4, since 0.125 * 10^4 is 1250; "1234.500" also gets dp 4,
  // from its four integer digits.
  int dp = scientific ? exp + 1 : intDigits;
  char* b = first;
  // Each leading zero dropped moves the point: "0.05" starts as 005 with dp 1 and ends as 5 with
  // dp -1.
  while (b < w && *b == '0') {
    ++b;
    --dp;
  }
  while (w > b && w[-1] == '0') --w;
  int nd = static_cast<int>(w - b);
  if (nd == 0) dp = 0;
  return {b, nd, dp};
}

template <class Out>
void FmtE(Out& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, d.d + m);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // dp counts from a point before the first digit, scientific notation from one after it, hence
  // the 1.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

template <class Out>
void FmtF(Out& out, bool neg, const Decimal& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, d.d + m);
    out.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // Position of this decimal within the digits; with dp = -1 the first one falls before them
      // and prints as 0.
      int j = d.dp + i;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

}  // namespace

void FloatTo(FloatBuf& out, double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool neg = std::signbit(v);
  const bool shortest = prec < 0;
  const bool is32 = bitSize == 32;
  char stack[512];
  std::string heap;
  char* buf = stack;
  std::size_t cap = sizeof stack;
  // The largest double has 309 integer digits; 400 leaves room for them, the sign, point and
  // exponent besides the prec decimals.
  const std::size_t need = static_cast<std::size_t>(std::max(prec, 0)) + 400;
  if (need > cap) {
    heap.resize(need);
    buf = heap.data();
    cap = need;
  }
  std::to_chars_result r{};
  bool scientific = true;
  if (shortest) {
    r = is32 ? std::to_chars(buf, buf + cap, static_cast<float>(v), std::chars_format::scientific)
             : std::to_chars(buf, buf + cap, v, std::chars_format::scientific);
  } else if (fmt == 'f') {
    scientific = false;
    r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed, prec);
  } else {
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits = prec + 1;
    } else if (fmt == 'g' || fmt == 'G') {
      if (prec == 0) prec = 1;
      digits = prec;
    } else {
      digits = 1;
    }
    r = std::to_chars(buf, buf + cap, v, std::chars_format::scientific, digits - 1);
  }
  if (r.ec != std::errc()) {
    out += "%!(BADFLOAT)";
    return;
  }
  Decimal d = ParseChars(buf, r.ptr, scientific);
  if (shortest) {
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(d.nd - 1, 0);
        break;
      case 'f':
        // Just enough decimals to show every digit: 1e-7 has nd 1 and dp -6, so 7.
        prec = std::max(d.nd - d.dp, 0);
        break;
      default:
        prec = d.nd;
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, d, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        FmtE(out, neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // 100 with precision 5 has nd 1 and dp 3, so prec drops to 1 and no decimals follow;
      // trailing zeros are not printed.
      if (prec > d.dp) prec = d.nd;
      FmtF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

}  // namespace internal

void AppendFloat(std::string& out, double v, char fmt, int prec, int bitSize) {
  internal::FloatBuf buf;
  internal::FloatTo(buf, v, fmt, prec, bitSize);
  out.append(buf.view());
}

std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bitSize);
  return out;
}
}  // namespace taskweave::common::gofmt
