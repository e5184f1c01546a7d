/*
 * Turns a request's function reference and qualifier into a name with at most one of version and
 * alias, or into a coded error. ParseFunctionInfo first tries the text as a function name;
 * whatever fails that rule is handled as a URN, whose tenant is compared with the request's before
 * CheckAndGetVerOrAlias reads the rest. URN parts are counted from 0: 2 is the business, 3 the
 * tenant, 5 the function name and 6 the optional version or alias.
 */
#include "pkg/function-repository/service/reference.h"

#include <regex>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;
// Log lines name URNs with the tenant masked; replies keep them whole.
using common::urnutils::AnonymizeTenantURN;

// regex_search accepts a match anywhere in the text, so a pattern passed here needs its own ^ and
// $ around each alternative.
bool Matches(const std::regex& re, std::string_view s) {
  return std::regex_search(s.begin(), s.end(), re);
}

Error Coded(int code, std::string text) { return Error(code, std::move(text)); }

// The parts are views into urn's storage and must not outlive it. Empty parts are kept, so "a::b"
// gives three parts and an empty text gives one; the callers' size checks count them.
std::vector<std::string_view> SplitURN(std::string_view urn) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = urn.find(':', start);
    parts.push_back(
        urn.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The qualifier decides only the error: with one, bad text is reported as kInvalidQualifier,
// without one as kInvalidFunctionID.
Result<FunctionRef> CheckVersion(std::string_view s, std::string_view q) {
  if (IsVersion(s)) return FunctionRef{{}, std::string(s), {}};
  if (!q.empty()) {
    GetLogger().Errorf("invalid qualifier: %s", q);
    return Fail(Coded(kInvalidQualifier, "invalid qualifier: " + std::string(q)));
  }
  GetLogger().Errorf("invalid version: %s", s);
  return Fail(Coded(kInvalidFunctionID, "invalid version: " + std::string(s)));
}

Result<FunctionRef> CheckVerOrAlias(std::string_view v, std::string_view q) {
  if (v.empty() && q.empty()) return FunctionRef{};
  const std::string_view s = v.empty() ? q : v;
  // An alias starts with a letter and a version with a digit or "$", so no text fits both and the
  // order of the two tests does not matter.
  if (IsAliasName(s)) return FunctionRef{{}, {}, std::string(s)};
  auto checked = CheckVersion(s, q);
  if (!checked) GetLogger().Errorf("failed to check version, error: %s", checked.error().Text());
  return checked;
}

Status CheckContextInfo(const server::Context& ctx, std::string_view urn) {
  auto tenant = ctx.GetTenantInfo();
  if (!tenant) {
    GetLogger().Errorf("failed to get tenantinfo, error: %s", tenant.error().Text());
    return Fail(std::move(tenant.error()));
  }
  const auto parts = SplitURN(urn);
  if (parts.size() != 6 && parts.size() != 7) {
    GetLogger().Errorf("invalid URN: %s", AnonymizeTenantURN(urn));
    // The URN goes in as an argument of "%s", since a "%" in it would otherwise be read as a
    // format directive.
    return Fail(errmsg::NewParamError("%s", "invalid URN: " + std::string(urn)).AsError());
  }
  const auto [product, tenantID] = ParseTenantInfo(parts[3]);
  // All three must agree, an absent product included: "t1@p1" gives product "p1" and fails for a
  // request whose ProductID is empty.
  if (parts[2] == tenant->BusinessID && product == tenant->ProductID &&
      tenantID == tenant->TenantID) {
    return Ok();
  }
  GetLogger().Errorf("urnTenantInfo is not the same as tenantInfo from request header");
  return Fail(Coded(kInvalidFunctionID, "invalid URN: " + std::string(urn)));
}

}  // namespace

bool IsFunctionName(std::string_view name) { return utils::IsFunctionName(name); }

