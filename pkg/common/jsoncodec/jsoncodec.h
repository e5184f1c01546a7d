// JSON codec for the system's wire records, following the conventions of Go's encoding/json so
// that every text matches what the other components of the platform write and read.
//
// Writing (direct string building, no DOM): members in declaration order; map keys sorted;
// kOmitEmpty only where a field is marked; std::optional / std::shared_ptr / std::unique_ptr
// absent → null, std::optional<std::vector|map> present but empty → []/{}; a plain
// std::vector / std::map is always an array / object; Bytes as padded standard base64;
// <, >, &, U+2028, U+2029 escaped; invalid UTF-8 → \ufffd; floats in their shortest form
// (exponent form below 1e-6 and from 1e21); nlohmann::json members pass through with sorted keys.
//
// Reading (over nlohmann's parser): exact key first, else an ASCII case-insensitive match; the
// last duplicate wins; unknown keys are ignored; null resets pointer-like members (optional,
// shared_ptr, lists, maps, nlohmann::json) and leaves every other member unchanged; a fraction,
// exponent or out-of-range number into an integer member is an error. A type mismatch is noted
// and decoding goes on; the first such error is returned, in Go's wording.
//
// All functions are reentrant; nothing here has shared mutable state beyond per-type tables
// built once on first use.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

// ---------------------------------------------------------------------------------------------
// Text building blocks (jsoncodec.cc).

// Appends s as a quoted JSON string with Go's escapes.
void AppendString(std::string& out, std::string_view s);
// Go's float64 / float32 JSON forms. NaN and infinities are written as null and make
// TryMarshal fail with "json: unsupported value: NaN".
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);
// Quoted padded standard base64.
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size);
// A DOM value in Go's form (sorted keys, Go escapes and floats).
void AppendJsonValue(std::string& out, const nlohmann::json& j);
// RawMessage text compacted with HTML escapes; empty → null.
void AppendRaw(std::string& out, std::string_view raw);

// Parses text with Go's input rules (invalid UTF-8 and lone surrogates in strings become
// U+FFFD) and Go's syntax error texts ("unexpected end of JSON input", "invalid character ...").
Result<nlohmann::json> Parse(std::string_view text);

// Base64 (standard, padded; \r and \n ignored). On failure *badOffset is the first bad byte.
bool DecodeBase64(std::string_view in, Bytes& out, std::size_t* badOffset);
// Unquoted standard base64 of data, and its inverse with Go's error text
// ("illegal base64 data at input byte N").
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

namespace detail {
// Set by AppendFloat* when a value has no JSON form; TryMarshal checks it.
void NoteUnsupported(std::string_view what);
std::optional<std::string> TakeUnsupported();
}  // namespace detail

// The literal texts of the fractional and exponent numbers of a parsed document, so that error
// texts show a number as it was written ("number 1e2").
using FloatLiterals = std::vector<std::pair<double, std::string>>;

namespace detail {
Result<nlohmann::json> ParseKeepingLiterals(std::string_view text, FloatLiterals* literals);
}  // namespace detail

// Decoding state: the field path for error texts and the first error seen.
class ReadContext {
 public:
  ReadContext() = default;
  // literals: of the document being read. ownsDocument: the document is discarded after the
  // read, so nlohmann::json members may take their subtrees by move (no deep copy).
  ReadContext(const FloatLiterals* literals, bool ownsDocument)
      : literals_(literals), ownsDocument_(ownsDocument) {}
  bool OwnsDocument() const { return ownsDocument_; }

  // "number <literal>" for a number value.
  std::string NumberText(const nlohmann::json& j) const;

  // Go's UnmarshalTypeError: value is "string", "number", "number 1.5", "bool", "array",
  // "object"; goType is the target's type name.
  void TypeError(std::string_view value, std::string_view goType);
  // Any other error (first one kept).
  void Note(Error err);
  bool HasError() const { return first_.has_value(); }
  Status TakeStatus();

  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  std::string_view SwapStruct(std::string_view name) {
    std::string_view old = struct_;
    struct_ = name;
    return old;
  }

