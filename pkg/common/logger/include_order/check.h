// What each include-order test checks once its headers are in: the records still list their
// JSON fields through the codec's Field (not the logger's), and a log field still builds.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace taskweave::common::logger::include_order {

template <class Record>
void ExpectJsonKeys(std::string_view first, std::string_view second) {
  const auto fields = TwJsonFields(static_cast<const Record*>(nullptr));
  static_assert(std::tuple_size_v<decltype(fields)> >= 2);
  EXPECT_EQ(std::get<0>(fields).key, first);
  EXPECT_EQ(std::get<1>(fields).key, second);
}

}  // namespace taskweave::common::logger::include_order
