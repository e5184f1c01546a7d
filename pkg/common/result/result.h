// Errors as values: every fallible call returns Result<T>. An Error carries the error text
// exactly as the system defines it and, where the system gives one, a numeric code.
// Wrapping composes texts as "outer: inner". Values are cheap to move; copies are independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace taskweave::common::result {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(int code, std::string text) : text_(std::move(text)), code_(code) {}

  // The text a caller prints (Go's err.Error()).
  const std::string& Text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // The numeric code, when the error carries one.
  std::optional<int> Code() const { return code_; }
  int CodeOr(int fallback) const { return code_.value_or(fallback); }

  // "outer: inner"; the code is kept.
  Error Wrap(std::string_view outer) const {
    Error e;
    e.code_ = code_;
    e.text_.reserve(outer.size() + 2 + text_.size());
    e.text_.append(outer).append(": ").append(text_);
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.code_ == b.code_;
  }

 private:
  std::string text_;
  std::optional<int> code_;
};

// A value or an Error. Marked [[nodiscard]]: a result is used or dropped on purpose with (void).
template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// return Fail("text");  return Fail(code, "text");  return Fail(err.Wrap("ctx"));
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(int code, std::string text) {
  return tl::unexpected<Error>(Error(code, std::move(text)));
}
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

inline Status Ok() { return {}; }

}  // namespace taskweave::common::result

namespace taskweave {
using common::result::Error;
using common::result::Fail;
using common::result::Ok;
using common::result::Result;
using common::result::Status;
}  // namespace taskweave
