#include <cxxabi.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/gofmt/internal.h"

namespace taskweave::common::gofmt {

using namespace internal;  // NOLINT(google-build-using-namespace): the package's own helpers

namespace {

// "taskweave::pkg::types::WorkerData" → "types.WorkerData".
void GoNameFromCpp(std::string_view full, std::string& out) {
  std::string stripped(full);
  for (std::size_t at; (at = stripped.find("(anonymous namespace)::")) != std::string::npos;) {
    stripped.erase(at, 23);
  }
  std::string_view cpp(stripped);
  std::size_t angle = cpp.find('<');
  std::string_view head = cpp.substr(0, angle);
  std::size_t last = head.rfind("::");
  if (last == std::string_view::npos) {
    out.append(cpp);
    return;
  }
  std::string_view name = cpp.substr(last + 2);
  std::string_view scope = head.substr(0, last);
  std::size_t prev = scope.rfind("::");
  std::string_view pkg = prev == std::string_view::npos ? scope : scope.substr(prev + 2);
  out.append(pkg).append(".").append(name);
}

}  // namespace

namespace {

// Low-level helpers working on a Printer's flags and output.
struct Fmt {
  Printer& p;
  std::string& out;

  void WritePadding(int n) {
    if (n <= 0) return;
    out.append(static_cast<std::size_t>(n), p.zero_ ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!p.widPresent_ || p.wid_ == 0) {
      out.append(s);
      return;
    }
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
    std::string tmp;
    write(tmp);
    Pad(tmp);
  }

  std::string_view Truncate(std::string_view s) {
    if (p.precPresent_) {
      int n = p.prec_;
      for (std::size_t i = 0; i < s.size();) {
        if (--n < 0) return s.substr(0, i);
        i += DecodeRune(s, i).size;
      }
    }
    return s;
  }

  void Boolean(bool v) { Pad(v ? "true" : "false"); }

