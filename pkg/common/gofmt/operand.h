// Operands of the Go-style formatter: a light view (Arg) of each operand, the formatting state
// (Printer) that custom formatters print through, and the rules that map C++ types to Go's
// text forms and type names. Included through gofmt.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace google::protobuf {
// Forward declarations keep the protobuf headers out of this one. The checks below get by with an
// incomplete Message, since std::is_base_of_v needs only the derived type to be complete.
class Message;
class EnumDescriptor;
template <typename T>
struct is_proto_enum;
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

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
  // Type-erased operand: fn casts obj back to the type it was instantiated for, so both must be
  // set together from the same type.
  struct Custom {
    const void* obj;
    void (*fn)(const Arg& self, Printer& p, char32_t verb);
  };

  Kind kind = Kind::kNil;
  // Appends the Go type name (for %T and mismatch texts); null for untyped nil.
  void (*typeName)(std::string& out) = nullptr;
  // kind says which member is live: b for kBool, i for kInt and kDuration, u for kUint, f for both
  // float kinds, s for kString, kBytes and kError, c for kCustom. The two nil kinds use none.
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

// Formatting state during one call. Custom operand formatters use it to print their parts.
class Printer {
 public:
  // Keeps a reference only, so the string must outlive the printer. Output is appended after
  // whatever the string already holds.
  explicit Printer(std::string& out) : out_(out) {}

  // Prints an operand with a verb under the current flags.
  void PrintArg(const Arg& a, char32_t verb);
  // Prints text as a string operand with a verb (%v %s %q %x %X; others are mismatches of self).
  void PrintString(std::string_view s, char32_t verb, const Arg& self);
  // Writes "%!v(type=value)" for a verb that does not suit the operand.
  void BadVerb(const Arg& a, char32_t verb);
  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  std::string& Out() { return out_; }

  // Composite values: lists, maps, records. Open writes the opening text (with the type name
  // under %#v), Item/Key the separators, Close the closing text.
  void OpenList(const Arg& self);
  // The index decides the separator: 0 writes none, so callers must count from 0 for each list or
  // map.
  void ListItem(std::size_t index);
  void CloseList();
  void OpenMap(const Arg& self);
  void MapKey(std::size_t index);
  void MapValue();
  void CloseMap();
  void OpenRecord(const Arg& self);
  void RecordField(std::size_t index, std::string_view name);
  void CloseRecord();
  // A pointer to a composite prints "&value" at the top level, the address below it.
  bool PointerPrefix(const void* address, const Arg& self);
  // A pointer to anything else prints its address.
  void Address(const void* address, const Arg& self, char32_t verb);

  bool SharpV() const { return sharpV_; }
  bool PlusV() const { return plusV_; }
  int Depth() const { return depth_; }
  // Callers pair Enter and Leave around the parts of a composite. Pointers to composites are
  // followed only at depth 0, so a structure that points back to itself does not recurse through
  // them.
  void Enter() { ++depth_; }
  void Leave() { --depth_; }

  // Flags of the current verb.
  int wid_ = 0;
  int prec_ = 0;
  // Zero is also a valid width or precision, so these flags tell an explicit 0 from an absent one.
  bool widPresent_ = false;
  bool precPresent_ = false;
  bool minus_ = false;
  bool plus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  // plusV_ adds field names to records. sharpV_ adds them too, along with type names, and makes
  // strings print quoted.
  bool plusV_ = false;
  bool sharpV_ = false;
  // Set while BadVerb echoes the operand it rejected; it changes how kError operands print.
  bool erroring_ = false;
  int depth_ = 0;

  // Leaves erroring_ and depth_ alone, because they track where printing stands rather than the
  // current verb.
  void ClearFlags() {
    wid_ = prec_ = 0;
    widPresent_ = precPresent_ = minus_ = plus_ = sharp_ = space_ = zero_ = plusV_ = sharpV_ =
        false;
  }

 private:
  std::string& out_;
};

// Field lister handed to a record's FormatFields.
class Fields {
 public:
  Fields(Printer& p, char32_t verb) : p_(p), verb_(verb) {}
  template <class T>
  Fields& operator()(std::string_view name, const T& value);

 private:
  void Field(std::string_view name, const Arg& a);
  Printer& p_;
  char32_t verb_;
  // Counts the fields of one record so that the first gets no separator; each record therefore
  // needs its own Fields object.
  std::size_t index_ = 0;
};

