// XML bodies of the object storage protocol: records declare their XML form once, and the
// generic reader and writer follow the conventions the service's peers use.
//
//   struct Owner { std::string ID; std::string DisplayName; };
//   TW_XML_RECORD(Owner, AnyRoot("Owner"), Field("ID", &Owner::ID),
//                 Field("DisplayName", &Owner::DisplayName, kOmitEmpty))
//
// Declaration (in the record's namespace, after the struct): a root (Root("Error") is checked
// when reading; AnyRoot("X") accepts any root and writes X), then the fields in document order:
//   Field("Name", &T::m [, kOmitEmpty])   a child element; "A>B" nests it under A
//   Attr("xsi:type", &T::m [, kOmitEmpty]) an attribute, read by its local name ("type")
//   CharData(&T::m)                       the element's own text
//   Base<B>()                             the fields of the base record B, flattened
// Member types: std::string, bool, integers, floating point, nested records, std::vector<X>
// (repeated elements), std::optional<X> (absent: nothing written), and types with a
// specialisation of xml::Codec<T>.
//
// Reading matches elements and attributes by local name (namespaces are ignored), skips what no
// field names, appends repeated elements to vectors, and stops at the first bad value. Writing
// is compact (no declaration, no indentation) with the standard text escaping (&#34; &#39;
// &amp; &lt; &gt; &#x9; &#xA; &#xD;; characters XML cannot carry become U+FFFD). Reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::strix::xml {

inline constexpr unsigned kNone = 0;
inline constexpr unsigned kOmitEmpty = 1;
inline constexpr unsigned kAttr = 2;
inline constexpr unsigned kCharData = 4;

template <class C, class M>
struct FieldDef {
  std::string_view path;
  M C::*member;
  unsigned options;
};
template <class B>
struct BaseDef {};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view path, M C::*member, unsigned options = kNone) {
  return {path, member, options & ~(kAttr | kCharData)};
}
template <class C, class M>
constexpr FieldDef<C, M> Attr(std::string_view name, M C::*member, unsigned options = kNone) {
  return {name, member, options | kAttr};
}
template <class C, class M>
constexpr FieldDef<C, M> CharData(M C::*member) {
  return {{}, member, kCharData};
}
template <class B>
constexpr BaseDef<B> Base() {
  return {};
}

struct RootDef {
  std::string_view name;
  bool checked;
};
constexpr RootDef Root(std::string_view name) { return {name, true}; }
constexpr RootDef AnyRoot(std::string_view name) { return {name, false}; }

// Specialise for a type with its own text form:
//   template <> struct Codec<T> {
//     static void Write(std::string& out, const T& v);   // unescaped text
//     static Status Read(std::string_view text, T& v);
//     static bool IsEmpty(const T& v);                    // for kOmitEmpty
//   };
template <class T, class Enable = void>
struct Codec;

// --- the parsed document (xml.cc, over pugixml) -----------------------------------------------

class Attribute {
 public:
  Attribute() = default;
  explicit operator bool() const { return a_ != nullptr; }
  std::string_view Name() const;  // local name
  std::string_view Value() const;
  Attribute Next() const;

 private:
  friend class Element;
  explicit Attribute(void* a) : a_(a) {}
  void* a_ = nullptr;
};

class Element {
 public:
  Element() = default;
  explicit operator bool() const { return n_ != nullptr; }
  std::string_view Name() const;  // local name
  // The element's own character data (text and CDATA children, not that of nested elements).
  std::string Text() const;
  Element FirstChild() const;  // the first child element
  Element Next() const;        // the next sibling element
  Attribute FirstAttribute() const;

 private:
  friend class Document;
  explicit Element(void* n) : n_(n) {}
  void* n_ = nullptr;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Parses data. On a syntax error the part read so far stays available and the error reads
  // "XML syntax error on line N: ..."; a document without an element gives "EOF".
  Status Parse(std::string_view data);
  Element Root() const;

 private:
  struct Impl;
  Impl* impl_;
};

// --- text helpers (xml.cc) --------------------------------------------------------------------

