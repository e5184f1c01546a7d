/*
 * Holds helpers that share little beyond the namespace latch, which the one-argument node key
 * builder reads through FunctionNameSpace. The latch is the only lasting state; the rest work on
 * their arguments, apart from the random draw and its error log. Version conversion and restoring
 * are near opposites, with "l.s.t" standing for "$latest" in the converted form.
 */
#include "pkg/worker-manager/utils/utils.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <charconv>
#include <set>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::utils {

using common::logger::GetLogger;

NamespaceLatch::NamespaceLatch(std::function<std::string()> source) : source_(std::move(source)) {}

std::string NamespaceLatch::Get() {
  // The acquire load pairs with the release store below, so a caller that sees true also sees the
  // finished value_ and can read it without the lock.
  if (latched_.load(std::memory_order_acquire)) return value_;
  std::lock_guard lock(mu_);
  // Checked again under the lock, as another thread may have latched the value while this one
  // waited.
  if (!latched_.load(std::memory_order_relaxed)) {
    std::string ns = source_();
    // An empty namespace is returned but not latched, so the next call asks the source again.
    if (ns.empty()) return ns;
    value_ = std::move(ns);
    latched_.store(true, std::memory_order_release);
  }
  return value_;
}

std::string FunctionNameSpace() {
  // Created once on first use and never deleted, so threads still running at process exit can go
  // on using it.
  static NamespaceLatch* latch =
      new NamespaceLatch([] { return config::PublishedValues()->NameSpace; });
  return latch->Get();
}

std::string GenerateNodeETCDKey(std::string_view nodeName, std::string_view ns) {
  return fmt::format("{}/business/{}/tenant/{}/node/{}/{}", "/zd/node", "vqk", "0", ns, nodeName);
}

std::string GenerateNodeETCDKey(std::string_view nodeName) {
  return GenerateNodeETCDKey(nodeName, FunctionNameSpace());
}

std::string VersionConv(std::string_view version) {
  if (version == "$latest") return "l.s.t";
  // A decimal integer as strconv.Atoi reads it: an optional sign, then digits.
  std::string_view digits = version;
  // from_chars rejects a plus sign, so it is removed here; "+-5" keeps it and therefore stays
  // unchanged as a non-number.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  long long n = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, n);
  // The whole text must be a number: "7" becomes "00007", while "7a" or a value too large for long
  // long is returned as it came. The width includes a minus sign, so "-7" gives "-0007".
  if (!digits.empty() && ec == std::errc() && p == end) return fmt::format("{:05d}", n);
  return std::string(version);
}

std::string VersionRestore(std::string_view text) {
  if (text == "l.s.t") return "$latest";
  // "00007" becomes "7"; a text of zeros alone becomes empty.
  const auto first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string GetWorkerIDByEtcdKey(std::string_view key) {
  const auto parts = common::utils::SplitView(key, "/");
  return parts.size() == 9 ? std::string(parts.back()) : std::string();
}

int GetRandomIndex(int n, const RandomSource& random) {
  if (n <= 1) return 0;
  const std::uint32_t bound = static_cast<std::uint32_t>(n);
  // Rejection sampling keeps the draw uniform: values at or above the largest multiple of n
  // are drawn again.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    unsigned char buf[4];
    const bool ok = random ? random(buf, sizeof buf) : RAND_bytes(buf, sizeof buf) == 1;
    if (!ok) {
      GetLogger().Errorf("failed to generate random index %s",
                         random ? std::string("random source failed")
                                : std::string(ERR_error_string(ERR_get_error(), nullptr)));
      return 0;
    }
    const std::uint32_t v = (std::uint32_t{buf[0]} << 24) | (std::uint32_t{buf[1]} << 16) |
                            (std::uint32_t{buf[2]} << 8) | std::uint32_t{buf[3]};
    if (v < limit) return static_cast<int>(v % bound);
  }
}

Result<std::optional<std::map<std::string, std::int64_t>>> StringToMap(std::string_view text) {
  // No text means no map at all, which callers can tell apart from the empty map that "{}" gives.
  if (text.empty()) return std::optional<std::map<std::string, std::int64_t>>();
  std::map<std::string, std::int64_t> m;
  if (auto st = common::jsoncodec::UnmarshalInto(text, m); !st) return Fail(st.error());
  return std::optional<std::map<std::string, std::int64_t>>(std::move(m));
}

bool ValidateResourceGroup(const common::types::ResourceGroup& group) {
  if (group.DeployOption != "default" && group.DeployOption != "spread" &&
      group.DeployOption != "gather") {
    return false;
  }
  std::set<std::string> ids;
  if (group.ResourceStacks) {
    for (const auto& s : *group.ResourceStacks) {
      // insert reports false for an ID already in the set, so "a", "b", "a" fails at the third
      // stack. A group without a stack list passes.
      if (!ids.insert(s.ID).second) return false;
    }
  }
  return true;
}

}  // namespace taskweave::worker_manager::utils
