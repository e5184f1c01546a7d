// How a key record of the metadata store declares its fields: once, in key order, so that
// encoding, decoding and printing walk the same list and cannot drift.
//
//   struct LayerKey : TenantInfo { std::string LayerName; std::int64_t LayerVersion = 0; };
//   TW_KEY_RECORD(LayerKey, Embedded<TenantInfo>("TenantInfo"),
//                 Part("LayerName", &LayerKey::LayerName),
//                 Part("LayerVersion", &LayerKey::LayerVersion))
//
// The macro goes in the record's namespace, after the struct. A part is a text, a bool or an
// integer (signed or unsigned, 8 to 64 bits); a nested record (a member, Nested, or a base
// class, Embedded) gives its own parts where it stands, to any depth. Any other member kind is
// refused at compile time. KeyView prints a key record as Go's %+v does ({TenantInfo:{BusinessID:b
// ...} LayerName:L LayerVersion:3}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "pkg/common/gofmt/capture.h"

namespace taskweave::function_repository::storage::codec {

template <class C, class M>
struct PartDef {
  std::string_view name;
  M C::*member;
};

template <class C, class B>
struct NestedDef {
  std::string_view name;
  B C::*member;
};

// A record embedded as a base class (Go's embedded struct): its parts stand where it is listed.
template <class B>
struct EmbeddedDef {
  std::string_view name;
};

template <class C, class M>
constexpr PartDef<C, M> Part(std::string_view name, M C::*member) {
  static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                    (std::is_integral_v<M> && sizeof(M) <= 8),
                "unsupported type: key parts are texts, bools or integers");
  return {name, member};
}

template <class C, class B>
constexpr NestedDef<C, B> Nested(std::string_view name, B C::*member) {
  return {name, member};
}

template <class B>
constexpr EmbeddedDef<B> Embedded(std::string_view name) {
  return {name};
}

#define TW_KEY_RECORD(Type, ...)                                      \
  [[maybe_unused]] constexpr auto TwKeyFields(const Type*) {          \
    using ::taskweave::function_repository::storage::codec::Embedded; \
    using ::taskweave::function_repository::storage::codec::Nested;   \
    using ::taskweave::function_repository::storage::codec::Part;     \
    return std::make_tuple(__VA_ARGS__);                              \
  }                                                                   \
  [[maybe_unused]] constexpr std::string_view TwKeyName(const Type*) { return #Type; }

template <class T>
concept KeyRecord = requires {
  TwKeyFields(static_cast<const T*>(nullptr));
};

namespace detail {

template <class T>
struct IsNested : std::false_type {};
template <class C, class B>
struct IsNested<NestedDef<C, B>> : std::true_type {};
template <class T>
struct IsEmbedded : std::false_type {};
template <class B>
struct IsEmbedded<EmbeddedDef<B>> : std::true_type {
  using Base = B;
};

}  // namespace detail

// Calls leaf(name, member) for every part of k, nested records walked in place, in key order.
// K may be const (reading) or not (filling). leaf returns false to stop the walk; the result is
// false when it stopped.
template <class K, class Leaf>
bool WalkParts(K& k, Leaf&& leaf) {
  using R = std::remove_const_t<K>;
  static constexpr auto kFields = TwKeyFields(static_cast<const R*>(nullptr));
  return std::apply(
      [&](const auto&... f) {
        return ([&](const auto& def) {
          using D = std::remove_cvref_t<decltype(def)>;
          if constexpr (detail::IsNested<D>::value) {
            return WalkParts(k.*(def.member), leaf);
          } else if constexpr (detail::IsEmbedded<D>::value) {
            using B = typename detail::IsEmbedded<D>::Base;
            using Ref = std::conditional_t<std::is_const_v<K>, const B&, B&>;
            return WalkParts(static_cast<Ref>(k), leaf);
          } else {
            return static_cast<bool>(leaf(def.name, k.*(def.member)));
          }
        }(f) && ...);
      },
      kFields);
}

// A key record as gofmt prints a record: field names, nested records as {...}.
template <KeyRecord K>
struct KeyView {
  const K* key;
  void FormatFields(common::gofmt::Fields& f) const {
    static constexpr auto kFields = TwKeyFields(static_cast<const K*>(nullptr));
    std::apply(
        [&](const auto&... def) {
          (
              [&](const auto& d) {
                using D = std::remove_cvref_t<decltype(d)>;
                if constexpr (detail::IsNested<D>::value) {
                  using B = std::remove_cvref_t<decltype(key->*(d.member))>;
                  f(d.name, KeyView<B>{&(key->*(d.member))});
                } else if constexpr (detail::IsEmbedded<D>::value) {
                  using B = typename detail::IsEmbedded<D>::Base;
                  f(d.name, KeyView<B>{static_cast<const B*>(key)});
                } else {
                  f(d.name, key->*(d.member));
                }
              }(def),
              ...);
        },
        kFields);
  }
};

template <KeyRecord K>
KeyView<K> PrintKey(const K& k) {
  return KeyView<K>{&k};
}

}  // namespace taskweave::function_repository::storage::codec
