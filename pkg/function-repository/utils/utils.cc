/*
 * Builds and parses colon-separated URNs, formats revision ids and time texts, checks names and
 * numbers, and enciphers values for etcd. The URN builders share Base, and the parsers split the
 * same layout back by position: prefix, zone, business, tenant, kind, name and an optional seventh
 * part. Times go through one replaceable clock guarded by a mutex. Environments pass through JSON
 * and then the stored-value cipher, and the reverse on the way back, with errors logged at each
 * level and returned to the caller.
 */
#include "pkg/function-repository/utils/utils.h"

#include <charconv>
#include <mutex>
#include <regex>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/function-repository/config/config.h"

namespace taskweave::function_repository::utils {
namespace {

using Clock = std::chrono::system_clock;

// The product is attached with "@" when there is one: "t1" and "p1" give "t1@p1", while "t1" and
// an empty product give plain "t1".
std::string TenantPart(std::string_view tenantID, std::string_view productID) {
  std::string out(tenantID);
  if (!productID.empty()) out.append("@").append(productID);
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The separator depends on the text so far, not on the position. An empty first part therefore
    // leaves no colon, while an empty part further on does: "b", "", "function", "f" give
    // "b::function:f".
    if (!out.empty()) out.push_back(':');
    out.append(p);
  }
  return out;
}

std::string Base(const config::URNConfig& urn, std::string_view businessID,
                 std::string_view tenantID, std::string_view productID, std::string_view kind,
                 std::string_view name) {
  const std::string tenant = TenantPart(tenantID, productID);
  // Prefix and zone are added outside Join, so their two colons are present even when the
  // configured values are empty.
  return urn.Prefix + ":" + urn.Zone + ":" + Join({businessID, tenant, kind, name});
}

// Empty parts are kept: "a::b" gives three parts and an empty text gives one empty part. The parts
// are views into s and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The mutex guards the clock function, both when it is replaced and while it runs.
struct ClockHolder {
  std::mutex mu;
  WallClock clock;
};

ClockHolder& TheClock() {
  // Allocated once and never deleted, so code that asks for the time during program exit still
  // finds it.
  static auto* const h = new ClockHolder();
  return *h;
}

std::string StoredValueKey() {
  return common::crypto::GetWorkKey(common::crypto::kStoredValueWorkKey);
}

}  // namespace

std::string BuildFunctionURN(const config::URNConfig& urn, std::string_view b, std::string_view t,
                             std::string_view p, std::string_view fn) {
  return Base(urn, b, t, p, "function", fn);
}
std::string BuildFunctionVersionURN(const config::URNConfig& urn, std::string_view b,
                                    std::string_view t, std::string_view p, std::string_view fn,
                                    std::string_view version) {
  return BuildFunctionURN(urn, b, t, p, fn) + ":" + std::string(version);
}
// An alias takes the same seventh place as a version, which is why the trigger parser returns the
// two as one field, VerOrAlias.
std::string BuildAliasURN(const config::URNConfig& urn, std::string_view b, std::string_view t,
                          std::string_view p, std::string_view fn, std::string_view alias) {
  return BuildFunctionURN(urn, b, t, p, fn) + ":" + std::string(alias);
}
std::string BuildTriggerURN(const config::URNConfig& urn, std::string_view b, std::string_view t,
                            std::string_view p, std::string_view fn,
                            std::string_view versionOrAlias) {
  return BuildFunctionURN(urn, b, t, p, fn) + ":" + std::string(versionOrAlias);
}
std::string BuildLayerURN(const config::URNConfig& urn, std::string_view b, std::string_view t,
                          std::string_view p, std::string_view layer) {
  return Base(urn, b, t, p, "layer", layer);
}
std::string BuildLayerVersionURN(const config::URNConfig& urn, std::string_view b,
                                 std::string_view t, std::string_view p, std::string_view layer,
                                 std::string_view version) {
  return BuildLayerURN(urn, b, t, p, layer) + ":" + std::string(version);
}

std::optional<TriggerInfo> ParseTriggerInfoFromURN(std::string_view urn) {
  const auto parts = Split(urn, ':');
  // The number of parts alone decides success; prefix, zone and kind, at indexes 0, 1 and 4, are
  // not compared with anything.
  if (parts.size() != 6 && parts.size() != 7) return std::nullopt;
  TriggerInfo info;
  info.BusinessID = parts[2];
  info.TenantInfo = parts[3];
  info.FunctionName = parts[5];
  if (parts.size() == 7) info.VerOrAlias = parts[6];
  return info;
}

std::optional<LayerVersionInfo> ParseLayerVerInfoFromURN(std::string_view urn) {
  const auto parts = Split(urn, ':');
  if (parts.size() != 7) return std::nullopt;
  std::int64_t version = 0;
  const std::string_view v = parts[6];
  const auto res = std::from_chars(v.data(), v.data() + v.size(), version);
  // from_chars stops quietly at the first character it cannot use, so "12x" yields 12 without an
  // error. Comparing the end pointer is what rejects such text.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
    const char* why =
        res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    common::logger::GetLogger().Errorf("cannot parse layer version: %s",
                                       "strconv.Atoi: parsing \"" + std::string(v) + "\": " + why);
    return std::nullopt;
  }
  return LayerVersionInfo{std::string(parts[2]), std::string(parts[3]), std::string(parts[5]),
                          version};
}

std::pair<std::string, std::string> InterceptNameAndVersionFromLayerURN(std::string_view urn) {
  const auto parts = Split(urn, ':');
  // The result is taken from the end, so a URN without a version must stop here; otherwise "layer"
  // and "base" would pass for a name and a version.
  if (parts.size() < 7) return {};
  return {std::string(parts[parts.size() - 2]), std::string(parts.back())};
}

