// Small shared operations on files, paths, the environment, addresses, copies and resource
// maps. They keep no state beyond the executable path resolved at process start, so every call
// is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::utils {

// True when the path exists (links followed) and is a directory.
bool IsDir(const std::string& path);
// Size in bytes of what the path names (links followed); 0 when it cannot be examined.
std::int64_t FileSize(const std::string& path);
// True when every character is 0-9 or a-f after lowering the case; true for "".
bool IsHexString(std::string_view s);
// Ok when the path begins with its own cleaned absolute form.
Status ValidateFilePath(std::string_view path);

// Directory of the running executable, resolved once at process start.
Result<std::string> GetBinPath();
// The function configuration file next to the executable's directory.
Result<std::string> GetFunctionConfigPath();
// Mapping of GetFunctionConfigPath for a given executable directory.
std::string FunctionConfigPathFor(std::string_view binDir);
// The resource directory: $ResourcePath, else "resource" beside the program's directory.
std::string GetResourcePath();
// Resource directory for a program path as given on the command line (argv[0]); "" when the
// program cannot be located.
std::string ResourcePathForProgram(std::string_view argv0);

// The value of an environment variable; "" when unset.
std::string GetEnv(const char* name);
using EnvLookup = std::function<std::string(const char* name)>;

// The zone: $KUBERNETES_IO_AVAILABLEZONE or "defaultaz"; 256 bytes or more are cut to 254.
std::string AzEnv();
// True when $DATASYSTEM_CAPABILITY is 1, t, T, true, TRUE or True.
bool IsDataSystemEnable();

// Host name resolution: the addresses of a host, in preference order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
// The system resolver.
Result<std::vector<std::string>> SystemResolve(const std::string& host);
// "host" or "host:port" with the host resolved to its first IP address; an IPv6 address with a
// port is bracketed. An address whose host already is an IP address is returned unchanged.
Result<std::string> Domain2IP(const std::string& addr, const Resolver& resolve = SystemResolve);
// Splits "host:port", "[v6]:port"; the error texts name the address.
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Splits s at every sep, as views into s ("a//b" by "/" gives "a", "", "b"); an empty
// separator yields s whole.
std::vector<std::string_view> SplitView(std::string_view s, std::string_view sep);

// Sets every byte to zero; the writes are not optimised away.
void ClearByteMemory(std::span<std::uint8_t> buf);
void ClearByteMemory(std::string& buf);

// A random version-4 UUID: 36 characters, lower-case hex in groups of 8-4-4-4-12. The bytes come
// from the cryptographic generator in per-thread batches (a forked child draws afresh): no system
// call and no shared lock per id.
std::string UniqueID();
// Appends a UniqueID to `out`.
void AppendUniqueID(std::string& out);
// A time-based (version 1) UUID: 100 ns ticks since 1582-10-15 (strictly increasing within the
// process), a random clock sequence and a random multicast node id fixed per process.
std::string TimeUUID();
// Fills `out` from the per-thread cryptographic generator (no system call per call).
void CryptoRandomBytes(std::span<std::uint8_t> out);

// Keeps "CPU" and "Memory" whatever their values, and other entries above 0.
std::map<std::string, float> FiltrateResources(const std::map<std::string, float>& resources);
// Checks "CPU" (MinInvokeCPUSize..16000) and "Memory" (MinInvokeMemorySize..65536) when present.
Status ValidateRequiredResources(const std::map<std::string, float>& resources);
// As above with explicit minimums (the process-wide ones come from the environment).
Status ValidateRequiredResources(const std::map<std::string, float>& resources, float minCPU,
                                 float minMemory);

namespace detail {
template <class T>
struct IsCopyable : std::false_type {};
template <class K, class V, class C, class A>
struct IsCopyable<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsCopyable<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T, class A>
struct IsCopyable<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// A one-level copy of a map or a list (same size and capacity); nothing for any other value.
// Elements are copied as values: a map of shared pointers shares what they point to.
template <class T>
std::optional<T> DeepCopy(const T& value) {
  if constexpr (detail::IsCopyable<T>::value) {
    T copy;
    if constexpr (requires { copy.capacity(); }) {
      copy.reserve(value.capacity());
      copy.insert(copy.end(), value.begin(), value.end());
    } else {
      if constexpr (requires { copy.reserve(value.size()); }) copy.reserve(value.size());
      for (const auto& [k, v] : value) copy.emplace(k, v);
    }
    return copy;
  } else {
    return std::nullopt;
  }
}

// No value at all gives no value.
template <class T>
std::optional<T> DeepCopy(const T* value) {
  if (value == nullptr) return std::nullopt;
  return DeepCopy(*value);
}

}  // namespace taskweave::common::utils
