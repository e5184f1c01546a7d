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
// A type with its own form specialises `jsoncodec::Codec<T>` (see below).
//
// A record that many files encode or decode also declares, after TW_JSON_RECORD,
//   TW_JSON_EXTERN(Foo)
// and its package compiles the codec once, in one .cc file, with TW_JSON_DEFINE(Foo)
// (jsoncodec/instantiate.h); every other caller then only instantiates thin entry points.
//
// This header is light: records include it; callers that encode include jsoncodec/writer.h,
// callers that decode jsoncodec/reader.h (jsoncodec.h has everything, DOM included).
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
//     // Either straight from the text (consumes exactly one value) ...
//     static void Read(Reader& r, MyType& v, ReadContext& ctx);
//     // ... or from a DOM value of it:
//     static void Read(const nlohmann::json& j, MyType& v, ReadContext& ctx);
//     static bool IsEmpty(const MyType& v);           // optional, for kOmitEmpty
//     static std::string_view TypeName();             // optional, for error texts
//   };
template <class T, class Enable = void>
struct Codec;

class Reader;
class ReadContext;

}  // namespace taskweave::common::jsoncodec

// The package name that decode errors put before a record's type name ("types.Instance"). A
// namespace of records declares its own:
//   inline constexpr std::string_view kTwJsonPackage = "types";
inline constexpr std::string_view kTwJsonPackage = {};

namespace taskweave::common::jsoncodec::detail {

// Field and Embed as TW_JSON_RECORD sees them: the same calls, made through objects whose type
// depends on the template parameter of TwJsonFields, so that the field tuple is built only in
// the files that encode or decode the record, not in every file that includes its header.
template <class Lazy>
struct FieldMaker {
  template <class C, class M>
  constexpr FieldDef<C, M> operator()(std::string_view key, M C::*member, unsigned options = kNone,
                                      std::string_view typeName = {}) const {
    return FieldDef<C, M>{key, member, options, typeName};
  }
};

template <class Lazy>
struct EmbedMaker {
  template <class C, class B>
  constexpr EmbedDef<C, B> operator()(B C::*member) const {
    return EmbedDef<C, B>{member};
  }
};

}  // namespace taskweave::common::jsoncodec::detail

// Declares the JSON fields of a record; use in the record's namespace. Inside the list the
// names of this header (Field, Embed, kOmitEmpty, kString) need no qualification.
// The block-scope Field and Embed hide same-named entities of enclosing namespaces (a record
// declared inside namespace `logger` must not find `logger::Field`). TwJsonFields is a template
// (its parameter is never deduced; the argument still converts from a derived record's pointer),
// so its body is instantiated only where a codec calls it.
#define TW_JSON_RECORD(Type, ...)                                                             \
  template <class TwJsonLazy = Type>                                                          \
  [[maybe_unused]] constexpr auto TwJsonFields(const Type*) {                                 \
    using namespace ::taskweave::common::jsoncodec;                                           \
    [[maybe_unused]] constexpr ::taskweave::common::jsoncodec::detail::EmbedMaker<TwJsonLazy> \
        Embed{};                                                                              \
    [[maybe_unused]] constexpr ::taskweave::common::jsoncodec::detail::FieldMaker<TwJsonLazy> \
        Field{};                                                                              \
    return std::make_tuple(__VA_ARGS__);                                                      \
  }                                                                                           \
  [[maybe_unused]] constexpr std::string_view TwJsonName(const Type*) { return #Type; }       \
  [[maybe_unused]] constexpr std::string_view TwJsonPackage(const Type*) { return kTwJsonPackage; }

// Declares the out-of-line codec of a record (see the top of this header); use in the record's
// namespace, after TW_JSON_RECORD.
#define TW_JSON_EXTERN(Type)                                          \
  void TwJsonWrite(std::string& out, const Type& v);                  \
  void TwJsonRead(::taskweave::common::jsoncodec::Reader& r, Type& v, \
                  ::taskweave::common::jsoncodec::ReadContext& ctx, std::string_view typeName);