void AppendEscaped(std::string& out, std::string_view text);
std::string_view LocalName(std::string_view name);
Status ParseBool(std::string_view text, bool& out);
Status ParseInt(std::string_view text, std::int64_t& out, int bits);
Status ParseUint(std::string_view text, std::uint64_t& out, int bits);
Status ParseFloat(std::string_view text, double& out, int bits);
void AppendFloat(std::string& out, double v, int bits);

// --- record machinery -------------------------------------------------------------------------

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires {
  TwXmlFields(static_cast<const T*>(nullptr));
};
template <class T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};
template <class T>
inline constexpr bool IsOptionalRecord = false;
template <class T>
inline constexpr bool IsOptionalRecord<std::optional<T>> = Record<T>;

template <class T, class F>
void ForEachField(F& f);

template <class T, class C, class M, class F>
void VisitField(const FieldDef<C, M>& d, F& f) {
  f(d);
}
template <class T, class B, class F>
void VisitField(const BaseDef<B>&, F& f) {
  ForEachField<B>(f);
}
template <class T, class F>
void ForEachField(F& f) {
  std::apply([&](const auto&... d) { (VisitField<T>(d, f), ...); },
             TwXmlFields(static_cast<const T*>(nullptr)));
}

// Writing.

template <class T>
void WriteText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendEscaped(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (HasCodec<T>) {
    std::string text;
    Codec<T>::Write(text, v);
    AppendEscaped(out, text);
  } else {
    static_assert(sizeof(T) == 0, "no XML text form for this type");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void WriteRecord(std::string& out, std::string_view name, const T& v);

template <class T>
void WriteElement(std::string& out, std::string_view name, const T& v) {
  if constexpr (IsVector<T>::value) {
    for (const auto& item : v) WriteElement(out, name, item);
  } else if constexpr (IsOptional<T>::value) {
    if (v) WriteElement(out, name, *v);
  } else if constexpr (Record<T>) {
    WriteRecord(out, name, v);
  } else {
    out.push_back('<');
    out.append(name);
    out.push_back('>');
    WriteText(out, v);
    out.append("</");
    out.append(name);
    out.push_back('>');
  }
}

// The open parent elements of "A>B" paths.
class ParentStack {
 public:
  explicit ParentStack(std::string& out) : out_(out) {}
  // Closes and opens parents so that exactly `parents` are open.
  void Set(const std::vector<std::string_view>& parents, bool open);
  void CloseAll();

 private:
  std::string& out_;
  std::vector<std::string_view> stack_;
};

// Splits "A>B>C" into parents {A, B} and the leaf C.
std::string_view SplitPath(std::string_view path, std::vector<std::string_view>& parents);

template <class T>
void WriteRecord(std::string& out, std::string_view name, const T& v) {
  out.push_back('<');
  out.append(name);
  auto attrs = [&](const auto& d) {
    if (!(d.options & kAttr)) return;
    const auto& m = v.*(d.member);
    if ((d.options & kOmitEmpty) && IsEmpty(m)) return;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsOptional<M>::value && !IsOptionalRecord<M>) {
      if (!m) return;
      out.push_back(' ');
      out.append(d.path);
      out.append("=\"");
      WriteText(out, *m);
      out.push_back('"');
    } else if constexpr (!IsVector<M>::value && !Record<M> && !IsOptional<M>::value) {
      out.push_back(' ');
      out.append(d.path);
      out.append("=\"");
      WriteText(out, m);
      out.push_back('"');
    }
  };
  ForEachField<T>(attrs);
  out.push_back('>');
  ParentStack stack(out);
  std::vector<std::string_view> parents;
  auto children = [&](const auto& d) {
    if (d.options & kAttr) return;
    const auto& m = v.*(d.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (d.options & kCharData) {
      if constexpr (!IsVector<M>::value && !Record<M> && !IsOptional<M>::value) WriteText(out, m);
      return;
    }
    const std::string_view leaf = SplitPath(d.path, parents);
    bool present = true;
    if constexpr (IsOptional<M>::value) present = m.has_value();
    stack.Set(parents, present);
    if ((d.options & kOmitEmpty) && IsEmpty(m)) return;
    WriteElement(out, leaf, m);
  };
  ForEachField<T>(children);
  stack.CloseAll();
  out.append("</");
  out.append(name);
  out.push_back('>');
}

// Reading.

template <class T>
Status ReadText(std::string_view text, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v.assign(text);
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = 0;
    Status st = ParseInt(text, n, static_cast<int>(sizeof(T) * 8));
    if (st) v = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    Status st = ParseUint(text, n, static_cast<int>(sizeof(T) * 8));
    if (st) v = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    Status st = ParseFloat(text, d, sizeof(T) == 4 ? 32 : 64);
    if (st) v = static_cast<T>(d);
    return st;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return ReadText(text, *v);
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::Read(text, v);
  } else {
    static_assert(sizeof(T) == 0, "no XML text form for this type");
  }
}

template <class T>
Status ReadRecord(const Element& e, T& v);

template <class T>
Status ReadElement(const Element& e, T& v) {
  if constexpr (IsVector<T>::value) {
    typename T::value_type item{};
    Status st = ReadElement(e, item);
    v.push_back(std::move(item));
    return st;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return ReadElement(e, *v);
  } else if constexpr (Record<T>) {
    return ReadRecord(e, v);
  } else {
    return ReadText(e.Text(), v);
  }
}

// Reads e into m when e's name is the first segment of path and the rest matches below it.
template <class M>
Status ReadPath(const Element& e, std::string_view path, M& m) {
  const auto gt = path.find('>');
  if (e.Name() != path.substr(0, gt)) return Ok();
  if (gt == std::string_view::npos) return ReadElement(e, m);
  for (Element c = e.FirstChild(); c; c = c.Next()) {
    if (Status st = ReadPath(c, path.substr(gt + 1), m); !st) return st;
  }
  return Ok();
}

template <class T>
Status ReadRecord(const Element& e, T& v) {
  Status result;
  for (Attribute a = e.FirstAttribute(); a && result; a = a.Next()) {
    auto attrs = [&](const auto& d) {
      if (!result || !(d.options & kAttr) || LocalName(d.path) != a.Name()) return;
      auto& m = v.*(d.member);
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (!IsVector<M>::value && !Record<M>) result = ReadText(a.Value(), m);
    };
    ForEachField<T>(attrs);
  }
  if (!result) return result;
  auto chars = [&](const auto& d) {
    if (!result || !(d.options & kCharData)) return;
    auto& m = v.*(d.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (!IsVector<M>::value && !Record<M>) result = ReadText(e.Text(), m);
  };
  ForEachField<T>(chars);
  for (Element c = e.FirstChild(); c && result; c = c.Next()) {
    auto children = [&](const auto& d) {
      if (!result || (d.options & (kAttr | kCharData))) return;
      result = ReadPath(c, d.path, v.*(d.member));
    };
    ForEachField<T>(children);
  }
  return result;
}

Status RootMismatch(std::string_view want, std::string_view have);

}  // namespace detail

// The compact XML text of v.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  constexpr RootDef root = TwXmlRoot(static_cast<const T*>(nullptr));
  detail::WriteRecord(out, root.name, v);
  return out;
}

// Fills v from the document; what was read before a failure stays in v.
template <class T>
Status Unmarshal(std::string_view data, T& v) {
  Document doc;
  Status parsed = doc.Parse(data);
  Element root = doc.Root();
  if (!root) return parsed ? Status(Fail("EOF")) : parsed;
  constexpr RootDef def = TwXmlRoot(static_cast<const T*>(nullptr));
  if (def.checked && root.Name() != def.name) return detail::RootMismatch(def.name, root.Name());
  if (Status st = detail::ReadRecord(root, v); !st) return st;
  return parsed;
}

}  // namespace taskweave::strix::xml

// Declares the XML form of a record; use in the record's namespace.
#define TW_XML_RECORD(Type, RootSpec, ...)                                             \
  [[maybe_unused]] constexpr auto TwXmlFields(const Type*) {                           \
    using namespace ::taskweave::strix::xml;                                           \
    return std::make_tuple(__VA_ARGS__);                                               \
  }                                                                                    \
  [[maybe_unused]] constexpr ::taskweave::strix::xml::RootDef TwXmlRoot(const Type*) { \
    using namespace ::taskweave::strix::xml;                                           \
    return RootSpec;                                                                   \
  }
