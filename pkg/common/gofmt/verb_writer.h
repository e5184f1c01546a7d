// VerbWriter: writes one operand's text under the current verb's flags (width, precision,
// padding, signs): integers in every base, characters, floats, strings, quoted and hex texts.
// Internal to the formatter (printer.cc); inline so the per-operand path stays one call deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/gofmt/internal.h"
#include "pkg/common/gofmt/printer.h"

namespace taskweave::common::gofmt::internal {

// Appends the text of one operand to out, steered by the flags held in the shared printer p. Most
// methods build their text and hand it to Pad, directly or through PadWith, which fills it up to
// the width; Sx works out its width beforehand and pads on its own. Methods that need another
// zero_ or sharp_ for a while change it in p and put the old value back before they return.
struct VerbWriter {
  Printer& p;
  std::string& out;

  void WritePadding(int n) {
    // Callers pass width minus length unchecked, so a text already wider than the field arrives
    // here as a negative count and gets no padding.
    if (n <= 0) return;
    out.append(static_cast<std::size_t>(n), p.zero_ ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!p.widPresent_ || p.wid_ == 0) {
      out.append(s);
      return;
    }
    // Width counts runes, not bytes, so multi-byte text still lines up in columns.
    const int width = p.wid_ - static_cast<int>(RuneCount(s));
    if (!p.minus_) {
      WritePadding(width);
      out.append(s);
    } else {
      out.append(s);
      WritePadding(width);
    }
  }

  // Pads text that a writer appends; the text goes straight to out when no width is set.
  template <class W>
  void PadWith(W&& write) {
    if (!p.widPresent_ || p.wid_ == 0) {
      write(out);
      return;
    }
    // Left padding has to precede the text but depends on its length, hence the temporary string.
    std::string tmp;
    write(tmp);
    Pad(tmp);
  }

  std::string_view Truncate(std::string_view s) {
    if (p.precPresent_) {
      int n = p.prec_;
      for (std::size_t i = 0; i < s.size();) {
        // Precision counts runes, and the cut falls on a rune boundary: with precision 2, "añb" is
        // cut at byte 3 and gives "añ".
        if (--n < 0) return s.substr(0, i);
        i += DecodeRune(s, i).size;
      }
    }
    return s;
  }

  void Boolean(bool v) { Pad(v ? "true" : "false"); }

  void Integer(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    // Negating in unsigned arithmetic also holds for the smallest int64, whose magnitude 2^63 has
    // no signed counterpart.
    if (negative) u = 0 - u;
    // Enough for 64 binary digits, a two-character prefix and a sign; the text is built from the
    // end towards the front.
    char small[68];
    std::string big;
    char* buf = small;
    int len = static_cast<int>(sizeof small);
    if (p.widPresent_ || p.precPresent_) {
      const int width = 3 + p.wid_ + p.prec_;
      if (width > len) {
        big.resize(static_cast<std::size_t>(width));
        buf = big.data();
        len = width;
      }
    }
    int prec = 0;
    if (p.precPresent_) {
      prec = p.prec_;
      // Zero under an explicit precision of 0 has no digits at all: only the width is written, in
      // spaces even when zero_ is set.
      if (prec == 0 && u == 0) {
        const bool oldZero = p.zero_;
        p.zero_ = false;
        WritePadding(p.wid_);
        p.zero_ = oldZero;
        return;
      }
    } else if (p.zero_ && p.widPresent_) {
      // Zero padding is treated as a precision so that the zeros land after the sign: 42 with
      // plus_ and width 5 gets precision 4 and becomes "+0042".
      prec = p.wid_;
      if (negative || p.plus_ || p.space_) --prec;
    }
    int i = len;
    switch (base) {
      case 10:
        while (u >= 10) {
          buf[--i] = static_cast<char>('0' + u % 10);
          u /= 10;
        }
        break;
      case 16:
        while (u >= 16) {
          buf[--i] = digits[u & 0xF];
          u >>= 4;
        }
        break;
      case 8:
        while (u >= 8) {
          buf[--i] = static_cast<char>('0' + (u & 7));
          u >>= 3;
        }
        break;
      default:
        while (u >= 2) {
          buf[--i] = static_cast<char>('0' + (u & 1));
          u >>= 1;
        }
        break;
    }
    // The loops stop before the leading digit, so this line writes it; a value of 0 therefore
    // still gives "0".
    buf[--i] = digits[u];
    while (i > 0 && prec > len - i) buf[--i] = '0';
    if (p.sharp_) {
      switch (base) {
        case 2:
          buf[--i] = 'b';
          buf[--i] = '0';
          break;
        case 8:
          // A zero put there by the precision already serves as the octal prefix.
          if (buf[i] != '0') buf[--i] = '0';
          break;
        case 16:
          // Entry 16 of the digit table, after the sixteen digits, is the prefix letter.
          buf[--i] = digits[16];
          buf[--i] = '0';
          break;
        default:
          break;
      }
    }
    if (verb == 'O') {
      buf[--i] = 'o';
      buf[--i] = '0';
    }
    if (negative) {
      buf[--i] = '-';
    } else if (p.plus_) {
      buf[--i] = '+';
    } else if (p.space_) {
      buf[--i] = ' ';
    }
    // The zeros are already in the buffer, so what remains of the width is filled with spaces;
    // zeros added by Pad would stand before the sign.
    const bool oldZero = p.zero_;
    p.zero_ = false;
    Pad(std::string_view(buf + i, static_cast<std::size_t>(len - i)));
    p.zero_ = oldZero;
  }

