// How a record declares its JSON form: once, as a list of fields in wire order.
//
//   struct Foo { std::string name; int count = 0; std::optional<std::vector<std::string>> tags; };
//   TW_JSON_RECORD(Foo,
//                  Field("name", &Foo::name),
//                  Field("count", &Foo::count, kOmitEmpty),
//                  Field("tags", &Foo::tags))
//
// The macro goes in the record's own namespace (found by argument-dependent lookup), after the
// struct. `Embed(&Foo::base)` flattens the fields of an embedded record into the
// parent object, as an anonymous struct member does on the wire.
//
// A type with its own form specialises `jsoncodec::Codec<T>` (see jsoncodec.h).
// This header is light: records include it; callers that encode or decode include jsoncodec.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace taskweave::common::jsoncodec {

// Field options.
inline constexpr unsigned kNone = 0;
inline constexpr unsigned kOmitEmpty = 1;  // skipped when false, 0, "", empty list/map, null
inline constexpr unsigned kString = 2;     // number or bool carried inside a JSON string

// Go's int: 64 bits, and named "int" in decode error texts (std::int64_t is named "int64",
// int "int32").
using Int = long long;

// Byte strings: padded standard base64 on the wire.
using Bytes = std::vector<std::uint8_t>;

// JSON text kept as it is (written compacted; an empty one is written as null).
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned options;
  // Type name used in decode error texts; empty means the default name of M.
  std::string_view typeName;
};

template <class C, class B>
struct EmbedDef {
  B C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned options = kNone,
                               std::string_view typeName = {}) {
  return FieldDef<C, M>{key, member, options, typeName};
}

template <class C, class B>
constexpr EmbedDef<C, B> Embed(B C::*member) {
  return EmbedDef<C, B>{member};
}

// Specialise for a type with its own JSON form:
//   template <> struct Codec<MyType> {
//     static void Write(std::string& out, const MyType& v);
//     static void Read(const nlohmann::json& j, MyType& v, ReadContext& ctx);
//     static bool IsEmpty(const MyType& v);  // optional, for kOmitEmpty
//   };
template <class T, class Enable = void>
struct Codec;

}  // namespace taskweave::common::jsoncodec

// The package name that decode errors put before a record's type name ("types.Instance"). A
// namespace of records declares its own:
//   inline constexpr std::string_view kTwJsonPackage = "types";
inline constexpr std::string_view kTwJsonPackage = {};

// Declares the JSON fields of a record; use in the record's namespace. Inside the list the
// names of this header (Field, Embed, kOmitEmpty, kString) need no qualification.
// The block-scope declarations hide same-named entities of enclosing namespaces (a record
// declared inside namespace `logger` must not find `logger::Field`).
#define TW_JSON_RECORD(Type, ...)                                                                \
  [[maybe_unused]] constexpr auto TwJsonFields(const Type*) {                                    \
    using namespace ::taskweave::common::jsoncodec;                                              \
    using ::taskweave::common::jsoncodec::Embed;                                                 \
    using ::taskweave::common::jsoncodec::Field;                                                 \
    [[maybe_unused]] constexpr unsigned kNone = ::taskweave::common::jsoncodec::kNone;           \
    [[maybe_unused]] constexpr unsigned kOmitEmpty = ::taskweave::common::jsoncodec::kOmitEmpty; \
    [[maybe_unused]] constexpr unsigned kString = ::taskweave::common::jsoncodec::kString;       \
    return std::make_tuple(__VA_ARGS__);                                                         \
  }                                                                                              \
  [[maybe_unused]] constexpr std::string_view TwJsonName(const Type*) { return #Type; }          \
  [[maybe_unused]] constexpr std::string_view TwJsonPackage(const Type*) { return kTwJsonPackage; }
