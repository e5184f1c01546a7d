// Node: a balancer's node of any type. Two nodes are the same when they hold the same type and
// equal values (the type needs operator==). A Node is a cheap immutable handle; an empty Node
// means "no node".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace taskweave::common::loadbalance {

class Node {
 public:
  Node() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Node>>>
  Node(T value)  // NOLINT(google-explicit-constructor): nodes are passed as plain values
      : p_(std::make_shared<Holder<std::decay_t<T>>>(std::move(value))) {}
  Node(const char* text) : Node(std::string(text)) {}  // NOLINT

  bool empty() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  // The value when the node holds a T, else nullptr.
  template <class T>
  const T* As() const {
    if (!p_ || p_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(p_.get())->value;
  }
  // The Go-style type name of the held value ("string", "int", ...), "<nil>" when empty.
  std::string TypeName() const { return p_ ? p_->Name() : "<nil>"; }

  friend bool operator==(const Node& a, const Node& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return a.p_->Type() == b.p_->Type() && a.p_->Equals(*b.p_);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& Type() const = 0;
    virtual bool Equals(const Base& other) const = 0;
    virtual std::string Name() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    bool Equals(const Base& other) const override {
      return value == static_cast<const Holder<T>&>(other).value;
    }
    std::string Name() const override {
      if constexpr (std::is_same_v<T, std::string>) return "string";
      if constexpr (std::is_same_v<T, int>) return "int";
      if constexpr (std::is_same_v<T, int64_t>) return "int64";
      if constexpr (std::is_same_v<T, bool>) return "bool";
      if constexpr (std::is_same_v<T, double>) return "float64";
      return typeid(T).name();
    }
    T value;
  };
  std::shared_ptr<const Base> p_;
};

}  // namespace taskweave::common::loadbalance
