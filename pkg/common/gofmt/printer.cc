/*
 * Turns operands into text by pairing each kind with a verb. PrintArg is the hub: it writes simple
 * kinds through a VerbWriter, sends text to PrintString and hands custom operands to the function
 * stored in them. Those functions call back into the Open, Item and Close methods and into
 * PrintArg for their parts, so nested values recurse on one Printer and share its flags, depth and
 * output. Verbs that do not fit go to BadVerb, which re-enters PrintArg with v.
 */
#include "pkg/common/gofmt/printer.h"

#include <chrono>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"
#include "pkg/common/gofmt/type_name.h"
#include "pkg/common/gofmt/verb_writer.h"

namespace taskweave::common::gofmt {

using namespace internal;  // NOLINT(google-build-using-namespace): the package's own helpers

void Printer::PrintString(std::string_view s, char32_t verb, const Arg& self) {
  VerbWriter f{*this, out_};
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
      // self is passed rather than s, so the message names the operand's real type and not string.
      BadVerb(self, verb);
      break;
  }
}

// Example: %d with the string hi gives %!d(string=hi), and untyped nil, which has no type to name,
// gives %!d(<nil>).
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
    // PrintArg accepts v for the built-in kinds, so this does not come back here. A custom fn must
    // accept v as well, or the two would call each other without end.
    PrintArg(a, 'v');
  }
  out_.push_back(')');
  erroring_ = false;
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  VerbWriter f{*this, out_};
  if (a.kind == Arg::Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      f.Pad(kNil);
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  if (verb == 'T') {
    // Built apart from out_ so that f.S handles the name like any other string operand, under the
    // current flags.
    std::string name;
    a.typeName(name);
    f.S(name);
    return;
  }
  switch (a.kind) {
    // Handled before the switch; listed so that the switch names each kind.
    case Arg::Kind::kNil:
      break;
    // The verb does not matter here: an empty std::optional<int> prints <nil> even under %d, and
    // (*int)(nil) under %#v.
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
      // Text verbs print a duration in its readable form. Under %d or %#v it falls through to the
      // integer code and prints the raw count, so 2 microseconds gives 2000.
      if (a.kind == Arg::Kind::kDuration && !sharpV_ &&
          (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        std::string text;
        AppendDuration(text, std::chrono::nanoseconds(a.i));
        PrintString(text, verb, a);
        break;
      }
      switch (verb) {
        case 'v':
          // Under %#v unsigned values print in hex and signed ones stay decimal: 255 gives 0xff as
          // uint but 255 as int.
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
          // Both octal verbs share this call; passing verb on lets Integer tell them apart.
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
            // The default precision is 6, so 0.5 gives 0.500000 under %f, while the -1 used for %v
            // asks for the shortest text, 0.5.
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
          // The bytes of hi give [104 105] under %v and []uint8{0x68, 0x69} under %#v when held in
          // a std::vector<std::uint8_t>.
          if (sharpV_) {
            a.typeName(out_);
            out_.push_back('{');
            for (std::size_t i = 0; i < b.size(); ++i) {
              if (i > 0) out_ += ", ";
              // Without the cast, a byte of 0x80 or more would be sign-extended where char is
              // signed and print as a huge number.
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
            // Each byte becomes a uint8 operand of its own, so an unsuitable verb is reported per
            // byte: %t on the byte 104 gives [%!t(uint8=104)].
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
      // An error with the text boom prints as &{boom} while BadVerb echoes it, and as
      // &errors.errorString{s:"boom"} under %#v.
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
      // fn receives the whole Arg, not just obj, because it needs typeName for opening texts and
      // mismatch messages.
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
// Maps end with the same bracket as lists in both forms, so the two must change together.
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

// True means that only & was written and the caller must print the pointee next. False means that
// the address is already out and the caller must print nothing more.
bool Printer::PointerPrefix(const void* address, const Arg& self) {
  if (depth_ == 0) {
    out_.push_back('&');
    return true;
  }
  VerbWriter f{*this, out_};
  if (sharpV_) {
    out_.push_back('(');
    self.typeName(out_);
    out_ += ")(";
    f.Hex0x(reinterpret_cast<std::uintptr_t>(address), true);
    out_.push_back(')');
  } else {
    // The # flag drops the leading 0x.
    f.Hex0x(reinterpret_cast<std::uintptr_t>(address), !sharp_);
  }
  return false;
}

void Printer::Address(const void* address, const Arg& self, char32_t verb) {
  VerbWriter f{*this, out_};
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
      // Rewraps the address as an unsigned number so that PrintArg applies the integer verbs,
      // keeping the pointer's type name.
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
  // The separator and name must go out before the value, and the index advances once per field.
  p_.RecordField(index_++, name);
  p_.PrintArg(a, verb_);
}
}  // namespace taskweave::common::gofmt