namespace detail {

template <class T>
struct TypeName;

// Gives each type a plain function whose address fits Arg::typeName, so the name is built only
// when something prints it.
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
template <class T>
concept Record = requires(const T& t, Fields& f) {
  t.FormatFields(f);
};
template <class T>
concept NamedType = requires {
  std::string_view(T::kGoTypeName);
};
// A set has key_type but no mapped_type, so it fails this test and prints as a list.
template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
  t.end();
};
// std::begin and std::end also accept built-in arrays, which have no member begin.
template <class T>
concept RangeLike = requires(const T& t) {
  std::begin(t);
  std::end(t);
};
template <class T>
concept ProtoMessage = std::is_base_of_v<google::protobuf::Message, T>;
// Enums generated from a schema print their value names, as in Go.
template <class T>
concept ProtoEnum = std::is_enum_v<T> && requires {
  requires google::protobuf::is_proto_enum<T>::value;
};
// Matches the bare type only, so callers strip const and volatile first.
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
// signed char is left out: a vector of it prints as a list of int8 numbers, not as bytes.
template <class T>
concept ByteLike =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::byte> || std::is_same_v<T, char>;
// Decides which pointers may be followed to their contents. Strings and paths are ranges too but
// are excluded because they print as text; a const std::string* therefore prints as an address.
template <class T>
concept Composite = Record<T> || MapLike<T> ||
    (RangeLike<T> && !LowerStringer<T> && !std::is_convertible_v<const T&, std::string_view>);

// Formatters implemented in the package's .cc files.
void FormatProto(const Arg& self, Printer& p, char32_t verb);
void FormatEnumValue(const google::protobuf::EnumDescriptor* desc, int value, const Arg& self,
                     Printer& p, char32_t verb);
// "ns::sub::Name" → "sub.Name", the Go-style name of a C++ type.
void AppendCppTypeName(const std::type_info& info, std::string& out);
void FormatTimePoint(const Arg& self, Printer& p, char32_t verb);
void Format(std::string& out, std::string_view format, const Arg* args, std::size_t n);
void Print(std::string& out, const Arg* args, std::size_t n, bool line);

// Declared ahead of the formatters because the two depend on each other: formatters call it for
// their elements, and its body takes their addresses.
template <class T>
Arg MakeArg(const T& v);

// String() supplies the text for the verbs that suit text. Any other verb goes to BadVerb, which
// calls back here with v, so the text still appears inside the mismatch message.
template <class T>
void FormatStringer(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  if (!p.SharpV() && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    p.PrintString(v.String(), verb, self);
  } else if (verb == 'v') {
    // Reached under %#v: the String() result is printed as a quoted literal, and the type's fields
    // are not shown.
    p.PrintString(v.String(), 'q', self);
  } else {
    p.BadVerb(self, verb);
  }
}

// T is needed only to find the descriptor; the rest of the work goes to one shared function that
// takes the value as an int.
template <class T>
void FormatProtoEnum(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  FormatEnumValue(google::protobuf::GetEnumDescriptor<T>(), static_cast<int>(v), self, p, verb);
}

template <class T>
void FormatLowerStringer(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  // No verb check is needed here, since PrintString reports unsuitable verbs against self.
  p.PrintString(v.string(), verb, self);
}

// The verb is handed to the lister, so fields print under the record's own verb and flags. A
// record with a=1 and b=2 gives {1 2} under %v and {a:1 b:2} under %+v. Enter comes before
// FormatFields so that pointer fields see a depth above 0.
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
  // The const reference keeps an element that the iterator returns by value alive until PrintArg
  // is done with the Arg that points at it.
  for (const auto& e : v) {
    p.ListItem(i++);
    p.PrintArg(MakeArg(e), verb);
  }
  p.Leave();
  p.CloseList();
}

