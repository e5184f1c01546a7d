// Text forms of JSON values as Go's encoding/json writes them, and base64. Light: no JSON
// library here. All functions are reentrant.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

// Appends s as a quoted JSON string with Go's escapes: <, >, &, U+2028 and U+2029 as \u003c
// etc., invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
// Go's float64 / float32 JSON forms (shortest round-trip digits; exponent form below 1e-6 and
// from 1e21). NaN and infinities are written as null and make TryMarshal fail with
// "json: unsupported value: NaN".
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);
// Quoted padded standard base64.
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size);
// RawMessage text compacted with HTML escapes; empty → null; text that is not JSON → null and
// a TryMarshal failure.
void AppendRaw(std::string& out, std::string_view raw);

// Base64 (standard, padded; \r and \n ignored). On failure *badOffset is the first bad byte.
bool DecodeBase64(std::string_view in, Bytes& out, std::size_t* badOffset);
// Unquoted standard base64 of data, and its inverse with Go's error text
// ("illegal base64 data at input byte N").
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

namespace detail {

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Map entries by the text of their keys, for writers of maps whose order is not the text's.
using KeyedValues = std::vector<std::pair<std::string, const void*>>;
void SortByKey(KeyedValues& items);

// Set by AppendFloat* and AppendRaw when a value has no JSON form; TryMarshal checks it.
void NoteUnsupported(std::string_view what);
std::optional<std::string> TakeUnsupported();

}  // namespace detail

}  // namespace taskweave::common::jsoncodec
