/*
 * Builds the text forms of a function key and its hash. ToAnonymousString masks the tenant id
 * through AnonymizeTenantID and then appends the other four fields as they are, while
 * FunctionKeyHash folds in the same five fields that equality compares, so equal keys hash alike.
 */
#include "pkg/common/metadata/function_key.h"

namespace taskweave::common::metadata {

std::string FunctionKey::FullName() const { return "0-" + ServiceID + "-" + FuncName; }

std::string AnonymizeTenantID(const std::string& tenantID) {
  constexpr std::size_t kShown = 3;
  // With six characters or fewer, head and tail together would reveal the whole id; "abcdefg" has
  // seven and becomes "abc****efg".
  if (tenantID.size() <= 2 * kShown) return "****";
  return tenantID.substr(0, kShown) + "****" + tenantID.substr(tenantID.size() - kShown);
}

std::string FunctionKey::ToAnonymousString() const {
  std::string out = AnonymizeTenantID(TenantID);
  for (const std::string* part : {&BusinessID, &ServiceID, &FuncName, &FuncVersion}) {
    out.push_back('-');
    out.append(*part);
  }
  return out;
}

std::size_t FunctionKeyHash::operator()(const FunctionKey& k) const noexcept {
  std::size_t h = 0;
  for (const std::string* part :
       {&k.BusinessID, &k.TenantID, &k.ServiceID, &k.FuncName, &k.FuncVersion}) {
    // Boost-style combination; the separator keeps ("ab","c") and ("a","bc") apart.
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace taskweave::common::metadata
