/*
 * Splits and rebuilds the two forms of function name. URN parsing runs from GetFuncInfoWithVersion
 * through GetFunctionInfo to BaseURN::ParseFrom, with details going to the log and a shorter fixed
 * error to the caller. Composite names depend on one process-wide separator, which the parsers and
 * printers read at the time of the call, so a name must be read with the separator it was written
 * with. There are two composite parsers: one reports an error, the other falls back to a bare
 * name.
 */
#include "pkg/common/urnutils/urnutils.h"

#include <charconv>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::urnutils {

namespace logger = common::logger;

namespace utils = taskweave::common::utils;

namespace {

constexpr std::size_t kMaxNameLen = 63;

// Kept inside a function so that it exists on first use, even from another file's static
// initialiser. Separator returns a reference to this very string, so a later SetSeparator changes
// what its holders see.
std::string& SeparatorStore() {
  static std::string sep = "-";
  return sep;
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Plain ASCII ranges, because the library's isalpha depends on the locale and is undefined for
// negative char values.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign that fits in 64 bits.
bool IsInt64(std::string_view s) {
  // from_chars accepts a minus but not a plus, so the plus is removed by hand. "+-3" must then be
  // refused, or the rest would read as -3.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up: "3a" stops at the letter, and a value beyond 64 bits sets an
  // error, so neither counts as a number.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

const std::string& Separator() { return SeparatorStore(); }
void SetSeparator(std::string sep) { SeparatorStore() = std::move(sep); }

bool MatchesNamePattern(std::string_view name) {
  // The empty test must come first, since front and back are undefined on an empty view.
  if (name.empty() || !IsLetter(name.front())) return false;
  for (char c : name) {
    if (!(IsLetter(c) || IsDigit(c) || c == '_' || c == '-')) return false;
  }
  char last = name.back();
  return IsLetter(last) || IsDigit(last);
}

std::string Anonymize(std::string_view part) {
  // With six bytes or fewer the two visible ends would together show the whole text.
  if (part.size() <= 6) return "****";
  std::string out(part.substr(0, 3));
  out += "****";
  out += part.substr(part.size() - 3);
  return out;
}

Status BaseURN::ParseFrom(std::string_view urn) {
  auto parts = utils::SplitView(urn, ":");
  // Checked before any member is assigned, so a failed parse leaves the object as it was. An empty
  // text counts as one part.
  if (parts.size() != 6 && parts.size() != 7) {
    return Fail("failed to parse urn from: " + std::string(urn) +
                ", invalid length: " + std::to_string(parts.size()));
  }
  ProductID = parts[0];
  RegionID = parts[1];
  BusinessID = parts[2];
  TenantID = parts[3];
  TypeSign = parts[4];
  Name = parts[5];
  if (parts.size() == 7) Version = parts[6];
  return Ok();
}

std::string BaseURN::StringWithoutVersion() const {
  std::string out;
  // Includes room for the version and its colon, which String appends to this result.
  out.reserve(ProductID.size() + RegionID.size() + BusinessID.size() + TenantID.size() +
              TypeSign.size() + Name.size() + Version.size() + 7);
  for (const std::string* p : {&ProductID, &RegionID, &BusinessID, &TenantID, &TypeSign}) {
    out += *p;
    out += ':';
  }
  out += Name;
  return out;
}

std::string BaseURN::String() const {
  std::string out = StringWithoutVersion();
  if (!Version.empty()) {
    out += ':';
    out += Version;
  }
  return out;
}

std::string BaseURN::GetAlias() const {
  // A branch version such as "!dev" is returned with its mark; GetAliasForFuncBranch gives "dev".
  if (Version.empty() || Version == "$latest" || IsInt64(Version)) return {};
  return Version;
}

std::string BaseURN::GetAliasForFuncBranch() const {
  if (!Version.empty() && Version.front() == '!') return Version.substr(1);
  return {};
}

Status BaseURN::Valid(int functionCapability) const {
  auto& log = logger::GetLogger();
  auto names = GetFunctionNameAndServiceName(Name);
  if (!names) {
    log.Errorf("failed to get serviceID and functionName");
    return Fail(names.error());
  }
  if (functionCapability == 1) {
    // The pattern fails only when both names miss it, while the length check below fails when
    // either name is too long.
    if (!MatchesNamePattern(names->serviceID) && !MatchesNamePattern(names->functionName)) {
      std::string text = "failed to match reg" + std::string(kNamePattern);
      log.Errorf("%s", text);
      return Fail(text);
    }
    if (names->serviceID.size() > kMaxNameLen || names->functionName.size() > kMaxNameLen) {
      std::string text =
          "serviceID or functionName's len is out of range " + std::to_string(kMaxNameLen);
      log.Errorf("%s", text);
      return Fail(text);
    }
  }
  return Ok();
}

Result<BaseURN> GetFunctionInfo(std::string_view urn) {
  BaseURN u;
  if (auto st = u.ParseFrom(urn); !st) {
    logger::GetLogger().Errorf("error while parsing an URN: %s", st.error().Text());
    return Fail("parsing an URN error");
  }
  return u;
}

Result<BaseURN> GetFuncInfoWithVersion(std::string_view urn, BaseURN* parsedOnError) {
  auto u = GetFunctionInfo(urn);
  if (!u) return u;
  // Also catches a seven-part URN that ends in a colon, since its last part is empty.
  if (u->Version.empty()) {
    logger::GetLogger().Errorf("incorrect URN length: %s", Anonymize(urn));
    if (parsedOnError != nullptr) *parsedOnError = *u;
    return Fail("incorrect URN length, no version");
  }
  return u;
}

Result<ServiceAndFunction> GetFunctionNameAndServiceName(std::string_view name) {
  auto& log = logger::GetLogger();
  if (name.empty() || name.front() != '0') {
    log.Errorf("incorrect function name: %s", name);
    return Fail("parsing a function name error");
  }
  const std::string& sep = Separator();
  auto parts = utils::SplitView(name, sep);
  if (parts.size() <= 2) {
    log.Errorf("%s", "incorrect function name length: " + std::to_string(parts.size()));
    return Fail("parsing a function name error");
  }
  ServiceAndFunction out;
  out.serviceID = parts[1];
  // Everything after the service belongs to the function: "0-svc-my-func" leaves "my" and "func",
  // joined again as "my-func".
  parts.erase(parts.begin(), parts.begin() + 2);
  out.functionName = Join(parts, sep);
  return out;
}

ComplexFuncName& ComplexFuncName::ParseFrom(std::string_view name) {
  const std::string& sep = Separator();
  auto parts = utils::SplitView(name, sep);
  if (parts.size() > 2 && parts[0] == "0") {
    prefix = "0";
    ServiceID = parts[1];
    // Skips the "0", the service and two separators: for "0-svc-my-func" that is 1+1+3+1 = 6,
    // leaving "my-func".
    FuncName = name.substr(1 + sep.size() + parts[1].size() + sep.size());
  } else {
    // Cleared so that a reused object does not keep the service of an earlier name.
    prefix.clear();
    ServiceID.clear();
    FuncName = name;
  }
  return *this;
}

bool IsSystemFunction(std::string_view functionName) {
  // Needs the bare composite name: in a full URN the first part is not exactly "0", so the service
  // stays empty and the answer is false.
  return ComplexFuncName().ParseFrom(functionName).ServiceID == kSystemService;
}

std::string ComplexFuncName::String() const {
  const std::string& sep = Separator();
  // Not the inverse of ParseFrom for bare names: "hello" prints as "--hello".
  return prefix + sep + ServiceID + sep + FuncName;
}

std::string ComplexFuncName::GetSvcIDWithPrefix() const { return prefix + Separator() + ServiceID; }

std::string AnonymizeTenantURN(std::string_view urn) {
  auto parts = utils::SplitView(urn, ":");
  if (parts.size() != 6 && parts.size() != 7) return std::string(urn);
  // The parts are views, so the masked text needs a variable that lives until Join has copied it.
  std::string masked = Anonymize(parts[3]);
  parts[3] = masked;
  return Join(parts, ":");
}

std::string AnonymizeTenantKey(std::string_view key) {
  auto parts = utils::SplitView(key, "/");
  // A key without a slash is a single part and is masked as a whole.
  std::string masked = Anonymize(parts[0]);
  parts[0] = masked;
  return Join(parts, "/");
}

}  // namespace taskweave::common::urnutils
