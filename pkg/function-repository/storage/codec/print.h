// Prints a value record declared with TW_JSON_RECORD as Go's %+v prints a struct: every field
// with its name, nested records as {...}, an embedded record under its type name. For debug
// lines only: a list of records makes a temporary list of views.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/common/gofmt/capture.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/traits.h"

namespace taskweave::function_repository::storage::codec {

template <class V>
struct ValueView;

namespace detail {

template <class M>
void PrintMember(common::gofmt::Fields& f, std::string_view name, const M& m) {
  namespace jd = common::jsoncodec::detail;
  if constexpr (jd::Record<M>) {
    f(name, ValueView<M>{&m});
  } else if constexpr (std::is_same_v<M, common::jsoncodec::RawMessage>) {
    f(name, m.text);
  } else if constexpr (jd::IsVector<M>::value) {
    using E = typename M::value_type;
    if constexpr (jd::Record<E>) {
      std::vector<ValueView<E>> views;
      views.reserve(m.size());
      for (const auto& e : m) views.push_back(ValueView<E>{&e});
      f(name, views);
    } else {
      f(name, m);
    }
  } else if constexpr (jd::IsOptional<M>::value || jd::IsSmartPtr<M>::value) {
    using E = std::remove_cvref_t<decltype(*m)>;
    if constexpr (jd::Record<E>) {
      if (m) {
        f(name, ValueView<E>{&*m});
      } else {
        f(name, nullptr);
      }
    } else {
      f(name, m);
    }
  } else {
    f(name, m);
  }
}

}  // namespace detail

template <class V>
struct ValueView {
  const V* value;
  void FormatFields(common::gofmt::Fields& f) const {
    namespace jd = common::jsoncodec::detail;
    static constexpr auto kFields = TwJsonFields(static_cast<const V*>(nullptr));
    std::apply(
        [&](const auto&... def) {
          (
              [&](const auto& d) {
                using D = std::remove_cvref_t<decltype(d)>;
                if constexpr (jd::EmbedTraits<D>::value) {
                  using B = typename jd::EmbedTraits<D>::Base;
                  f(TwJsonName(static_cast<const B*>(nullptr)),
                    ValueView<B>{&(value->*(d.member))});
                } else {
                  detail::PrintMember(f, d.key, value->*(d.member));
                }
              }(def),
              ...);
        },
        kFields);
  }
};

// A value with a form of its own that prints itself.
template <class V>
struct SelfView {
  const V* value;
  void FormatFields(common::gofmt::Fields& f) const { value->FormatFields(f); }
};

// A value that prints itself (FormatFields) is printed as it is.
template <class V>
auto PrintValue(const V& v) {
  if constexpr (requires(common::gofmt::Fields & f) { v.FormatFields(f); }) {
    return SelfView<V>{&v};
  } else {
    return ValueView<V>{&v};
  }
}

}  // namespace taskweave::function_repository::storage::codec
