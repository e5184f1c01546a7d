// The two codecs of the metadata store. ReflectCodec turns a key record into the key text
// "<prefix>/<part>/<part>/.../" whose byte order follows the order of the key fields, and back;
// JsonCodec turns a value record into its JSON text and back. Both hold no mutable state:
// any number of threads use one codec at once.
//
// Key parts: a text as it is (nothing is escaped: a "/" inside a text gives several parts); a
// bool "1" or "0"; an integer 0 an empty part; an integer above 0 a letter 'a' + its number of
// digits, then the digits ("b7", "c42"); below 0 a letter 'a' - the length of its text with the
// sign, then that text ("_-5", "^-42"). Empty parts at the end are dropped, so a record whose
// trailing fields are empty encodes to the prefix of every key that agrees with its leading
// fields; every key ends with "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/traits.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/storage/codec/key_record.h"

namespace taskweave::function_repository::storage::codec {

namespace detail {

// The part text of an integer (empty for 0) written into buf; returns its length.
std::size_t SignedPart(std::int64_t v, char (&buf)[24]);
std::size_t UnsignedPart(std::uint64_t v, char (&buf)[24]);
// Go's strconv.ParseInt / ParseUint (base 10, 64 bits) with their error texts.
Result<std::int64_t> ParseInt(std::string_view s);
Result<std::uint64_t> ParseUint(std::string_view s);
Error InvalidData(std::string_view text);
Error ParseFailure(std::string_view typeName, std::string_view kind, const Error& cause);
Error BoolFailure(std::string_view typeName, std::string_view part);

template <class M>
std::size_t PartText(const M& v, char (&buf)[24], std::string_view& text) {
  if constexpr (std::is_same_v<M, std::string>) {
    text = v;
  } else if constexpr (std::is_same_v<M, bool>) {
    buf[0] = v ? '1' : '0';
    text = std::string_view(buf, 1);
  } else if constexpr (std::is_signed_v<M>) {
    text = std::string_view(buf, SignedPart(static_cast<std::int64_t>(v), buf));
  } else {
    text = std::string_view(buf, UnsignedPart(static_cast<std::uint64_t>(v), buf));
  }
  return text.size();
}

template <class M>
Status FillPart(std::string_view part, M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    v.assign(part);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (part == "1") {
      v = true;
    } else if (part == "0") {
      v = false;
    } else {
      return Fail(BoolFailure(common::jsoncodec::TypeName<M>(), part));
    }
  } else if (!part.empty()) {
    // The length letter is skipped whatever it is; the number is narrowed to the field.
    if constexpr (std::is_signed_v<M>) {
      auto n = ParseInt(part.substr(1));
      if (!n) return Fail(ParseFailure(common::jsoncodec::TypeName<M>(), "int", n.error()));
      v = static_cast<M>(*n);
    } else {
      auto n = ParseUint(part.substr(1));
      if (!n) return Fail(ParseFailure(common::jsoncodec::TypeName<M>(), "uint", n.error()));
      v = static_cast<M>(*n);
    }
  }
  return Ok();
}

}  // namespace detail

// The key codec of one record kind; prefix is "/repo" + METADATA_PREFIX + "/" + kind name.
class ReflectCodec {
 public:
  ReflectCodec() = default;
  explicit ReflectCodec(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& Prefix() const { return prefix_; }

  // The key text of k, allocated once. Every field kind is checked at compile time, so
  // encoding cannot fail.
  template <KeyRecord K>
  std::string Encode(const K& k) const {
    char buf[24];
    std::string_view text;
    // First pass: the length up to the last non-empty part.
    std::size_t total = 0;
    std::size_t kept = 0;
    WalkParts(k, [&](std::string_view, const auto& v) {
      total += detail::PartText(v, buf, text) + 1;
      if (!text.empty()) kept = total;
      return true;
    });
    std::string out;
    out.reserve(prefix_.size() + 1 + kept);
    out.append(prefix_).push_back('/');
    std::size_t written = 0;
    WalkParts(k, [&](std::string_view, const auto& v) {
      if (written >= kept) return false;
      written += detail::PartText(v, buf, text) + 1;
      out.append(text).push_back('/');
      return true;
    });
    return out;
  }

  // Fills k from a key text: parts in key order; when the parts run out the remaining fields
  // keep their values, surplus parts are ignored.
  template <KeyRecord K>
  Status Decode(std::string_view text, K& k) const {
    if (text.size() <= prefix_.size() || text.substr(0, prefix_.size()) != prefix_ ||
        text[prefix_.size()] != '/' || text.back() != '/') {
      return Fail(detail::InvalidData(text));
    }
    // The parts lie between the slash after the prefix and the final slash.
    std::string_view rest = text.substr(prefix_.size() + 1);
    Status st = Ok();
    WalkParts(k, [&](std::string_view, auto& v) {
      if (rest.empty()) return false;
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
      st = detail::FillPart(part, v);
      return static_cast<bool>(st);
    });
    return st;
  }

 private:
  std::string prefix_;
};

// The value codec: the record's JSON text (jsoncodec, Go's encoding/json conventions).
class JsonCodec {
 public:
  template <class V>
  Result<std::string> Encode(const V& v) const {
    return common::jsoncodec::TryMarshal(v);
  }
  template <class V>
  Status Decode(std::string_view text, V& v) const {
    return common::jsoncodec::UnmarshalInto(text, v);
  }
};

}  // namespace taskweave::function_repository::storage::codec
