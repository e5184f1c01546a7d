// Type classification shared by the JSON writer and reader, and Go's names of types for decode
// error texts. Light: no JSON library here.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::common::jsoncodec {

namespace detail {

// These traits match the exact type: a const or reference-qualified vector falls back to false, so
// strip qualifiers before asking.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Covers ordered and unordered maps alike, so code that branches on it cannot assume any iteration
// order.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
// Matches only the default deleter; a unique_ptr with a custom one is not recognised.
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// An embedded record in a field list, and the type it embeds.
template <class T>
struct EmbedTraits : std::false_type {};
// Base exists only in this specialisation, so test value before naming it.
template <class C, class B>
struct EmbedTraits<EmbedDef<C, B>> : std::true_type {
  using Base = B;
};

// Holds when a TwJsonFields overload accepts a pointer to T. The null pointer only carries the
// type, and the call is not evaluated.
template <class T>
concept Record = requires {
  TwJsonFields(static_cast<const T*>(nullptr));
};

// A record whose codec is compiled once, out of line (TW_JSON_EXTERN).
template <class T>
concept ExternRecord = Record<T> && requires(std::string& out, const T& v) {
  TwJsonWrite(out, v);
};

// sizeof needs a complete type, so a Codec that is declared but not defined for T does not count.
// The specialisation must be visible before the first check for T, as the answer must not change
// within a program.
template <class T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};

// IsEmpty is an optional part of a codec; this detects whether T's codec has one.
template <class T>
concept CodecHasEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
concept CodecHasTypeName = requires {
  { Codec<T>::TypeName() } -> std::convertible_to<std::string_view>;
};

// bool is left out because it has its own JSON form; character types such as char do count as
// integers.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool kIsString =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

}  // namespace detail

// Go's name of a type, for error texts.
template <class T>
std::string TypeName() {
  using namespace detail;
  // Comes first, so a codec's own name wins over the general rules below.
  if constexpr (CodecHasTypeName<T>) {
    return std::string(Codec<T>::TypeName());
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, long long>) {
    // Chosen by type, not width: an eight-byte long is a distinct type and becomes "int64" further
    // down.
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    return "uint";
  } else if constexpr (Integer<T>) {
    // Built from sign and size: a one-byte unsigned type gives "uint8", a four-byte signed one
    // "int32".
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (kIsString<T>) {
    return "string";
  } else if constexpr (IsDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    // Go's slices and maps can be nil themselves, so they take no star: an optional vector of bool
    // is "[]bool", while an optional bool is "*bool".
    if constexpr (IsVector<U>::value || IsMap<U>::value) {
      return TypeName<U>();
    } else {
      return "*" + TypeName<U>();
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (Record<T>) {
    // The null pointers only select the overload for T. A record without a package is named alone,
    // with no leading dot.
    const std::string_view package = TwJsonPackage(static_cast<const T*>(nullptr));
    std::string name(TwJsonName(static_cast<const T*>(nullptr)));
    return package.empty() ? name : std::string(package) + "." + name;
  } else if constexpr (std::is_enum_v<T>) {
    // An enum goes by its underlying integer, so one based on std::uint8_t is "uint8".
    return TypeName<std::underlying_type_t<T>>();
  } else {
    return "value";
  }
}

}  // namespace taskweave::common::jsoncodec