 private:
  std::vector<std::string_view> path_;
  std::string_view struct_;
  std::optional<Error> first_;
  const FloatLiterals* literals_ = nullptr;
  bool ownsDocument_ = false;
};

// The kind text of a value for a type error ("string", "number", ...).
std::string_view KindText(const nlohmann::json& j);

// ---------------------------------------------------------------------------------------------
// Type traits.

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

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
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept Record = requires {
  TwJsonFields(static_cast<const T*>(nullptr));
};

template <class T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};

template <class T>
concept CodecHasEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool kIsString =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

}  // namespace detail

// Go's name of a type, for error texts.
template <class T>
std::string TypeName();

// ---------------------------------------------------------------------------------------------
// Writing.

template <class T>
void WriteValue(std::string& out, const T& v, unsigned options = kNone);
template <class T>
bool IsEmptyValue(const T& v);

namespace detail {

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class T>
void WriteMap(std::string& out, const T& m) {
  using K = typename T::key_type;
  out.push_back('{');
  bool first = true;
  auto entry = [&](std::string_view key, const auto& value) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    WriteValue(out, value);
  };
  if constexpr (std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
    for (const auto& [k, val] : m) entry(k, val);  // already in byte order
  } else {
    // Keys sort by their text form.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, val] : m) {
      if constexpr (kIsString<K>) {
        items.emplace_back(std::string(k), &val);
      } else {
        static_assert(Integer<K>, "map keys are strings or integers");
        std::string text;
        AppendInteger(text, k);
        items.emplace_back(std::move(text), &val);
      }
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, val] : items) entry(k, *val);
  }
  out.push_back('}');
}

template <class T>
void WriteFields(std::string& out, const T& v, bool& first);

template <class T, class C, class M>
void WriteOne(std::string& out, const T& v, const FieldDef<C, M>& f, bool& first) {
  const M& member = v.*(f.member);
  if ((f.options & kOmitEmpty) && IsEmptyValue(member)) return;
  if (!first) out.push_back(',');
  first = false;
  AppendString(out, f.key);
  out.push_back(':');
  WriteValue(out, member, f.options);
}

template <class T, class C, class B>
void WriteOne(std::string& out, const T& v, const EmbedDef<C, B>& e, bool& first) {
  WriteFields(out, v.*(e.member), first);
}

template <class T>
void WriteFields(std::string& out, const T& v, bool& first) {
  static constexpr auto kFields = TwJsonFields(static_cast<const T*>(nullptr));
  std::apply([&](const auto&... f) { (WriteOne(out, v, f, first), ...); }, kFields);
}

}  // namespace detail