// Collects pointers to the entries and sorts those, so no key or value is copied. The map must not
// change until printing ends. An unordered map with b=2 and a=1 prints map[a:1 b:2].
template <class T>
void FormatMap(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  using Entry = const typename T::value_type*;
  // Keys print sorted, as in Go; ordered maps already are.
  std::vector<Entry> entries;
  entries.reserve(v.size());
  for (const auto& e : v) entries.push_back(&e);
  // A type with key_compare keeps its own order, so a std::map using std::greater prints
  // descending. Other maps need operator< on their keys, and entries with equal keys may come out
  // in any relative order.
  if constexpr (!requires { typename T::key_compare; }) {
    std::sort(entries.begin(), entries.end(), [](Entry a, Entry b) { return a->first < b->first; });
  }
  p.OpenMap(self);
  p.Enter();
  std::size_t i = 0;
  for (Entry e : entries) {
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
  // When PointerPrefix returns false it has already written the address, so nothing is left to
  // print. The dereference relies on MakeArg having turned null into kTypedNil.
  if (p.PointerPrefix(v, self)) p.PrintArg(MakeArg(*v), verb);
}

// obj holds the pointer's own value, not the address of the pointer variable. It is formatted as a
// number and the pointee is not read.
template <class T>
void FormatAddress(const Arg& self, Printer& p, char32_t verb) {
  p.Address(self.c.obj, self, verb);
}

template <class T>
void FormatTexter(const Arg& self, Printer& p, char32_t verb) {
  const T& v = *static_cast<const T*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    // If Text() returns a temporary string, it lives until this call ends, which is long enough
    // for PrintString. Quoting under %#v happens there too.
    p.PrintString(std::string_view(v.Text()), verb, self);
  } else {
    p.BadVerb(self, verb);
  }
}

inline void NameOf(std::string& out, std::string_view name) { out.append(name); }

// The first match wins, so the order of tests matters: bool and char are integral too, strings are
// also ranges, and maps are ranges as well. Keep special cases ahead of the general ones, and keep
// the result in step with the branches of MakeArg.
template <class T>
struct TypeName {
  static void Append(std::string& out) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      out += "bool";
    } else if constexpr (std::is_same_v<U, char>) {
      // Plain char is named like Go's rune, which is an alias of int32. As the element of a range
      // it is named uint8 instead.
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
      // A plain enum takes the name of its underlying type, so one based on std::uint8_t is uint8.
      // Schema enums skip this and end in the C++ name fallback.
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
      TypeName<typename U::value_type>::Append(out);
    } else if constexpr (IsSmartPtr<U>::value) {
      // Goes through the raw pointer type, so std::unique_ptr<int> is named *int.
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
      out += std::string_view(U::kGoTypeName);
    } else if constexpr (MapLike<U>) {
      // Key and value names recurse: std::map<std::string, int> gives map[string]int.
      out += "map[";
      TypeName<typename U::key_type>::Append(out);
      out += ']';
      TypeName<typename U::mapped_type>::Append(out);
    } else if constexpr (RangeLike<U>) {
      using E = std::remove_cvref_t<decltype(*std::begin(std::declval<const U&>()))>;
      // Built-in arrays come here too, and their length is dropped: int[3] is named []int.
      out += "[]";
      if constexpr (ByteLike<E>) {
        out += "uint8";
      } else {
        TypeName<E>::Append(out);
      }
    } else {
      AppendCppTypeName(typeid(U), out);
    }
  }
};