  void Integer(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    if (negative) u = 0 - u;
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
      if (prec == 0 && u == 0) {
        const bool oldZero = p.zero_;
        p.zero_ = false;
        WritePadding(p.wid_);
        p.zero_ = oldZero;
        return;
      }
    } else if (p.zero_ && p.widPresent_) {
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
    buf[--i] = digits[u];
    while (i > 0 && prec > len - i) buf[--i] = '0';
    if (p.sharp_) {
      switch (base) {
        case 2:
          buf[--i] = 'b';
          buf[--i] = '0';
          break;
        case 8:
          if (buf[i] != '0') buf[--i] = '0';
          break;
        case 16:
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
    const bool oldZero = p.zero_;
    p.zero_ = false;
    Pad(std::string_view(buf + i, static_cast<std::size_t>(len - i)));
    p.zero_ = oldZero;
  }

  void Hex0x(std::uint64_t v, bool leading0x) {
    const bool sharp = p.sharp_;
    p.sharp_ = leading0x;
    Integer(v, 16, false, 'v', kLowerDigits);
    p.sharp_ = sharp;
  }

  void Char(std::uint64_t c) {
    std::string rune;  // at most four bytes: no allocation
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
    if (s[1] == '-' || s[1] == '+') {
      s.remove_prefix(1);
    }
    char sign = s[0];
    if (p.space_ && sign == '+' && !p.plus_) sign = ' ';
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
      const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (p.widPresent_ && p.wid_ > width && p.minus_) WritePadding(p.wid_ - width);
  }

  void S(std::string_view s) { Pad(Truncate(s)); }

  void Q(std::string_view s) {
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

}  // namespace

void Printer::PrintString(std::string_view s, char32_t verb, const Arg& self) {
  Fmt f{*this, out_};
  switch (verb) {
    case 'v':
      if (sharpV_) {
        f.Q(s);
      } else {
        f.S(s);
      }
      break;
    case 's':
      f.S(s);
      break;
    case 'x':
      f.Sx(s, kLowerDigits);
      break;
    case 'X':
      f.Sx(s, kUpperDigits);
      break;
    case 'q':
      f.Q(s);
      break;
    default:
      BadVerb(self, verb);
      break;
  }
}

void Printer::BadVerb(const Arg& a, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_.push_back('(');
  if (a.kind == Arg::Kind::kNil || a.typeName == nullptr) {
    out_ += kNil;
  } else {
    a.typeName(out_);
    out_.push_back('=');
    PrintArg(a, 'v');
  }
  out_.push_back(')');
  erroring_ = false;
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  Fmt f{*this, out_};
  if (a.kind == Arg::Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      f.Pad(kNil);
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  if (verb == 'T') {
    std::string name;
    a.typeName(name);
    f.S(name);
    return;
  }
  switch (a.kind) {
    case Arg::Kind::kNil:
      break;
    case Arg::Kind::kTypedNil:
      if (sharpV_) {
        out_ += '(';
        a.typeName(out_);
        out_ += ")(nil)";
      } else {
        f.Pad(kNil);
      }
      break;
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        f.Boolean(a.b);
      } else {
        BadVerb(a, verb);
      }
      break;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
    case Arg::Kind::kDuration: {
      const bool isSigned = a.kind != Arg::Kind::kUint;
      if (a.kind == Arg::Kind::kDuration && !sharpV_ &&
          (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        std::string text;
        AppendDuration(text, std::chrono::nanoseconds(a.i));
        PrintString(text, verb, a);
        break;
      }
      switch (verb) {
        case 'v':
          if (sharpV_ && !isSigned) {
            f.Hex0x(a.u, true);
          } else {
            f.Integer(a.u, 10, isSigned, verb, kLowerDigits);
          }
          break;
        case 'd':
          f.Integer(a.u, 10, isSigned, verb, kLowerDigits);
          break;
        case 'b':
          f.Integer(a.u, 2, isSigned, verb, kLowerDigits);
          break;
        case 'o':
        case 'O':
          f.Integer(a.u, 8, isSigned, verb, kLowerDigits);
          break;
        case 'x':
          f.Integer(a.u, 16, isSigned, verb, kLowerDigits);
          break;
        case 'X':
          f.Integer(a.u, 16, isSigned, verb, kUpperDigits);
          break;
        case 'c':
          f.Char(a.u);
          break;
        case 'q':
          f.QuotedChar(a.u);
          break;
        case 'U':
          f.Unicode(a.u);
          break;
        default:
          BadVerb(a, verb);
          break;
      }
      break;
    }
    case Arg::Kind::kFloat32:
    case Arg::Kind::kFloat64: {
      const int size = a.kind == Arg::Kind::kFloat32 ? 32 : 64;
      switch (verb) {
        case 'v':
          f.Float(a.f, size, 'g', -1);
          break;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          f.Float(a.f, size, sharpV_ ? 'g' : verb, -1);
          break;
        case 'f':
        case 'e':
        case 'E':
        case 'F':
          if (sharpV_) {
            f.Float(a.f, size, 'g', -1);
          } else {
            f.Float(a.f, size, verb, 6);
          }
          break;
        default:
          BadVerb(a, verb);
          break;
      }
      break;
    }
    case Arg::Kind::kString:
      PrintString(a.Sv(), verb, a);
      break;
    case Arg::Kind::kBytes: {
      std::string_view b = a.Sv();
      switch (verb) {
        case 'v':
        case 'd':
          if (sharpV_) {
            a.typeName(out_);
            out_.push_back('{');
            for (std::size_t i = 0; i < b.size(); ++i) {
              if (i > 0) out_ += ", ";
              f.Hex0x(static_cast<unsigned char>(b[i]), true);
            }
            out_.push_back('}');
          } else {
            out_.push_back('[');
            for (std::size_t i = 0; i < b.size(); ++i) {
              if (i > 0) out_.push_back(' ');
              f.Integer(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
            }
            out_.push_back(']');
          }
          break;
        case 's':
          f.S(b);
          break;
        case 'x':
          f.Sx(b, kLowerDigits);
          break;
        case 'X':
          f.Sx(b, kUpperDigits);
          break;
        case 'q':
          f.Q(b);
          break;
        default: {
          // Other verbs apply to each byte, as for any list.
          out_.push_back('[');
          for (std::size_t i = 0; i < b.size(); ++i) {
            if (i > 0) out_.push_back(' ');
            Arg e;
            e.kind = Arg::Kind::kUint;
            e.u = static_cast<unsigned char>(b[i]);
            e.typeName = &detail::AppendTypeName<std::uint8_t>;
            PrintArg(e, verb);
          }
          out_.push_back(']');
        }
      }
      break;
    }
    case Arg::Kind::kError:
      if (erroring_ || sharpV_) {
        // The error's own value, as a pointer to its record.
        out_ += sharpV_ ? "&errors.errorString{s:" : "&{";
        if (sharpV_) {
          AppendQuoteWith(out_, a.Sv(), '"', false);
        } else {
          out_.append(a.Sv());
        }
        out_.push_back('}');
      } else if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        PrintString(a.Sv(), verb, a);
      } else {
        out_ += "&{";
        BadVerb(a, verb);
        out_.push_back('}');
      }
      break;
    case Arg::Kind::kCustom:
      a.c.fn(a, *this, verb);
      break;
  }
}

void Printer::OpenList(const Arg& self) {
  if (sharpV_) {
    self.typeName(out_);
    out_.push_back('{');
  } else {
    out_.push_back('[');
  }
}
void Printer::ListItem(std::size_t index) {
  if (index > 0) out_ += sharpV_ ? ", " : " ";
}
void Printer::CloseList() { out_.push_back(sharpV_ ? '}' : ']'); }
void Printer::OpenMap(const Arg& self) {
  if (sharpV_) {
    self.typeName(out_);
    out_.push_back('{');
  } else {
    out_ += "map[";
  }
}
void Printer::MapKey(std::size_t index) { ListItem(index); }
void Printer::MapValue() { out_.push_back(':'); }
void Printer::CloseMap() { CloseList(); }
void Printer::OpenRecord(const Arg& self) {
  if (sharpV_) self.typeName(out_);
  out_.push_back('{');
}
void Printer::RecordField(std::size_t index, std::string_view name) {
  if (index > 0) out_ += sharpV_ ? ", " : " ";
  if (plusV_ || sharpV_) {
    out_.append(name);
    out_.push_back(':');
  }
}
void Printer::CloseRecord() { out_.push_back('}'); }

bool Printer::PointerPrefix(const void* address, const Arg& self) {
  if (depth_ == 0) {
    out_.push_back('&');
    return true;
  }
  Fmt f{*this, out_};
  if (sharpV_) {
    out_.push_back('(');
    self.typeName(out_);
    out_ += ")(";
    f.Hex0x(reinterpret_cast<std::uintptr_t>(address), true);
    out_.push_back(')');
  } else {
    f.Hex0x(reinterpret_cast<std::uintptr_t>(address), !sharp_);
  }
  return false;
}

void Printer::Address(const void* address, const Arg& self, char32_t verb) {
  Fmt f{*this, out_};
  const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  switch (verb) {
    case 'v':
      if (sharpV_) {
        out_.push_back('(');
        self.typeName(out_);
        out_ += ")(";
        f.Hex0x(u, true);
        out_.push_back(')');
      } else {
        f.Hex0x(u, !sharp_);
      }
      break;
    case 'p':
      f.Hex0x(u, !sharp_);
      break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': {
      Arg n;
      n.kind = Arg::Kind::kUint;
      n.u = u;
      n.typeName = self.typeName;
      PrintArg(n, verb);
      break;
    }
    default:
      BadVerb(self, verb);
      break;
  }
}

void Fields::Field(std::string_view name, const Arg& a) {
  p_.RecordField(index_++, name);
  p_.PrintArg(a, verb_);
}

namespace detail {

void FormatProto(const Arg& self, Printer& p, char32_t verb) {
  const auto* msg = static_cast<const google::protobuf::Message*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    const bool sharpV = p.sharpV_;
    p.sharpV_ = false;
    p.PrintString(msg->ShortDebugString(), verb, self);
    p.sharpV_ = sharpV;
  } else {
    p.BadVerb(self, verb);
  }
}

void FormatEnumValue(const google::protobuf::EnumDescriptor* desc, int value, const Arg& self,
                     Printer& p, char32_t verb) {
  if (!p.sharpV_ && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    const google::protobuf::EnumValueDescriptor* named =
        desc != nullptr ? desc->FindValueByNumber(value) : nullptr;
    if (named != nullptr) {
      p.PrintString(named->name(), verb, self);
    } else {
      std::string number;
      AppendInt(number, value, 0);
      p.PrintString(number, verb, self);
    }
    return;
  }
  Arg n;
  n.kind = Arg::Kind::kInt;
  n.i = value;
  n.typeName = self.typeName;
  p.PrintArg(n, verb);
}

void FormatTimePoint(const Arg& self, Printer& p, char32_t verb) {
  const auto& t = *static_cast<const std::chrono::system_clock::time_point*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    const bool sharpV = p.sharpV_;
    p.sharpV_ = false;
    p.PrintString(FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", false), verb, self);
    p.sharpV_ = sharpV;
  } else {
    p.BadVerb(self, verb);
  }
}

void AppendCppTypeName(const std::type_info& info, std::string& out) {
  int status = 0;
  char* dem = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  if (status == 0 && dem != nullptr) {
    GoNameFromCpp(dem, out);
  } else {
    out += info.name();
  }
  std::free(dem);
}

}  // namespace detail
}  // namespace taskweave::common::gofmt
