// Typed fields of a log entry. A Field refers to the caller's data (texts, errors, objects)
// without copying it: it is valid for the call it is passed to. `With` encodes its fields at
// once, so a derived logger never refers to the caller's data.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/common/gofmt/capture.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger {

enum class FieldKind : uint8_t {
  kString,      // text
  kByteString,  // byte text
  kBinary,      // binary data
  kError,       // an error, written as its message
  kStringer,    // a value with a text form, produced at encode time
  kBool,
  kInt,   // signed integers of every width
  kUint,  // unsigned integers of every width
  kFloat64,
  kFloat32,
  kDuration,
  kTime,
  kArray,  // the kinds below are never written in a run-log line
  kObject,
  kReflect,
  kComplex,
  kNamespace,
};

struct Field {
  std::string_view key;
  FieldKind kind = FieldKind::kString;
  int64_t integer = 0;  // kInt, kUint (bit pattern), kBool, kDuration (ns), kTime (ns since epoch)
  double number = 0;    // kFloat64, kFloat32 (widened)
  std::string_view text;         // kString, kByteString, kBinary, kError
  const void* object = nullptr;  // kStringer
  void (*append)(std::string& out, const void* object) = nullptr;  // kStringer
};

inline Field MakeField(std::string_view key, FieldKind kind) {
  Field f;
  f.key = key;
  f.kind = kind;
  return f;
}

inline Field String(std::string_view key, std::string_view value) {
  Field f = MakeField(key, FieldKind::kString);
  f.text = value;
  return f;
}
inline Field ByteString(std::string_view key, std::string_view bytes) {
  Field f = MakeField(key, FieldKind::kByteString);
  f.text = bytes;
  return f;
}
inline Field Binary(std::string_view key, std::string_view bytes) {
  Field f = MakeField(key, FieldKind::kBinary);
  f.text = bytes;
  return f;
}
inline Field Bool(std::string_view key, bool value) {
  Field f = MakeField(key, FieldKind::kBool);
  f.integer = value ? 1 : 0;
  return f;
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) inline Field
    Int(std::string_view key, I value) {
  Field f = MakeField(key, std::is_signed_v<I> ? FieldKind::kInt : FieldKind::kUint);
  f.integer = static_cast<int64_t>(value);
  return f;
}
inline Field Int64(std::string_view key, int64_t value) { return Int(key, value); }
inline Field Int32(std::string_view key, int32_t value) { return Int(key, value); }
inline Field Uint64(std::string_view key, uint64_t value) { return Int(key, value); }
inline Field Uint32(std::string_view key, uint32_t value) { return Int(key, value); }
inline Field Float64(std::string_view key, double value) {
  Field f = MakeField(key, FieldKind::kFloat64);
  f.number = value;
  return f;
}
inline Field Float32(std::string_view key, float value) {
  Field f = MakeField(key, FieldKind::kFloat32);
  f.number = static_cast<double>(value);
  return f;
}
template <class Rep, class Period>
inline Field Duration(std::string_view key, std::chrono::duration<Rep, Period> d) {
  Field f = MakeField(key, FieldKind::kDuration);
  f.integer = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return f;
}
inline Field Time(std::string_view key, std::chrono::system_clock::time_point t) {
  Field f = MakeField(key, FieldKind::kTime);
  f.integer = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return f;
}
// An error under the key "error".
inline Field Err(const Error& err) {
  Field f = MakeField("error", FieldKind::kError);
  f.text = err.Text();
  return f;
}
inline Field NamedErr(std::string_view key, const Error& err) {
  Field f = MakeField(key, FieldKind::kError);
  f.text = err.Text();
  return f;
}
// A complex number (never written): Complex128("c", {1, 2}) or any value with real() and
// imag(), such as std::complex<double>.
struct ComplexParts {
  double real = 0;
  double imag = 0;
};
inline Field Complex128(std::string_view key, ComplexParts) {
  return MakeField(key, FieldKind::kComplex);
}
template <class C>
requires requires(const C& c) {
  c.real();
  c.imag();
}
inline Field Complex128(std::string_view key, const C&) {
  return MakeField(key, FieldKind::kComplex);
}
inline Field Namespace(std::string_view key) { return MakeField(key, FieldKind::kNamespace); }

// A value written through its text form (Go's %v, so anything the shared formatter knows:
// String() members, protobuf messages, ...), produced only when the line is encoded, so a
// filtered entry costs nothing.
template <class T>
Field Stringer(std::string_view key, const T& value) {
  Field f = MakeField(key, FieldKind::kStringer);
  f.object = &value;
  f.append = [](std::string& out, const void* p) {
    const common::gofmt::Arg a = common::gofmt::detail::MakeArg(*static_cast<const T*>(p));
    common::gofmt::detail::Format(out, "%v", &a, 1);
  };
  return f;
}

// Any value: picks the kind by type. Lists are arrays and maps and other values without a kind
// are reflected values; the run log writes neither.
template <class T>
Field Any(std::string_view key, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Bool(key, value);
  } else if constexpr (std::is_integral_v<D>) {
    return Int(key, value);
  } else if constexpr (std::is_same_v<D, float>) {
    return Float32(key, value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float64(key, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return String(key, std::string_view(value));
  } else if constexpr (std::is_same_v<D, Error>) {
    return NamedErr(key, value);
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return Time(key, value);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return Duration(key, value);
  } else if constexpr (requires { value.String(); } ||
                       std::is_base_of_v<google::protobuf::Message, D>) {
    return Stringer(key, value);
  } else if constexpr (requires { typename D::mapped_type; }) {
    return MakeField(key, FieldKind::kReflect);
  } else if constexpr (requires {
                         std::begin(value);
                         std::end(value);
                       }) {
    return MakeField(key, FieldKind::kArray);
  } else {
    return MakeField(key, FieldKind::kReflect);
  }
}

}  // namespace taskweave::common::logger