bool IsVersion(std::string_view version) {
  // Compiled once, on first use. Digits are matched as text and kept as written, so "007" stays
  // "007".
  static const std::regex re("^\\$latest$|^[0-9]{1,16}$");
  return Matches(re, version);
}

bool IsAliasName(std::string_view alias) {
  // One letter, up to 14 middle characters and a closing letter or digit make 2 to 16 characters;
  // "a" is too short and "ab-" ends wrongly.
  static const std::regex re("^[a-z][0-9a-z-]{0,14}[0-9a-z]$");
  return Matches(re, alias);
}

// The product comes first in the result although it is last in the text: "t1@p1" gives {"p1",
// "t1"}. Without a usable "@" the whole text is the tenant.
std::pair<std::string, std::string> ParseTenantInfo(std::string_view part) {
  const std::size_t at = part.find('@');
  if (at == std::string_view::npos || at == 0) return {{}, std::string(part)};
  return {std::string(part.substr(at + 1)), std::string(part.substr(0, at))};
}

Result<FunctionRef> CheckAndGetVerOrAlias(std::string_view urn, std::string_view qualifier) {
  const auto parts = SplitURN(urn);
  if (parts.size() != 6 && parts.size() != 7) {
    GetLogger().Errorf("failed to Parse urn, URN: %s", AnonymizeTenantURN(urn));
    return Fail(errmsg::NewParamError("%s", "invalid URN: " + std::string(urn)).AsError());
  }
  if (!IsFunctionName(parts[5])) {
    return Fail(Coded(kInvalidFunctionName, "invalid function name: " + std::string(parts[5])));
  }
  // An empty seventh part counts as absent, so a URN ending in "f1:" with qualifier "2" yields
  // version "2".
  const std::string_view v = parts.size() == 7 ? parts[6] : std::string_view();
  if (!v.empty() && !qualifier.empty() && v != qualifier) {
    GetLogger().Errorf("queryInfo is not the same as qualifier, urn is %s, qualifier is %s",
                       AnonymizeTenantURN(urn), qualifier);
    return Fail(Coded(kInvalidFunctionID, "invalid URN: " + std::string(urn)));
  }
  auto got = CheckVerOrAlias(v, qualifier);
  if (!got) {
    GetLogger().Errorf("failed to get version or alias, error: %s", got.error().Text());
    return got;
  }
  got->FunctionName = std::string(parts[5]);
  return got;
}

Result<FunctionRef> ParseFunctionInfo(const server::Context& ctx, std::string_view reference,
                                      std::string_view qualifier) {
  if (reference.empty()) {
    GetLogger().Errorf("empty functionid");
    return Fail(Coded(kInvalidFunctionID, "empty functionid"));
  }
  if (IsFunctionName(reference)) {
    if (qualifier.empty()) return FunctionRef{std::string(reference), {}, {}};
    if (IsAliasName(qualifier))
      return FunctionRef{std::string(reference), {}, std::string(qualifier)};
    if (IsVersion(qualifier))
      return FunctionRef{std::string(reference), std::string(qualifier), {}};
    GetLogger().Errorf("invalid qualifier: %s", qualifier);
    const Error err = Coded(kInvalidQualifier, "invalid qualifier: " + std::string(qualifier));
    GetLogger().Errorf("failed to get function info by name, err: %s", err.Text());
    return Fail(err);
  }
  if (auto st = CheckContextInfo(ctx, reference); !st) {
    GetLogger().Errorf("failed to check functionID, error: %s", st.error().Text());
    GetLogger().Errorf("failed to get function info by functionID, err: %s", st.error().Text());
    return Fail(std::move(st.error()));
  }
  auto got = CheckAndGetVerOrAlias(reference, qualifier);
  if (!got) {
    GetLogger().Errorf("failed to check version or aliasname, error: %s", got.error().Text());
    GetLogger().Errorf("failed to get function info by functionID, err: %s", got.error().Text());
  }
  return got;
}

}  // namespace taskweave::function_repository::service