template <class T>
bool IsEmptyValue(const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    if constexpr (CodecHasEmpty<T>) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (kIsString<T> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map is a nil-able slice/map: empty when absent or of length 0.
    using U = typename T::value_type;
    if constexpr (IsVector<U>::value || IsMap<U>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void WriteValue(std::string& out, const T& v, unsigned options) {
  using namespace detail;
  const bool quoted = (options & kString) != 0;
  if constexpr (HasCodec<T>) {
    Codec<T>::Write(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (quoted) out.push_back('"');
    out.append(v ? "true" : "false");
    if (quoted) out.push_back('"');
  } else if constexpr (std::is_enum_v<T>) {
    WriteValue(out, static_cast<std::underlying_type_t<T>>(v), options);
  } else if constexpr (Integer<T>) {
    if (quoted) out.push_back('"');
    AppendInteger(out, v);
    if (quoted) out.push_back('"');
  } else if constexpr (std::is_same_v<T, double>) {
    if (quoted) out.push_back('"');
    AppendFloat64(out, v);
    if (quoted) out.push_back('"');
  } else if constexpr (std::is_same_v<T, float>) {
    if (quoted) out.push_back('"');
    AppendFloat32(out, v);
    if (quoted) out.push_back('"');
  } else if constexpr (IsDuration<T>::value) {
    WriteValue(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), options);
  } else if constexpr (kIsString<T>) {
    if (quoted) {
      std::string inner;
      AppendString(inner, v);
      AppendString(out, inner);
    } else {
      AppendString(out, v);
    }
  } else if constexpr (std::is_same_v<T, const char*>) {
    AppendString(out, v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendBase64(out, v.data(), v.size());
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    WriteMap(out, v);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (v) {
      WriteValue(out, *v, options);
    } else {
      out.append("null");
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    AppendJsonValue(out, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    AppendRaw(out, v.text);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    WriteFields(out, v, first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare TW_JSON_RECORD or a Codec");
  }
}

// Appends the JSON text of v to out.
template <class T>
void AppendJson(std::string& out, const T& v) {
  WriteValue(out, v);
}

// The JSON text of v (Go's json.Marshal). NaN and infinities are written as null.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(128);
  WriteValue(out, v);
  return out;
}

// As Marshal, but fails as Go does for values without a JSON form (NaN, infinities).
template <class T>
Result<std::string> TryMarshal(const T& v) {
  detail::TakeUnsupported();
  std::string out = Marshal(v);
  if (auto what = detail::TakeUnsupported()) return Fail("json: unsupported value: " + *what);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading.

template <class T>
void ReadValue(const nlohmann::json& j, T& v, ReadContext& ctx, unsigned options = kNone,
               std::string_view typeName = {});

namespace detail {

template <class T>
std::string_view CachedTypeName() {
  static const std::string name = TypeName<T>();
  return name;
}

// Returns whether v was set.
template <class T>
bool ReadInteger(const nlohmann::json& j, T& v, ReadContext& ctx, std::string_view typeName) {
  auto name = [&] { return typeName.empty() ? CachedTypeName<T>() : typeName; };
  auto fail = [&](std::string_view value) {
    ctx.TypeError(value, name());
    return false;
  };
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const std::int64_t n = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
        return fail(ctx.NumberText(j));
      }
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
        return fail(ctx.NumberText(j));
      }
    }
    v = static_cast<T>(n);
    return true;
  }
  if (j.is_number_unsigned()) {
    const std::uint64_t n = j.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return fail(ctx.NumberText(j));
    v = static_cast<T>(n);
    return true;
  }
  if (j.is_number_float()) return fail(ctx.NumberText(j));
  return fail(KindText(j));
}

template <class T>
void ReadFloat(const nlohmann::json& j, T& v, ReadContext& ctx, std::string_view typeName) {
  if (!j.is_number()) {
    return ctx.TypeError(KindText(j), typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  const double d = j.get<double>();
  if constexpr (std::is_same_v<T, float>) {
    // Only values that round to infinity are out of range: the text of the largest float
    // ("3.4028235e+38") lies just above it and must read back.
    constexpr double kFloatOverflow = 0x1.ffffffp127;  // halfway between the largest and 2^128
    if (d >= kFloatOverflow || d <= -kFloatOverflow) {
      return ctx.TypeError(ctx.NumberText(j), typeName.empty() ? CachedTypeName<T>() : typeName);
    }
  }
  v = static_cast<T>(d);
}

// Reads a value carried inside a JSON string (the kString option).
template <class T>
void ReadQuoted(const nlohmann::json& j, T& v, ReadContext& ctx) {
  if (!j.is_string()) {
    ctx.Note(
        Error("json: invalid use of ,string struct tag, trying to unmarshal unquoted value "
              "into " +
              TypeName<T>()));
    return;
  }
  const std::string& s = j.get_ref<const std::string&>();
  auto inner = Parse(s);
  bool ok = inner.has_value();
  if (ok) {
    if constexpr (kIsString<T>) {
      ok = inner->is_string() || inner->is_null();
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = inner->is_boolean() || inner->is_null();
    } else {
      ok = inner->is_number() || inner->is_null();
    }
  }
  if (!ok) {
    std::string quotedText;
    AppendString(quotedText, s);
    ctx.Note(Error("json: invalid use of ,string struct tag, trying to unmarshal " + quotedText +
                   " into " + TypeName<T>()));
    return;
  }
  ReadValue(*inner, v, ctx);
}

template <class T>
struct RecordTable {
  using Reader = std::function<void(const nlohmann::json&, T&, ReadContext&)>;
  struct Entry {
    std::string_view key;
    Reader read;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> exact;
  std::unordered_map<std::string, std::size_t> folded;

  static std::string Fold(std::string_view s) {
    std::string f(s);
    for (char& c : f) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return f;
  }

  template <class Owner, class C, class M, class Project>
  static void Add(std::vector<typename RecordTable<Owner>::Entry>& list, const FieldDef<C, M>& f,
                  Project project) {
    list.push_back({f.key, [f, project](const nlohmann::json& j, Owner& o, ReadContext& ctx) {
                      ReadValue(j, project(o).*(f.member), ctx, f.options, f.typeName);
                    }});
  }

  template <class Owner, class C, class B, class Project>
  static void Add(std::vector<typename RecordTable<Owner>::Entry>& list, const EmbedDef<C, B>& e,
                  Project project) {
    auto inner = [e, project](Owner& o) -> B& { return project(o).*(e.member); };
    std::apply([&](const auto&... f) { (Add<Owner>(list, f, inner), ...); },
               TwJsonFields(static_cast<const B*>(nullptr)));
  }

  static const RecordTable& Get() {
    static const RecordTable table = [] {
      RecordTable t;
      auto self = [](T& o) -> T& { return o; };
      std::apply([&](const auto&... f) { (Add<T>(t.entries, f, self), ...); },
                 TwJsonFields(static_cast<const T*>(nullptr)));
      for (std::size_t i = 0; i < t.entries.size(); ++i) {
        t.exact.emplace(t.entries[i].key, i);
        t.folded.emplace(Fold(t.entries[i].key), i);
      }
      return t;
    }();
    return table;
  }
};

template <class T>
void ReadRecord(const nlohmann::json& j, T& v, ReadContext& ctx, std::string_view typeName) {
  if (!j.is_object()) {
    return ctx.TypeError(KindText(j), typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  const auto& table = RecordTable<T>::Get();
  const std::string_view outer = ctx.SwapStruct(TwJsonName(static_cast<const T*>(nullptr)));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    std::size_t index;
    if (auto e = table.exact.find(key); e != table.exact.end()) {
      index = e->second;
    } else {
      auto f = table.folded.find(RecordTable<T>::Fold(key));
      if (f == table.folded.end()) continue;  // unknown key
      index = f->second;
      if (j.contains(table.entries[index].key)) continue;  // the exact key wins
    }
    const auto& entry = table.entries[index];
    ctx.Push(entry.key);
    entry.read(it.value(), v, ctx);
    ctx.Pop();
  }
  ctx.SwapStruct(outer);
}

template <class K>
bool ParseMapKey(const std::string& text, K& key) {
  if constexpr (kIsString<K>) {
    key = text;
    return true;
  } else {
    auto res = std::from_chars(text.data(), text.data() + text.size(), key);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
  }
}

template <class T>
void ReadMap(const nlohmann::json& j, T& m, ReadContext& ctx, std::string_view typeName) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  if (!j.is_object()) {
    return ctx.TypeError(KindText(j), typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    K key{};
    if (!ParseMapKey(it.key(), key)) {
      ctx.TypeError("number " + it.key(), CachedTypeName<K>());
      continue;
    }
    V value{};
    ctx.Push(it.key());
    ReadValue(it.value(), value, ctx);
    ctx.Pop();
    m.insert_or_assign(std::move(key), std::move(value));
  }
}

}  // namespace detail

template <class T>
void ReadValue(const nlohmann::json& j, T& v, ReadContext& ctx, unsigned options,
               std::string_view typeName) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    Codec<T>::Read(j, v, ctx);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (j.is_null()) {
      v.reset();  // Go sets a pointer to nil
      return;
    }
    if (!v) {
      if constexpr (IsOptional<T>::value) {
        v.emplace();
      } else if constexpr (std::is_same_v<T, std::shared_ptr<typename T::element_type>>) {
        v = std::make_shared<typename T::element_type>();
      } else {
        v = std::make_unique<typename T::element_type>();
      }
    }
    ReadValue(j, *v, ctx, options, typeName);
  } else {
    if (j.is_null()) {
      // null clears nil-able values and leaves the rest unchanged.
      if constexpr (IsVector<T>::value || IsMap<T>::value) {
        v.clear();
      } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        v = nullptr;
      } else if constexpr (std::is_same_v<T, RawMessage>) {
        v.text = "null";
      }
      return;
    }
    if constexpr ((Integer<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool> ||
                   kIsString<T>)) {
      if (options & kString) return ReadQuoted(j, v, ctx);
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return ctx.TypeError(KindText(j), "bool");
      v = j.get<bool>();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (ReadInteger(j, raw, ctx, typeName.empty() ? CachedTypeName<T>() : typeName)) {
        v = static_cast<T>(raw);
      }
    } else if constexpr (Integer<T>) {
      ReadInteger(j, v, ctx, typeName);
    } else if constexpr (std::is_floating_point_v<T>) {
      ReadFloat(j, v, ctx, typeName);
    } else if constexpr (IsDuration<T>::value) {
      std::int64_t ns = 0;
      if (ReadInteger(j, ns, ctx,
                      typeName.empty() ? std::string_view("time.Duration") : typeName)) {
        v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) {
        return ctx.TypeError(KindText(j), typeName.empty() ? "string" : typeName);
      }
      v = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (j.is_string()) {
        std::size_t bad = 0;
        Bytes decoded;
        if (!DecodeBase64(j.get_ref<const std::string&>(), decoded, &bad)) {
          return ctx.Note(Error("illegal base64 data at input byte " + std::to_string(bad)));
        }
        v = std::move(decoded);
      } else if (j.is_array()) {
        v.assign(j.size(), 0);
        for (std::size_t i = 0; i < j.size(); ++i) ReadValue(j[i], v[i], ctx);
      } else {
        ctx.TypeError(KindText(j), typeName.empty() ? "[]uint8" : typeName);
      }
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) {
        return ctx.TypeError(KindText(j), typeName.empty() ? CachedTypeName<T>() : typeName);
      }
      v.clear();
      v.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) ReadValue(j[i], v[i], ctx);
    } else if constexpr (IsMap<T>::value) {
      ReadMap(j, v, ctx, typeName);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      if (ctx.OwnsDocument()) {
        v = std::move(const_cast<nlohmann::json&>(j));  // the document is ours and read once
      } else {
        v = j;
      }
    } else if constexpr (std::is_same_v<T, RawMessage>) {
      v.text = j.dump();
    } else if constexpr (Record<T>) {
      ReadRecord(j, v, ctx, typeName);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: declare TW_JSON_RECORD or a Codec");
    }
  }
}

// Decodes a DOM value into v (for nesting inside hand-written codecs).
template <class T>
Status FromJson(const nlohmann::json& j, T& v) {
  ReadContext ctx;
  ReadValue(j, v, ctx);
  return ctx.TakeStatus();
}

// The DOM form of v (parsed from its JSON text; not for hot paths).
template <class T>
nlohmann::json ToJson(const T& v) {
  return nlohmann::json::parse(Marshal(v), nullptr, /*allow_exceptions=*/false);
}

// Decodes text into v (Go's json.Unmarshal into an existing value).
template <class T>
Status UnmarshalInto(std::string_view text, T& v) {
  FloatLiterals literals;
  auto parsed = detail::ParseKeepingLiterals(text, &literals);
  if (!parsed) return Fail(parsed.error());
  ReadContext ctx(&literals, /*ownsDocument=*/true);
  ReadValue(*parsed, v, ctx);
  return ctx.TakeStatus();
}

// Decodes text into a new value.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T v{};
  if (auto st = UnmarshalInto(text, v); !st) return Fail(st.error());
  return v;
}

// ---------------------------------------------------------------------------------------------

template <class T>
std::string TypeName() {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, long long>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    return "uint";
  } else if constexpr (Integer<T>) {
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
    if constexpr (IsVector<U>::value || IsMap<U>::value) {
      return TypeName<U>();
    } else {
      return "*" + TypeName<U>();
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (Record<T>) {
    const std::string_view package = TwJsonPackage(static_cast<const T*>(nullptr));
    std::string name(TwJsonName(static_cast<const T*>(nullptr)));
    return package.empty() ? name : std::string(package) + "." + name;
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else {
    return "value";
  }
}

}  // namespace taskweave::common::jsoncodec
