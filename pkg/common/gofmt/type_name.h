// How C++ types map to Go's kinds and type names: the traits that pick an operand's text form,
// and the Go type name that %T and the mismatch texts print ("int", "[]string",
// "map[string]int", "*types.Instance").
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pkg/common/result/result.h"

namespace google::protobuf {
// Declarations alone are enough for the tests below, so this header does not pull in the protobuf
// headers.
class Message;
class EnumDescriptor;
template <typename T>
struct is_proto_enum;
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

namespace taskweave::common::gofmt {

class Fields;

namespace detail {

// Declared ahead of its definition so that AppendTypeName can name it. The definition calls itself
// for element, key and pointee types.
template <class T>
struct TypeName;

template <class T>
void AppendTypeName(std::string& out) {
  TypeName<T>::Append(out);
}

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
// Types that render themselves with string(), such as filesystem paths.
template <class T>
concept LowerStringer = requires(const T& t) {
  { t.string() } -> std::convertible_to<std::string>;
};
template <class T>
concept Texter = requires(const T& t) {
  { t.Text() } -> std::convertible_to<std::string_view>;
};
// Holds for a type that can list its fields to a Fields object; the incomplete Fields suffices
// because it is passed by reference.
template <class T>
concept Record = requires(const T& t, Fields& f) {
  t.FormatFields(f);
};
template <class T>
concept NamedType = requires {
  std::string_view(T::kGoTypeName);
};
// Requiring mapped_type keeps sets out: they have a key_type but no values, and so count as
// ranges.
template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
  t.end();
};
// Broad on purpose of the test itself: strings, arrays and maps match too, so users of it must
// rule those out first.
template <class T>
concept RangeLike = requires(const T& t) {
  std::begin(t);
  std::end(t);
};
// T must be a complete type if it is a class, while the base may stay merely declared.
template <class T>
concept ProtoMessage = std::is_base_of_v<google::protobuf::Message, T>;
// Enums generated from a schema print their value names, as in Go.
template <class T>
concept ProtoEnum = std::is_enum_v<T> && requires {
  requires google::protobuf::is_proto_enum<T>::value;
};
// Matches the exact type without const, which TypeName strips before asking.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
// Signed char is left out, so a vector of it is named "[]int8" and not "[]uint8".
template <class T>
concept ByteLike =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::byte> || std::is_same_v<T, char>;
// Text and paths can also be iterated, so they are excluded to be treated as single values. A
// path's elements are paths again, and walking into them would not end.
template <class T>
concept Composite = Record<T> || MapLike<T> ||
    (RangeLike<T> && !LowerStringer<T> && !std::is_convertible_v<const T&, std::string_view>);

// "ns::sub::Name" → "sub.Name", the Go-style name of a C++ type.
void AppendCppTypeName(const std::type_info& info, std::string& out);

// The first matching branch wins, so the order carries meaning: bool and the character types come
// before the general integers, and strings before ranges.
template <class T>
struct TypeName {
  static void Append(std::string& out) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      out += "bool";
    } else if constexpr (std::is_same_v<U, char>) {
      // A lone char is named like a Go rune, whereas a char inside a range is named as a byte
      // further down.
      out += "int32";
    } else if constexpr (std::is_same_v<U, signed char>) {
      out += "int8";
    } else if constexpr (std::is_same_v<U, unsigned char> || std::is_same_v<U, std::byte>) {
      out += "uint8";
    } else if constexpr (std::is_same_v<U, short>) {
      out += "int16";
    } else if constexpr (std::is_same_v<U, unsigned short>) {
      out += "uint16";
    } else if constexpr (std::is_same_v<U, int> || std::is_same_v<U, long long>) {
      // long long is the system's stand-in for Go's int in records; int64_t (long) is int64.
      out += "int";
    } else if constexpr (std::is_same_v<U, unsigned> || std::is_same_v<U, unsigned long long>) {
      out += "uint";
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      out += "int64";
    } else if constexpr (std::is_integral_v<U>) {
      out += "uint64";
    } else if constexpr (std::is_enum_v<U> && !ProtoEnum<U>) {
      // A plain enum takes the name of its underlying type, so one based on int prints "int".
      // Schema enums skip this branch and reach the C++ name at the end.
      TypeName<std::underlying_type_t<U>>::Append(out);
    } else if constexpr (std::is_same_v<U, float>) {
      out += "float32";
    } else if constexpr (std::is_floating_point_v<U>) {
      out += "float64";
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> ||
                         std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                         LowerStringer<U>) {
      out += "string";
    } else if constexpr (std::is_same_v<U, taskweave::Error>) {
      out += "*errors.errorString";
    } else if constexpr (IsDuration<U>::value) {
      out += "time.Duration";
    } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
      out += "time.Time";
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      out += "<nil>";
    } else if constexpr (IsOptional<U>::value) {
      out += '*';
      // An optional stands for a Go pointer that may be nil: optional<int> gives "*int".
      TypeName<typename U::value_type>::Append(out);
    } else if constexpr (IsSmartPtr<U>::value) {
      // Passes on the raw pointer type, so smart and raw pointers share one naming rule and both
      // print "*" before the pointee.
      TypeName<typename U::element_type*>::Append(out);
    } else if constexpr (std::is_pointer_v<U>) {
      using E = std::remove_cv_t<std::remove_pointer_t<U>>;
      if constexpr (std::is_void_v<E>) {
        out += "unsafe.Pointer";
      } else {
        out += '*';
        TypeName<E>::Append(out);
      }
    } else if constexpr (NamedType<U>) {
      // Stands before the map and range branches, so that a container with its own Go name prints
      // that and not its structure.
      out += std::string_view(U::kGoTypeName);
    } else if constexpr (MapLike<U>) {
      out += "map[";
      TypeName<typename U::key_type>::Append(out);
      out += ']';
      // Nested types build up in order: a map from string to vector<int> gives "map[string][]int".
      TypeName<typename U::mapped_type>::Append(out);
    } else if constexpr (RangeLike<U>) {
      using E = std::remove_cvref_t<decltype(*std::begin(std::declval<const U&>()))>;
      out += "[]";
      // Bytes are caught here because vector<char> would otherwise come out as "[]int32".
      if constexpr (ByteLike<E>) {
        out += "uint8";
      } else {
        TypeName<E>::Append(out);
      }
    } else {
      // Remaining types, such as records without a Go name, are named from their C++ namespace and
      // class.
      AppendCppTypeName(typeid(U), out);
    }
  }
};

}  // namespace detail
}  // namespace taskweave::common::gofmt
