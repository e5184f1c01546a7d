// JSON reading for the system's wire records, following Go's encoding/json so that every text
// the other components of the platform write reads as they mean it. Light: only
// <nlohmann/json_fwd.hpp>, for hand-written codecs that take a DOM value.
//
// The whole text is checked first (a syntax error anywhere is reported in Go's words before any
// value is decoded); then values are decoded straight from the text, object keys in document
// order, without building a DOM. Keys: exact key first, else an ASCII case-insensitive match
// (which an exact key anywhere in the same object overrides); the last duplicate wins; unknown
// keys are ignored. null resets pointer-like members (optional, shared_ptr, lists, maps,
// nlohmann::json) and leaves every other member unchanged; a fraction, exponent or
// out-of-range number into an integer member is an error. A type mismatch is noted and decoding
// goes on; the first error in document order is returned, in Go's wording. Strings read as Go
// reads them: invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
//
// A record declared with TW_JSON_EXTERN is read by its package's compiled codec, so callers
// only instantiate the thin entry points below. All functions are reentrant.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/traits.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/ascii.h"

namespace taskweave::common::jsoncodec {

// A cursor over one JSON text that has passed the syntax check (UnmarshalInto does it), so it
// never meets malformed input. Each value is consumed by exactly one call: Skip, Raw, Null,
// Bool, Number, String, or BeginArray/NextElement, BeginObject/NextKey with the members' values.
// Not thread-safe; the text must outlive the reader.
class Reader {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  explicit Reader(std::string_view text) : s_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value.
  Kind Peek() {
    SkipSpace();
    switch (i_ < s_.size() ? s_[i_] : 'n') {
      case 'n':
        return Kind::kNull;
      case 't':
      case 'f':
        return Kind::kBool;
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      default:
        return Kind::kNumber;
    }
  }
  // Offset of the next value in the text.
  std::size_t Position() {
    SkipSpace();
    return i_;
  }

  void Skip();
  // The value's text as written.
  std::string_view Raw();
  void Null();
  bool Bool();
  // A number's literal text.
  std::string_view Number();
  // A string's decoded value; valid until the next call on this reader.
  std::string_view String();

  // Arrays: BeginArray(), then while (NextElement()) { consume one value }.
  void BeginArray();
  bool NextElement();
  // Objects: BeginObject(), then while (NextKey(key)) { consume the member's value }. The key
  // is valid until the next call on this reader.
  void BeginObject();
  bool NextKey(std::string_view& key);

  // Calls visit(context, key) for each key of the object at objectPosition (a Position()
  // taken before its BeginObject), without moving this reader.
  void VisitKeys(std::size_t objectPosition, void (*visit)(void*, std::string_view),
                 void* context) const;

 private:
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string scratch_;  // decoded strings that differ from their text
};

// The literal texts of the fractional and exponent numbers of a parsed DOM document, so that
// error texts show a number as it was written ("number 1e2").
using FloatLiterals = std::vector<std::pair<double, std::string>>;

// Decoding state: the field path for error texts and the first error seen.
class ReadContext {
 public:
  ReadContext() = default;
  // For DOM reading: literals of the document being read; ownsDocument: the document is
  // discarded after the read.
  ReadContext(const FloatLiterals* literals, bool ownsDocument)
      : literals_(literals), ownsDocument_(ownsDocument) {}

  bool OwnsDocument() const { return ownsDocument_; }
  // "number <literal>" for a DOM number value.
  std::string NumberText(const nlohmann::json& j) const;

  // Go's UnmarshalTypeError: value is "string", "number", "number 1.5", "bool", "array",
  // "object"; goType is the target's type name.
  void TypeError(std::string_view value, std::string_view goType);
  // Any other error (first one kept).
  void Note(Error err);
  bool HasError() const { return first_.has_value(); }
  Status TakeStatus();

  // The key path of the value being read; keys must stay valid until popped.
  void Push(std::string_view key) {
    if (depth_ < kInlinePath) {
      path_[depth_] = key;
    } else {
      deeper_.push_back(key);
    }
    ++depth_;
  }
  void Pop() {
    --depth_;
    if (depth_ >= kInlinePath) deeper_.pop_back();
  }
  std::string_view SwapStruct(std::string_view name) {
    std::string_view old = struct_;
    struct_ = name;
    return old;
  }