// Picks the kind at compile time, and the first matching branch wins: a type with both String()
// and FormatFields prints through String(). The result usually points into v or what v refers to,
// so v must stay alive and unchanged until the Arg has been printed.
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
    a.kind = Arg::Kind::kInt;
    // Where char is signed, a lone 'A' lands here and prints as 65 under %v.
    a.i = static_cast<std::int64_t>(v);  // NOLINT(bugprone-signed-char-misuse): int8 is a number
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, std::byte>) {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<std::uint64_t>(v);
  } else if constexpr (ProtoEnum<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatProtoEnum<U>};
  } else if constexpr (std::is_enum_v<U>) {
    // Replaces the whole Arg, type name included, so the enum prints as its number.
    a = MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    // The separate kind remembers the 32-bit size after widening, so 0.1f prints as 0.1 rather
    // than with the extra digits of its double value.
    a.kind = Arg::Kind::kFloat32;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Arg::Kind::kString;
    // Stops at the first NUL or at the end of the array, so the array needs no terminator: a
    // char[8] holding abc gives size 3.
    a.s = {v, ::strnlen(v, std::extent_v<U>)};
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // strlen may not be given null, so a null C string becomes a typed nil and prints <nil>.
    if (v == nullptr) {
      a.kind = Arg::Kind::kTypedNil;
    } else {
      a.kind = Arg::Kind::kString;
      a.s = {v, std::strlen(v)};
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_array_v<U>) {
    std::string_view sv(v);
    a.kind = Arg::Kind::kString;
    a.s = {sv.data(), sv.size()};
  } else if constexpr (std::is_same_v<U, taskweave::Error>) {
    a.kind = Arg::Kind::kError;
    // Only the pointer and size are kept, so Text() must refer to storage that outlives this
    // statement.
    a.s = {v.Text().data(), v.Text().size()};
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Arg::Kind::kDuration;
    // Units finer than a nanosecond are truncated towards zero; 1500 ms is held as 1500000000.
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatTimePoint};
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) {
      a.kind = Arg::Kind::kTypedNil;
    } else {
      // A present value replaces the optional entirely: std::optional<int>(5) has the type name
      // int, while an empty one keeps *int.
      a = MakeArg(*v);
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    // The raw pointer is a temporary, which is fine because the pointer branch stores its value
    // and not its address.
    a = MakeArg(static_cast<const typename U::element_type*>(v.get()));
  } else if constexpr (std::is_pointer_v<U>) {
    using E = std::remove_cv_t<std::remove_pointer_t<U>>;
    if (v == nullptr) {
      // Returns before the branches below, which may dereference v. The type name set above stays,
      // so %#v can print (*int)(nil).
      a.kind = Arg::Kind::kTypedNil;
      return a;
    }
    if constexpr (std::is_same_v<E, taskweave::Error> || ProtoMessage<E> || Stringer<E> ||
                  Texter<E> || LowerStringer<E>) {
      // These print as their value; only the type name shows the pointer.
      a = MakeArg(*v);
      // The name for taskweave::Error already starts with a star, so it is kept; naming U here
      // would give a second one.
      if constexpr (!std::is_same_v<E, taskweave::Error>) a.typeName = &AppendTypeName<U>;
    } else if constexpr (Composite<E>) {
      a.kind = Arg::Kind::kCustom;
      a.c = {v, &FormatPointer<E>};
    } else {
      a.kind = Arg::Kind::kCustom;
      a.c = {v, &FormatAddress<E>};
    }
  } else if constexpr (ProtoMessage<U>) {
    a.kind = Arg::Kind::kCustom;
    // FormatProto is not a template and sees only a void pointer, so the address stored must be
    // that of the Message base. Storing &v directly would be wrong if the base sat at another
    // offset.
    a.c = {static_cast<const google::protobuf::Message*>(&v), &FormatProto};
  } else if constexpr (Stringer<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatStringer<U>};
  } else if constexpr (Texter<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatTexter<U>};
  } else if constexpr (Record<U>) {
    a.kind = Arg::Kind::kCustom;
    a.c = {&v, &FormatRecord<U>};
  } else if constexpr (MapLike<U>) {
    a.kind = Arg::Kind::kCustom;
    // Must come before the range branch, because a map is also a range and would otherwise print
    // as a list of pairs.
    a.c = {&v, &FormatMap<U>};
  } else if constexpr (LowerStringer<U>) {
    a.kind = Arg::Kind::kCustom;
    // Must come before the range branch: a filesystem path iterates over paths, so printing one as
    // a list would recurse without end.
    a.c = {&v, &FormatLowerStringer<U>};
  } else if constexpr (RangeLike<U>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    // Bytes are viewed in place, which needs data() and size(). A std::list of bytes or a built-in
    // std::uint8_t array has neither and prints element by element through FormatList.
    if constexpr (ByteLike<E> && requires {
                    v.data();
                    v.size();
                  }) {
      a.kind = Arg::Kind::kBytes;
      a.s = {reinterpret_cast<const char*>(v.data()), v.size()};
    } else {
      a.kind = Arg::Kind::kCustom;
      a.c = {&v, &FormatList<U>};
    }
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(U) == 0, "gofmt: operand type has no text form");
  }
  return a;
}

}  // namespace detail

template <class T>
Fields& Fields::operator()(std::string_view name, const T& value) {
  // Field prints at once, so value need only live for this call and may be a temporary. Returning
  // *this lets calls be chained.
  Field(name, detail::MakeArg(value));
  return *this;
}

}  // namespace taskweave::common::gofmt
