/*
 * Groups the configured buckets by business and picks one at random or looks one up by id. The map
 * is filled in the constructor and then only read by const methods, so Choose and Find share it
 * without locking. Randomness comes in as a function, which lets a caller replace the secure
 * source. A second implementation answers with empty values for set-ups without object storage.
 */
#include "pkg/function-repository/pkgstore/chooser.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::function_repository::pkgstore {
namespace {

using common::gofmt::Sprintf;

class StrixBucketChooser final : public BucketChooser {
 public:
  StrixBucketChooser(const std::vector<config::BucketConfig>& buckets, RandomBytes random)
      : random_(std::move(random)) {
    for (const auto& b : buckets) {
      // The lookup creates the business's list and its first record is pushed at once, so a list
      // in the map is never empty. Choose relies on this when it indexes.
      auto& list = m_[b.BusinessID];
      bool seen = false;
      for (const auto& have : list) seen = seen || have.BucketID == b.BucketID;
      if (!seen) list.push_back(b);
    }
  }

  Result<std::string> Choose(std::string_view businessID) const override {
    auto it = m_.find(businessID);
    if (it == m_.end()) return NotFound(businessID);
    return it->second[Index(it->second.size())].BucketID;
  }

  Result<config::BucketConfig> Find(std::string_view businessID,
                                    std::string_view bucketID) const override {
    auto it = m_.find(businessID);
    if (it == m_.end()) return NotFound(businessID);
    for (const auto& b : it->second) {
      if (b.BucketID == bucketID) return b;
    }
    common::logger::GetLogger().Errorf("failed to find bucket for business id %s and bucket id %s",
                                       businessID, bucketID);
    return Fail(
        kBucketNotFound,
        Sprintf("failed to find bucket for business id %s and bucket id %s", businessID, bucketID));
  }

 private:
  static tl::unexpected<Error> NotFound(std::string_view businessID) {
    common::logger::GetLogger().Errorf("failed to find bucket for business id %s", businessID);
    return Fail(kBucketNotFound, Sprintf("failed to find bucket for business id %s", businessID));
  }

  // Uniform in [0, n): draws below the largest multiple of n are kept.
  std::size_t Index(std::size_t n) const {
    // With a single bucket there is nothing to draw, and the random source is not called.
    if (n <= 1) return 0;
    // Rejecting the top values avoids the bias of a plain remainder. For n = 10 the maximum ends
    // in 5, so limit is the maximum minus 5 and the six values from limit upwards are drawn again.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::uint64_t v = 0;
      if (!random_(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) {
        common::logger::GetLogger().Errorf("failed to generate random num %s",
                                           "random source failed");
        return 0;
      }
      if (v < limit) return static_cast<std::size_t>(v % n);
    }
    // After 64 rejected draws the first bucket is taken, which bounds the loop.
    return 0;
  }

  std::map<std::string, std::vector<config::BucketConfig>, std::less<>> m_;
  RandomBytes random_;
};

class NoopChooser final : public BucketChooser {
 public:
  Result<std::string> Choose(std::string_view) const override { return std::string(); }
  Result<config::BucketConfig> Find(std::string_view, std::string_view) const override {
    return config::BucketConfig{};
  }
};

}  // namespace

bool SecureRandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes reports failure as 0 or -1, hence the comparison with 1 instead of a truth test.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::shared_ptr<const BucketChooser> NewStrixBucketChooser(
    const std::vector<config::BucketConfig>& buckets, RandomBytes random) {
  return std::make_shared<StrixBucketChooser>(buckets, std::move(random));
}

std::shared_ptr<const BucketChooser> NewNoopChooser() { return std::make_shared<NoopChooser>(); }

}  // namespace taskweave::function_repository::pkgstore