  void Hex0x(std::uint64_t v, bool leading0x) {
    const bool sharp = p.sharp_;
    // Integer reads the prefix choice from sharp_, so the flag is borrowed for this call.
    p.sharp_ = leading0x;
    Integer(v, 16, false, 'v', kLowerDigits);
    p.sharp_ = sharp;
  }

  void Char(std::uint64_t c) {
    std::string rune;  // at most four bytes: no allocation
    // The range is tested before the cast, which would drop the high bits and turn 0x100000041
    // into "A".
    AppendRune(rune, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(rune);
  }

  void QuotedChar(std::uint64_t c) {
    char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
    PadWith([&](std::string& o) {
      if (p.sharp_ && IsPrint(r)) {
        o.push_back('\'');
        AppendRune(o, r);
        o.push_back('\'');
      } else {
        o.push_back('\'');
        AppendEscapedRune(o, ValidRune(r) ? r : kRuneError, '\'', p.plus_);
        o.push_back('\'');
      }
    });
  }

  void Unicode(std::uint64_t u) {
    PadWith([&](std::string& o) {
      o += "U+";
      char buf[20];
      int n = 0;
      std::uint64_t v = u;
      do {
        // Digits come out lowest first and are written back in reverse; 0x41 has two, so two zeros
        // go in front: "U+0041".
        buf[n++] = kUpperDigits[v & 0xF];
        v >>= 4;
      } while (v != 0);
      int prec = 4;
      if (p.precPresent_ && p.prec_ > 4) prec = p.prec_;
      for (int k = n; k < prec; ++k) o.push_back('0');
      while (n > 0) o.push_back(buf[--n]);
      if (p.sharp_ && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
        o += " '";
        AppendRune(o, static_cast<char32_t>(u));
        o += "'";
      }
    });
  }

  void Float(double v, int size, char32_t verb, int prec) {
    if (p.precPresent_) prec = p.prec_;
    char fmtc = static_cast<char>(verb == 'F' ? 'f' : verb);
    if (fmtc == 'x' || fmtc == 'X' || fmtc == 'b') fmtc = 'g';
    // num holds a sign slot followed by the number.
    FloatBuf num;
    num.push_back('+');
    FloatTo(num, v, fmtc, prec, size);
    std::string_view s = num.view();
    // A number that brings its own sign makes the slot redundant: "+-1.5" becomes "-1.5", while
    // "+1.5" stays. From here s[0] is the sign.
    if (s[1] == '-' || s[1] == '+') {
      s.remove_prefix(1);
    }
    char sign = s[0];
    if (p.space_ && sign == '+' && !p.plus_) sign = ' ';
    // Infinity and NaN are padded with spaces, never zeros; NaN shows a sign position only when
    // plus_ or space_ asks for it.
    if (s[1] == 'I' || s[1] == 'N') {
      const bool oldZero = p.zero_;
      p.zero_ = false;
      if (s[1] == 'N' && !p.space_ && !p.plus_) {
        Pad(s.substr(1));
      } else {
        std::string t(1, sign);
        t.append(s.substr(1));
        Pad(t);
      }
      p.zero_ = oldZero;
      return;
    }
    if (p.plus_ || sign != '+') {
      // Zeros go between sign and digits: -1.5 in width 8 becomes "-00001.5".
      if (p.zero_ && p.widPresent_ && p.wid_ > static_cast<int>(s.size())) {
        out.push_back(sign);
        WritePadding(p.wid_ - static_cast<int>(s.size()));
        out.append(s.substr(1));
        return;
      }
      if (sign == s[0]) {
        Pad(s);
      } else {
        std::string t(1, sign);
        t.append(s.substr(1));
        Pad(t);
      }
      return;
    }
    Pad(s.substr(1));
  }

  void Sx(std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    if (p.precPresent_ && p.prec_ < length) length = p.prec_;
    // The width is exact before anything is written. Three bytes take 6 places, 8 with space_ ("61
    // 62 63"), 8 with sharp_ ("0x616263") and 14 with both ("0x61 0x62 0x63").
    int width = 2 * length;
    if (width > 0) {
      if (p.space_) {
        if (p.sharp_) width *= 2;
        width += length - 1;
      } else if (p.sharp_) {
        width += 2;
      }
    } else {
      if (p.widPresent_) WritePadding(p.wid_);
      return;
    }
    if (p.widPresent_ && p.wid_ > width && !p.minus_) WritePadding(p.wid_ - width);
    if (p.sharp_) {
      out.push_back('0');
      out.push_back(digits[16]);
    }
    for (int i = 0; i < length; ++i) {
      if (p.space_ && i > 0) {
        out.push_back(' ');
        if (p.sharp_) {
          out.push_back('0');
          out.push_back(digits[16]);
        }
      }
      // Without the unsigned cast, bytes from 0x80 up could become negative table indexes.
      const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (p.widPresent_ && p.wid_ > width && p.minus_) WritePadding(p.wid_ - width);
  }

  void S(std::string_view s) { Pad(Truncate(s)); }

  void Q(std::string_view s) {
    // The precision cuts the operand before quoting, so quotes and escapes do not count towards
    // it.
    s = Truncate(s);
    if (p.sharp_ && CanBackquote(s)) {
      PadWith([&](std::string& o) {
        o.push_back('`');
        o.append(s);
        o.push_back('`');
      });
      return;
    }
    PadWith([&](std::string& o) { AppendQuoteWith(o, s, '"', p.plus_); });
  }
};

}  // namespace taskweave::common::gofmt::internal
