// Quantity: a resource amount as the API writes it ("100m", "1.5Gi", "2e3", "64M"), held
// exactly in nano units. Plain value; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient {

class Quantity {
 public:
  Quantity() = default;
  // Decimal suffixes n u m "" k M G T P E, binary Ki Mi Gi Ti Pi Ei, exponents e/E; a sign and
  // a fraction are allowed. Amounts beyond about 1.7e20 units are refused.
  static Result<Quantity> Parse(std::string_view text);
  static Quantity FromMilli(int64_t milli);
  static Quantity FromValue(int64_t value);

  // Whole units, rounded up ("100m" -> 1); saturates at the int64 range.
  int64_t Value() const;
  // Thousandths, rounded up.
  int64_t MilliValue() const;
  void Add(const Quantity& other) { nanos_ += other.nanos_; }
  void Sub(const Quantity& other) { nanos_ -= other.nanos_; }
  bool IsZero() const { return nanos_ == 0; }
  // A plain decimal form: "2", "1500m", "250u", "3n".
  std::string String() const;

  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) {
    return a.nanos_ <=> b.nanos_;
  }
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }
  // -1, 0 or 1.
  int Cmp(const Quantity& other) const {
    return nanos_ < other.nanos_ ? -1 : nanos_ > other.nanos_ ? 1 : 0;
  }

 private:
  __int128 nanos_ = 0;
};

}  // namespace taskweave::common::k8sclient
