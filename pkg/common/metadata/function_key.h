// The identity of one function version inside the modules; a map key of the worker manager's
// function services, instance lists and caches.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/metadata/json_package.h"

namespace taskweave::common::metadata {

struct FunctionKey {
  std::string BusinessID;
  std::string TenantID;
  std::string ServiceID;
  std::string FuncName;  // the function's own name, without "0-" and the service id
  std::string FuncVersion;

  // The composite name "0-<service id>-<function name>".
  std::string FullName() const;
  // The key for log lines: "<masked tenant>-<business>-<service>-<function>-<version>", the
  // tenant id shown as its first three characters, "****" and its last three, or "****" alone
  // when it has six characters or fewer.
  std::string ToAnonymousString() const;

  friend bool operator==(const FunctionKey&, const FunctionKey&) = default;
  friend auto operator<=>(const FunctionKey&, const FunctionKey&) = default;
};
TW_JSON_RECORD(FunctionKey, Field("businessID", &FunctionKey::BusinessID),
               Field("tenantID", &FunctionKey::TenantID),
               Field("serviceID", &FunctionKey::ServiceID),
               Field("functionName", &FunctionKey::FuncName),
               Field("functionVersion", &FunctionKey::FuncVersion))
TW_JSON_EXTERN(FunctionKey)

// The tenant id as log lines show it (see ToAnonymousString).
std::string AnonymizeTenantID(const std::string& tenantID);

struct FunctionKeyHash {
  std::size_t operator()(const FunctionKey& k) const noexcept;
};

}  // namespace taskweave::common::metadata

template <>
struct std::hash<taskweave::common::metadata::FunctionKey>
    : taskweave::common::metadata::FunctionKeyHash {};
