// Capture of formatter operands: MakeArg turns any supported value into an Arg view (scalars
// and texts inline, other values as a pointer and a formatter instantiated for their type).
// The formatters of composite values (lists, maps, records, pointers) print through Printer.
#pragma once

#include <vector>

#include "pkg/common/gofmt/arg.h"
#include "pkg/common/gofmt/printer.h"
#include "pkg/common/gofmt/type_name.h"

namespace taskweave::common::gofmt {
namespace detail {

// Formatters implemented in the package's .cc files.
void FormatProto(const Arg& self, Printer& p, char32_t verb);
void FormatEnumValue(const google::protobuf::EnumDescriptor* desc, int value, const Arg& self,
                     Printer& p, char32_t verb);
void FormatTimePoint(const Arg& self, Printer& p, char32_t verb);
// Sorts map entries (opaque pointers) by a key comparison.
void SortEntries(std::vector<const void*>& entries, bool (*less)(const void*, const void*));

// Declared early because the formatters below call it for their elements, which may be composites
// themselves.
template <class T>
Arg MakeArg(const T& v);

// Prints the result of String() for the text verbs. When SharpV() holds, v is printed as q, so the
// text up comes out as "up" in quotes.
template <class T>
void FormatStringer(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  if (!p.SharpV() && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    p.PrintString(v.String(), verb, self);
  } else if (verb == 'v') {
    p.PrintString(v.String(), 'q', self);
  } else {
    p.BadVerb(self, verb);
  }
}

template <class T>
void FormatProtoEnum(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  // Only the descriptor lookup depends on T; the rest is shared code behind a plain int.
  FormatEnumValue(google::protobuf::GetEnumDescriptor<T>(), static_cast<int>(v), self, p, verb);
}

template <class T>
void FormatLowerStringer(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  // The verb is passed on unchecked, unlike in the other text formatters.
  p.PrintString(v.string(), verb, self);
}

// The record lists its own members: FormatFields calls f(name, value) for each, and Fields
// captures the value and prints it. Enter and Leave must stay paired around the members, inside
// the opening and closing text.
template <class T>
void FormatRecord(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  p.OpenRecord(self);
  Fields f(p, verb);
  p.Enter();
  v.FormatFields(f);
  p.Leave();
  p.CloseRecord();
}

template <class T>
void FormatList(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  p.OpenList(self);
  p.Enter();
  std::size_t i = 0;
  for (const auto& e : v) {
    p.ListItem(i++);
    // The Arg may point into e, so it has to be printed before the loop moves on. This also covers
    // iterators that return temporaries, as the reference keeps them alive for one round.
    p.PrintArg(MakeArg(e), verb);
  }
  p.Leave();
  p.CloseList();
}

template <class T>
void FormatMap(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  using Entry = const typename T::value_type*;
  // Keys print sorted, as in Go; ordered maps already are.
  std::vector<const void*> entries;
  entries.reserve(v.size());
  // Addresses avoid copying keys and values; they hold because the map is not changed while
  // printing.
  for (const auto& e : v) entries.push_back(&e);
  // A map with key_compare keeps its own order, so one sorted by std::greater prints descending.
  // Other maps need a key type with operator<.
  if constexpr (!requires { typename T::key_compare; }) {
    SortEntries(entries, [](const void* a, const void* b) {
      return static_cast<Entry>(a)->first < static_cast<Entry>(b)->first;
    });
  }
  p.OpenMap(self);
  p.Enter();
  std::size_t i = 0;
  for (const void* entry : entries) {
    const auto* e = static_cast<Entry>(entry);
    p.MapKey(i++);
    p.PrintArg(MakeArg(e->first), verb);
    p.MapValue();
    p.PrintArg(MakeArg(e->second), verb);
  }
  p.Leave();
  p.CloseMap();
}

// A non-null pointer: "&{...}" for composites at the top level, else the address.
template <class T>
void FormatPointer(const Arg& self, Printer& p, char32_t verb) {
  const T* v = static_cast<const T*>(self.c.obj);
  // PointerPrefix decides whether the pointee follows; when it returns false, the value is not
  // visited.
  if (p.PointerPrefix(v, self)) p.PrintArg(MakeArg(*v), verb);
}

template <class T>
void FormatAddress(const Arg& self, Printer& p, char32_t verb) {
  // Here obj is the pointer being printed, and it is not dereferenced.
  p.Address(self.c.obj, self, verb);
}

template <class T>
void FormatTexter(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    // If Text() returns a temporary string, it lives until the end of this statement, long enough
    // for the view.
    p.PrintString(std::string_view(v.Text()), verb, self);
  } else {
    p.BadVerb(self, verb);
  }
}

// The first matching branch wins at compile time, so their order is part of the behaviour. Bool
// comes before the integers because it is an integral type too, and text comes before ranges
// because std::string can also be iterated. The result mostly points into v instead of copying it.
template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cv_t<T>;
  Arg a;
  a.typeName = &AppendTypeName<U>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
    a.typeName = nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    // A plain char lands here or in the next branch, depending on the platform's signedness; 'A'
    // is the number 65 either way.
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<std::int64_t>(v);  // NOLINT(bugprone-signed-char-misuse): int8 is a number
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, std::byte>) {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<std::uint64_t>(v);
  } else if constexpr (ProtoEnum<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatProtoEnum<U>};
  } else if constexpr (std::is_enum_v<U>) {
    // Overwrites the whole Arg, so the type name becomes that of the underlying integer.
    a = MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Arg::Kind::kFloat32;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Arg::Kind::kString;
    const std::string_view all(v, std::extent_v<U>);
    const std::size_t nul = all.find('\0');
    // Stops at the first NUL: the literal "abc" has four elements and gives size 3. An array with
    // no NUL uses its full extent, so nothing past the end is read.
    a.s = {v, nul == std::string_view::npos ? all.size() : nul};
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      a.kind = Arg::Kind::kTypedNil;
    } else {
      a.kind = Arg::Kind::kString;
      a.s = {v, std::char_traits<char>::length(v)};
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_array_v<U>) {
    std::string_view sv(v);
    a.kind = Arg::Kind::kString;
    a.s = {sv.data(), sv.size()};
  } else if constexpr (std::is_same_v<U, taskweave::Error>) {
    a.kind = Arg::Kind::kError;
    // Only the pointer and size are kept, so Text() must refer to characters that live as long as
    // the error.
    a.s = {v.Text().data(), v.Text().size()};
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Arg::Kind::kDuration;
    // Every unit is brought to nanoseconds: 1500 ms is stored as 1500000000.
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatTimePoint};
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) {
      a.kind = Arg::Kind::kTypedNil;
    } else {
      // A filled optional becomes its value, type name included. An empty one keeps the type name
      // of the optional itself.
      a = MakeArg(*v);
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    // The cast makes a temporary pointer, which is fine because the pointer branches store its
    // value or look at the pointee, never its own address.
    a = MakeArg(static_cast<const typename U::element_type*>(v.get()));
  } else if constexpr (std::is_pointer_v<U>) {
    using E = std::remove_cv_t<std::remove_pointer_t<U>>;
    if (v == nullptr) {
      a.kind = Arg::Kind::kTypedNil;
      return a;
    }
    if constexpr (std::is_same_v<E, taskweave::Error> || ProtoMessage<E> || Stringer<E> ||
                  Texter<E> || LowerStringer<E>) {
      // These print as their value; only the type name shows the pointer.
      a = MakeArg(*v);
      // Restores the pointer type, which the assignment above replaced with that of the pointee.
      // Error is the exception and keeps its own name.
      if constexpr (!std::is_same_v<E, taskweave::Error>) a.typeName = &AppendTypeName<U>;
    } else if constexpr (Composite<E>) {
      a.kind = Arg::Kind::kCustom;
      // The pointer itself is stored, not the address of v, so FormatPointer gets the pointee
      // directly.
      a.c = {v, &FormatPointer<E>};
    } else {
      a.kind = Arg::Kind::kCustom;
      a.c = {v, &FormatAddress<E>};
    }
  } else if constexpr (ProtoMessage<U>) {
    a.kind = Arg::Kind::kCustom;
    // FormatProto casts obj back to Message, so it must be stored as exactly that base; a void
    // pointer carries no type to adjust the address by.
    a.c = {static_cast<const google::protobuf::Message*>(&v), &FormatProto};
  } else if constexpr (Stringer<U>) {
    // Tested before records, maps and ranges, so a type with its own text prints that text even if
    // it also has fields or elements.
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatStringer<U>};
  } else if constexpr (Texter<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatTexter<U>};
  } else if constexpr (Record<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatRecord<U>};
  } else if constexpr (MapLike<U>) {
    // Maps are ranges too; taken any later, they would print as lists of pairs.
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatMap<U>};
  } else if constexpr (LowerStringer<U>) {
    // Must precede the range branch: a std::filesystem::path has string() but also iterates over
    // paths, so listing it would recurse without end.
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatLowerStringer<U>};
  } else if constexpr (RangeLike<U>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    if constexpr (ByteLike<E> && requires {
                    v.data();
                    v.size();
                  }) {
      // Needs contiguous storage, shown by data() and size(). Byte elements in a container without
      // them print as an ordinary list.
      a.kind = Arg::Kind::kBytes;
      a.s = {reinterpret_cast<const char*>(v.data()), v.size()};
    } else {
      a.kind = Arg::Kind::kCustom;
      a.c = {&v, &FormatList<U>};
    }
  } else {
    // The condition depends on U, so it fails only for a type that really reaches this branch.
    static_assert(sizeof(U) == 0, "gofmt: operand type has no text form");
  }
  return a;
}

}  // namespace detail

template <class T>
Fields& Fields::operator()(std::string_view name, const T& value) {
  // The Arg is a temporary that may point into value; both outlive this call. Returning *this lets
  // a record chain its fields.
  Field(name, detail::MakeArg(value));
  return *this;
}

}  // namespace taskweave::common::gofmt
