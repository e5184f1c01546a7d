// JSON writing for the system's wire records, following Go's encoding/json so that every text
// matches what the other components of the platform write. Light: no JSON library here.
//
// Direct string building, no DOM: members in declaration order; map keys sorted; kOmitEmpty
// only where a field is marked; std::optional / std::shared_ptr / std::unique_ptr absent →
// null, std::optional<std::vector|map> present but empty → []/{}; a plain std::vector /
// std::map is always an array / object; Bytes as padded standard base64; <, >, &, U+2028,
// U+2029 escaped; invalid UTF-8 → \ufffd; floats in their shortest form. A type with its own
// form specialises Codec<T> (record.h); nlohmann::json members need jsoncodec/dom.h.
//
// A record declared with TW_JSON_EXTERN is written by its package's compiled codec, so callers
// only instantiate the thin entry points below. All functions are reentrant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/traits.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

template <class T>
void WriteValue(std::string& out, const T& v, unsigned options = kNone);
template <class T>
bool IsEmptyValue(const T& v);

namespace detail {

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
    KeyedValues items;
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
    SortByKey(items);
    for (const auto& [k, val] : items) {
      entry(k, *static_cast<const typename T::mapped_type*>(val));
    }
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

// The object form of a record, written here (TW_JSON_DEFINE compiles it once per record).
template <class T>
void WriteRecord(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  WriteFields(out, v, first);
  out.push_back('}');
}

// The largest text of T written so far (bounded), so that the next one is reserved in one step.
template <class T>
inline std::atomic<std::size_t> gSizeHint{128};
inline constexpr std::size_t kMaxSizeHint = 64 * 1024;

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
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    AppendRaw(out, v.text);
  } else if constexpr (ExternRecord<T>) {
    TwJsonWrite(out, v);
  } else if constexpr (Record<T>) {
    WriteRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0,
                  "type has no JSON form: declare TW_JSON_RECORD or a Codec (nlohmann::json "
                  "members need pkg/common/jsoncodec/dom.h)");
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
  // Reserve about what the largest text of this type needed, so that the buffer is allocated
  // once instead of growing step by step.
  auto& hint = detail::gSizeHint<T>;
  const std::size_t reserved = hint.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(reserved);
  WriteValue(out, v);
  if (out.size() > reserved && out.size() <= detail::kMaxSizeHint) {
    hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  }
  return out;
}

// As Marshal, but fails as Go does for values without a JSON form (NaN, infinities).
template <class T>
Result<std::string> TryMarshal(const T& v) {
  (void)detail::TakeUnsupported();
  std::string out = Marshal(v);
  if (auto what = detail::TakeUnsupported()) return Fail("json: unsupported value: " + *what);
  return out;
}

}  // namespace taskweave::common::jsoncodec