Clock::time_point Now() {
  ClockHolder& h = TheClock();
  // The installed clock runs while the mutex is held, so it must not call Now or SetWallClock
  // itself.
  std::lock_guard lock(h.mu);
  return h.clock ? h.clock() : Clock::now();
}

void SetWallClock(WallClock clock) {
  ClockHolder& h = TheClock();
  std::lock_guard lock(h.mu);
  h.clock = std::move(clock);
}

// Instants within the same millisecond give the same id, so the id alone does not tell them apart.
std::string RevisionIDAt(Clock::time_point t) {
  std::string out = common::gofmt::FormatTime(t, "20060102150405", true);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before 1970: -1 ms gives -1, which becomes 999.
  const int m = static_cast<int>(ms < 0 ? ms + 1000 : ms);
  if (m != 0) {
    // Three digits with leading zeros keep 5 ms ("005") distinct from 500 ms, which is shortened
    // to "5". Since m is not zero, the loop that drops trailing zeros meets another digit before
    // the text runs out.
    char buf[4] = {static_cast<char>('0' + m / 100), static_cast<char>('0' + m / 10 % 10),
                   static_cast<char>('0' + m % 10), '\0'};
    std::string digits(buf, 3);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out;
}

std::string TimeTextAt(Clock::time_point t) {
  // Milliseconds truncated, not rounded.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // All three millisecond digits stay here, unlike in a revision id: 120 ms reads ".120" and a
  // full second ".000".
  return common::gofmt::FormatTime(ms, "2006-01-02 15:04:05.000 MST", true);
}

// This and NowTimeF each read the clock. To get an id and a text of the same instant, read Now
// once and pass it to RevisionIDAt and TimeTextAt.
std::string GetUTCRevisionID() { return RevisionIDAt(Now()); }
std::string NowTimeF() { return TimeTextAt(Now()); }

std::string RemoveServiceID(std::string_view name) {
  if (name.substr(0, 2) != "0-") return std::string(name);
  const auto parts = Split(name, '-');
  std::string out;
  // Parts 0 and 1 are the "0" and the service. The rest is joined again with its hyphens, so
  // "0-svc-my-func" becomes "my-func"; with two parts the loop does not run.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) out.push_back('-');
    out.append(parts[i]);
  }
  return out;
}

Result<std::string> EncryptETCDValue(std::string_view plain) {
  // The key is fetched anew for each call and held in the buffer for the length of the call.
  const common::utils::SecretBuffer key(StoredValueKey());
  auto out = common::crypto::Encrypt(plain, key.view());
  if (!out) {
    common::logger::GetLogger().Errorf("failed to Encrypt ETCD value, error:%s",
                                       out.error().Text());
  }
  return out;
}

Result<std::string> DecryptETCDValue(std::string_view cipherText) {
  const common::utils::SecretBuffer key(StoredValueKey());
  auto out = common::crypto::Decrypt(cipherText, key.view());
  if (!out) {
    common::logger::GetLogger().Errorf("failed to Decrypt ETCD value, error:%s",
                                       out.error().Text());
  }
  return out;
}

Result<std::string> EncodeEnv(const Env& env) {
  common::utils::SecretBuffer plain(common::jsoncodec::Marshal(env));
  auto out = EncryptETCDValue(plain.view());
  if (!out) {
    // A cipher failure leaves two log lines, one from EncryptETCDValue and this one.
    common::logger::GetLogger().Errorf("failed to encode ETCD info, error:%s", out.error().Text());
  }
  return out;
}

Result<Env> DecodeEnv(std::string_view cipherText) {
  // Returns before the cipher, which an empty text never reaches. The map is present but empty, so
  // callers can tell it from a stored null.
  if (cipherText.empty()) return Env(std::map<std::string, std::string>{});
  auto plain = DecryptETCDValue(cipherText);
  if (!plain) {
    common::logger::GetLogger().Errorf("failed to decrypt ETCD info, error:%s",
                                       plain.error().Text());
    return Fail(std::move(plain.error()));
  }
  const common::utils::SecretBuffer text(std::move(*plain));
  Env env;
  if (auto st = common::jsoncodec::UnmarshalInto(text.view(), env); !st) {
    common::logger::GetLogger().Errorf("failed to unmarshal env, error: %s", st.error().Text());
    return Fail(std::move(st.error()));
  }
  return env;
}

Result<std::int64_t> ParseDecimal(std::string_view text, std::string_view parser) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so "+7" is passed on as "7". The error text
  // still quotes the input as given.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Three failures meet here: no digits ("" or "+"), a from_chars error, and leftover characters
  // as in "12x". 9223372036854775808, one above the largest value, is reported as out of range.
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    const char* why =
        res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail("strconv." + std::string(parser) + ": parsing \"" + std::string(text) +
                "\": " + why);
  }
  return v;
}

bool IsFunctionName(std::string_view name) {
  // Compiled once, on the first call. A plain name has at most 1 + 126 + 1 = 128 characters and
  // may not end in a hyphen; a single letter needs its own branch because the long form takes at
  // least two. The service part of a composite is 1 to 16 letters or digits without a hyphen, so
  // the name begins right after the second hyphen.
  static const std::regex re(
      "(^0-[0-9a-zA-Z]{1,16}-([a-z][a-z0-9-]{0,126}[a-z0-9]|[a-z])$)|"
      "(^[a-z][a-z0-9-]{0,126}[a-z0-9]$|^[a-z]$)");
  return std::regex_match(name.begin(), name.end(), re);
}

}  // namespace taskweave::function_repository::utils
