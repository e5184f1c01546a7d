// Arg: the light view of one operand of the Go-style formatter, and the formatter's
// non-template entry points over arrays of them. Capturing an operand (capture.h) fills an Arg
// on the stack; everything else happens in the package's .cc files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taskweave::common::gofmt {

class Printer;

// A view of one operand. It refers to the operand, which must outlive the formatting call.
struct Arg {
  enum class Kind : std::uint8_t {
    kNil,       // untyped nil (nullptr)
    kTypedNil,  // absent optional, null pointer
    kBool,
    kInt,
    kUint,
    kFloat32,
    kFloat64,
    kString,
    kBytes,
    kError,
    kDuration,  // i = nanoseconds
    kCustom,    // fn formats obj
  };
  struct Str {
    const char* data;
    std::size_t size;
  };
  struct Custom {
    const void* obj;
    void (*fn)(const Arg& self, Printer& p, char32_t verb);
  };

  Kind kind = Kind::kNil;
  // Appends the Go type name (for %T and mismatch texts); null for untyped nil.
  void (*typeName)(std::string& out) = nullptr;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    Str s;
    Custom c;
  };

  Arg() : u(0) {}
  std::string_view Sv() const { return {s.data, s.size}; }
};

namespace detail {

// Go's fmt.Sprintf over captured operands, appended to out.
void Format(std::string& out, std::string_view format, const Arg* args, std::size_t n);
// Go's fmt.Sprint (line: Sprintln) over captured operands, appended to out.
void Print(std::string& out, const Arg* args, std::size_t n, bool line);

}  // namespace detail
}  // namespace taskweave::common::gofmt
