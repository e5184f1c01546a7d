// Which configured bucket takes a business's new package, and the configuration of the bucket
// that holds an existing one. Buckets are grouped by business in configuration order; the
// first record of a bucket id wins. Built once at start, read by every request without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"

namespace taskweave::function_repository::pkgstore {

inline constexpr int kBucketNotFound = 121026;

class BucketChooser {
 public:
  virtual ~BucketChooser() = default;
  // A bucket id of the business, drawn uniformly.
  virtual Result<std::string> Choose(std::string_view businessID) const = 0;
  // The business's bucket of that id (exact match).
  virtual Result<config::BucketConfig> Find(std::string_view businessID,
                                            std::string_view bucketID) const = 0;
};

// Fills the span from a secure random source; false when it cannot.
using RandomBytes = std::function<bool(std::span<std::uint8_t>)>;
bool SecureRandomBytes(std::span<std::uint8_t> out);

// The configured chooser; a failing random source picks the first bucket.
std::shared_ptr<const BucketChooser> NewStrixBucketChooser(
    const std::vector<config::BucketConfig>& buckets, RandomBytes random = SecureRandomBytes);
// Choose gives "", Find an empty record; neither fails.
std::shared_ptr<const BucketChooser> NewNoopChooser();

}  // namespace taskweave::function_repository::pkgstore