 private:
  static constexpr std::size_t kInlinePath = 16;
  std::array<std::string_view, kInlinePath> path_{};
  std::vector<std::string_view> deeper_;
  std::size_t depth_ = 0;
  std::string_view struct_;
  std::optional<Error> first_;
  const FloatLiterals* literals_ = nullptr;
  bool ownsDocument_ = false;
};

// The kind text of a value for a type error ("string", "number", ...).
std::string_view KindText(Reader::Kind kind);

template <class T>
void ReadValue(Reader& r, T& v, ReadContext& ctx, unsigned options = kNone,
               std::string_view typeName = {});

namespace detail {

// The syntax check of a whole document, with Go's error texts.
Status CheckDocument(std::string_view text);

// Notes a type mismatch and skips the value.
void Mismatch(Reader& r, ReadContext& ctx, Reader::Kind kind, std::string_view goType);
// Go's number parsing: false for a literal that has no value of the type (fraction or exponent
// into an integer, out of range; underflow of a float reads as zero).
bool ParseFloat(std::string_view literal, double& v);
bool ParseFloat(std::string_view literal, float& v);
// Whether s is a JSON text of one value of kind want (or null), for the string option.
bool QuotedHolds(std::string_view s, Reader::Kind want);
Error QuotedError(std::string_view s, std::string_view goType);
Error UnquotedError(std::string_view goType);
using ::taskweave::common::utils::EqualFoldAscii;

// A DOM value owned without the DOM type being complete here.
struct DomDeleter {
  void operator()(nlohmann::json* j) const;
};
using DomPtr = std::unique_ptr<nlohmann::json, DomDeleter>;
// The next value as a DOM (for codecs that read one).
DomPtr ReadDom(Reader& r);

template <class T>
concept CodecReadsText = requires(Reader& r, T& v, ReadContext& ctx) {
  Codec<T>::Read(r, v, ctx);
};

template <class T>
std::string_view CachedTypeName() {
  static const std::string name = TypeName<T>();
  return name;
}

template <class T>
bool ParseInteger(std::string_view literal, T& v) {
  T n{};
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) return false;
  v = n;
  return true;
}

// Returns whether v was set.
template <class T>
bool ReadInteger(Reader& r, T& v, ReadContext& ctx, std::string_view typeName) {
  const Reader::Kind kind = r.Peek();
  if (kind != Reader::Kind::kNumber) {
    Mismatch(r, ctx, kind, typeName.empty() ? CachedTypeName<T>() : typeName);
    return false;
  }
  const std::string_view literal = r.Number();
  if (!ParseInteger(literal, v)) {
    ctx.TypeError("number " + std::string(literal),
                  typeName.empty() ? CachedTypeName<T>() : typeName);
    return false;
  }
  return true;
}

template <class T>
void ReadFloat(Reader& r, T& v, ReadContext& ctx, std::string_view typeName) {
  const Reader::Kind kind = r.Peek();
  if (kind != Reader::Kind::kNumber) {
    return Mismatch(r, ctx, kind, typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  const std::string_view literal = r.Number();
  using Parsed = std::conditional_t<std::is_same_v<T, float>, float, double>;
  Parsed parsed = 0;
  if (!ParseFloat(literal, parsed)) {
    return ctx.TypeError("number " + std::string(literal),
                         typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  v = static_cast<T>(parsed);
}

// Reads a value carried inside a JSON string (the kString option).
template <class T>
void ReadQuoted(Reader& r, T& v, ReadContext& ctx) {
  if (r.Peek() != Reader::Kind::kString) {
    ctx.Note(UnquotedError(TypeName<T>()));
    return r.Skip();
  }
  const std::string s(r.String());
  constexpr Reader::Kind want = kIsString<T>              ? Reader::Kind::kString
                                : std::is_same_v<T, bool> ? Reader::Kind::kBool
                                                          : Reader::Kind::kNumber;
  if (!QuotedHolds(s, want)) return ctx.Note(QuotedError(s, TypeName<T>()));
  Reader inner(s);
  ReadValue(inner, v, ctx);
}

// Reading of a record's members: one table per record type, built once, with a plain function
// per member (members of embedded records included, reached through a projection).
template <class Owner>
struct FieldEntry {
  std::string_view key;
  void (*read)(Reader&, Owner&, ReadContext&);
};

struct SelfProjection {
  template <class O>
  static O& Get(O& o) {
    return o;
  }
};

template <class Parent, auto Member>
struct MemberProjection {
  template <class O>
  static auto& Get(O& o) {
    return Parent::Get(o).*Member;
  }
};

template <class Sub, std::size_t I>
inline constexpr auto kFieldAt = std::get<I>(TwJsonFields(static_cast<const Sub*>(nullptr)));

template <class Owner, class Projection, class Sub, std::size_t I>
void ReadFieldAt(Reader& r, Owner& o, ReadContext& ctx) {
  constexpr auto& f = kFieldAt<Sub, I>;
  ReadValue(r, Projection::Get(o).*(f.member), ctx, f.options, f.typeName);
}

template <class Owner, class Projection, class Sub>
void AddFields(std::vector<FieldEntry<Owner>>& list);

template <class Owner, class Projection, class Sub, std::size_t I>
void AddField(std::vector<FieldEntry<Owner>>& list) {
  constexpr auto& f = kFieldAt<Sub, I>;
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (EmbedTraits<F>::value) {
    AddFields<Owner, MemberProjection<Projection, f.member>, typename EmbedTraits<F>::Base>(list);
  } else {
    list.push_back({f.key, &ReadFieldAt<Owner, Projection, Sub, I>});
  }
}

template <class Owner, class Projection, class Sub>
void AddFields(std::vector<FieldEntry<Owner>>& list) {
  using Fields = decltype(TwJsonFields(static_cast<const Sub*>(nullptr)));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (AddField<Owner, Projection, Sub, I>(list), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

template <class T>
struct RecordTable {
  std::vector<FieldEntry<T>> entries;

  static const RecordTable& Get() {
    static const RecordTable table = [] {
      RecordTable t;
      AddFields<T, SelfProjection, T>(t.entries);
      return t;
    }();
    return table;
  }

  // Members are usually written in declaration order: try the one after the last match first.
  std::size_t FindExact(std::string_view key, std::size_t next) const {
    if (next < entries.size() && entries[next].key == key) return next;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key == key) return i;
    }
    return kNoField;
  }
  std::size_t FindFolded(std::string_view key) const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (EqualFoldAscii(entries[i].key, key)) return i;
    }
    return kNoField;
  }
  // present[i]: the object has the exact key of entry i. One pass over the object's keys.
  void MarkPresent(const Reader& r, std::size_t object, std::vector<char>& present) const {
    present.assign(entries.size(), 0);
    struct Marking {
      const RecordTable* table;
      std::vector<char>* present;
    } marking{this, &present};
    r.VisitKeys(
        object,
        [](void* context, std::string_view key) {
          auto* m = static_cast<Marking*>(context);
          if (const std::size_t i = m->table->FindExact(key, 0); i != kNoField) {
            (*m->present)[i] = 1;
          }
        },
        &marking);
  }
};

// The members of a record, read here (TW_JSON_DEFINE compiles it once per record).
template <class T>
void ReadRecord(Reader& r, T& v, ReadContext& ctx, std::string_view typeName) {
  const Reader::Kind kind = r.Peek();
  if (kind != Reader::Kind::kObject) {
    return Mismatch(r, ctx, kind, typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  const auto& table = RecordTable<T>::Get();
  const std::string_view outer = ctx.SwapStruct(TwJsonName(static_cast<const T*>(nullptr)));
  const std::size_t object = r.Position();
  r.BeginObject();
  std::string_view key;
  std::size_t next = 0;
  std::vector<char> exactPresent;  // filled at the first case variant
  while (r.NextKey(key)) {
    std::size_t index = table.FindExact(key, next);
    if (index == kNoField) {
      index = table.FindFolded(key);
      if (index != kNoField && exactPresent.empty()) table.MarkPresent(r, object, exactPresent);
      // Unknown keys are ignored; a case variant yields to the exact key.
      if (index == kNoField || exactPresent[index]) {
        r.Skip();
        continue;
      }
    }
    next = index + 1;
    const auto& entry = table.entries[index];
    ctx.Push(entry.key);
    entry.read(r, v, ctx);
    ctx.Pop();
  }
  ctx.SwapStruct(outer);
}

template <class T>
void ReadMap(Reader& r, T& m, ReadContext& ctx, std::string_view typeName) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  const Reader::Kind kind = r.Peek();
  if (kind != Reader::Kind::kObject) {
    return Mismatch(r, ctx, kind, typeName.empty() ? CachedTypeName<T>() : typeName);
  }
  r.BeginObject();
  std::string_view key;
  while (r.NextKey(key)) {
    std::string keyText(key);  // stays valid while the path refers to it
    if constexpr (kIsString<K>) {
      V value{};
      ctx.Push(keyText);
      ReadValue(r, value, ctx);
      ctx.Pop();
      m.insert_or_assign(std::move(keyText), std::move(value));
    } else {
      K parsed{};
      if (!ParseInteger(keyText, parsed)) {
        ctx.TypeError("number " + keyText, CachedTypeName<K>());
        r.Skip();
        continue;
      }
      V value{};
      ctx.Push(keyText);
      ReadValue(r, value, ctx);
      ctx.Pop();
      m.insert_or_assign(parsed, std::move(value));
    }
  }
}

}  // namespace detail

template <class T>
void ReadValue(Reader& r, T& v, ReadContext& ctx, unsigned options, std::string_view typeName) {
  using namespace detail;
  using Kind = Reader::Kind;
  if constexpr (HasCodec<T>) {
    if constexpr (CodecReadsText<T>) {
      Codec<T>::Read(r, v, ctx);
    } else {
      const DomPtr dom = ReadDom(r);
      Codec<T>::Read(*dom, v, ctx);
    }
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (r.Peek() == Kind::kNull) {
      r.Null();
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
    ReadValue(r, *v, ctx, options, typeName);
  } else {
    const Kind kind = r.Peek();
    if (kind == Kind::kNull) {
      r.Null();
      // null clears nil-able values and leaves the rest unchanged.
      if constexpr (IsVector<T>::value || IsMap<T>::value) {
        v.clear();
      } else if constexpr (std::is_same_v<T, RawMessage>) {
        v.text = "null";
      }
      return;
    }
    if constexpr ((Integer<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool> ||
                   kIsString<T>)) {
      if (options & kString) return ReadQuoted(r, v, ctx);
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) return Mismatch(r, ctx, kind, "bool");
      v = r.Bool();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (ReadInteger(r, raw, ctx, typeName.empty() ? CachedTypeName<T>() : typeName)) {
        v = static_cast<T>(raw);
      }
    } else if constexpr (Integer<T>) {
      ReadInteger(r, v, ctx, typeName);
    } else if constexpr (std::is_floating_point_v<T>) {
      ReadFloat(r, v, ctx, typeName);
    } else if constexpr (IsDuration<T>::value) {
      std::int64_t ns = 0;
      if (ReadInteger(r, ns, ctx,
                      typeName.empty() ? std::string_view("time.Duration") : typeName)) {
        v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::kString) {
        return Mismatch(r, ctx, kind, typeName.empty() ? "string" : typeName);
      }
      v.assign(r.String());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (kind == Kind::kString) {
        std::size_t bad = 0;
        Bytes decoded;
        if (!DecodeBase64(r.String(), decoded, &bad)) {
          return ctx.Note(Error("illegal base64 data at input byte " + std::to_string(bad)));
        }
        v = std::move(decoded);
      } else if (kind == Kind::kArray) {
        v.clear();
        r.BeginArray();
        while (r.NextElement()) ReadValue(r, v.emplace_back(), ctx);
      } else {
        Mismatch(r, ctx, kind, typeName.empty() ? "[]uint8" : typeName);
      }
    } else if constexpr (IsVector<T>::value) {
      if (kind != Kind::kArray) {
        return Mismatch(r, ctx, kind, typeName.empty() ? CachedTypeName<T>() : typeName);
      }
      v.clear();
      r.BeginArray();
      while (r.NextElement()) ReadValue(r, v.emplace_back(), ctx);
    } else if constexpr (IsMap<T>::value) {
      ReadMap(r, v, ctx, typeName);
    } else if constexpr (std::is_same_v<T, RawMessage>) {
      v.text.assign(r.Raw());
    } else if constexpr (ExternRecord<T>) {
      TwJsonRead(r, v, ctx, typeName);
    } else if constexpr (Record<T>) {
      ReadRecord(r, v, ctx, typeName);
    } else {
      static_assert(sizeof(T) == 0,
                    "type has no JSON form: declare TW_JSON_RECORD or a Codec (nlohmann::json "
                    "members need pkg/common/jsoncodec/dom.h)");
    }
  }
}

// Decodes text into v (Go's json.Unmarshal into an existing value).
template <class T>
Status UnmarshalInto(std::string_view text, T& v) {
  if (auto st = detail::CheckDocument(text); !st) return st;
  Reader r(text);
  ReadContext ctx;
  ReadValue(r, v, ctx);
  return ctx.TakeStatus();
}

// Decodes text into a new value.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T v{};
  if (auto st = UnmarshalInto(text, v); !st) return Fail(std::move(st.error()));
  return v;
}

}  // namespace taskweave::common::jsoncodec
