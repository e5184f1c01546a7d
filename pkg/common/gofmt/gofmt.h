// Go-style text forms: printf-style formatting with Go's verbs and mismatch texts, Go's
// duration, float, quoting and time-layout texts, and gRPC error texts.
//
// Sprintf/Appendf type-erase their operands into a small stack array of Arg views and do the
// work in one non-template function, so formatting an integer or a string allocates nothing
// beyond the growth of the output. All functions are pure and may run concurrently.
//
// Operands: bool, integers, float (printed at 32 bits), double, strings, taskweave::Error,
// std::chrono durations and system_clock time points, std::optional, pointers and smart
// pointers, nullptr, ranges ("[a b]"), maps ("map[k:v]" with sorted keys), protobuf messages
// (their short text form), types with `std::string String() const`, and records that list their
// fields with `void FormatFields(gofmt::Fields& f) const { f("Name", name)("Age", age); }`
// (optionally naming their type with `static constexpr std::string_view kGoTypeName`).
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/gofmt/capture.h"
#include "pkg/common/gofmt/forms.h"

namespace taskweave::common::gofmt {

// Appends Go's fmt.Sprintf(format, args...) to out.
template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, format, nullptr, 0);
  } else {
    const Arg arr[] = {detail::MakeArg(args)...};
    detail::Format(out, format, arr, sizeof...(A));
  }
}

// Go's fmt.Sprintf. An empty format with operands prints them as Sprint does.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  // One allocation for most texts instead of several growth steps; short texts stay inline.
  if (format.size() > 12) out.reserve(format.size() + 16 * sizeof...(A));
  Appendf(out, format, args...);
  return out;
}

// Go's fmt.Sprint: operands in their %v form, a space between two operands when neither is a
// string.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg arr[] = {detail::MakeArg(args)...};
    detail::Print(out, arr, sizeof...(A), false);
  }
  return out;
}

// Go's fmt.Sprintln: operands in their %v form separated by spaces, then a newline.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg arr[] = {detail::MakeArg(args)...};
    detail::Print(out, arr, sizeof...(A), true);
  } else {
    out.push_back('\n');
  }
  return out;
}

}  // namespace taskweave::common::gofmt
