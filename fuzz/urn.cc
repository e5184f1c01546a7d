// URN and composite-name parsing: a parsed URN prints to a text that parses to the same URN,
// the version rules agree with the part count, a composite name prints back to itself, and the
// maskers keep every part but the tenant's.
#include <string>

#include "fuzz/targets.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::fuzz {

namespace {

namespace urn = common::urnutils;

std::size_t Count(std::string_view s, char c) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

}  // namespace

int UrnParse(const std::uint8_t* data, std::size_t size) {
  QuietLogs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t colons = Count(text, ':');

  urn::BaseURN parsed;
  const bool ok = parsed.ParseFrom(text).has_value();
  TW_FUZZ_CHECK(ok == (colons == 5 || colons == 6));
  auto info = urn::GetFunctionInfo(text);
  TW_FUZZ_CHECK(info.has_value() == ok);
  if (ok) {
    TW_FUZZ_CHECK(*info == parsed);
    urn::BaseURN again;
    TW_FUZZ_CHECK(again.ParseFrom(parsed.String()).has_value());
    TW_FUZZ_CHECK(again == parsed);
    TW_FUZZ_CHECK(parsed.String().starts_with(parsed.StringWithoutVersion()));
    auto versioned = urn::GetFuncInfoWithVersion(text);
    TW_FUZZ_CHECK(versioned.has_value() == !parsed.Version.empty());
    (void)parsed.GetAlias();
    (void)parsed.GetAliasForFuncBranch();
    (void)parsed.Valid(1);
    const std::string masked = urn::AnonymizeTenantURN(text);
    TW_FUZZ_CHECK(Count(masked, ':') == colons);
    TW_FUZZ_CHECK(masked.starts_with(parsed.ProductID + ":" + parsed.RegionID + ":" +
                                     parsed.BusinessID + ":"));
  } else {
    TW_FUZZ_CHECK(urn::AnonymizeTenantURN(text) == text);
  }

  urn::ComplexFuncName name;
  name.ParseFrom(text);
  if (name.prefix == "0") TW_FUZZ_CHECK(name.String() == text);
  if (name.prefix.empty()) TW_FUZZ_CHECK(name.FuncName == text);
  auto names = urn::GetFunctionNameAndServiceName(text);
  if (names) {
    TW_FUZZ_CHECK(text.front() == '0');
    TW_FUZZ_CHECK(text.find(names->serviceID) != std::string_view::npos);
  }
  TW_FUZZ_CHECK(urn::MatchesNamePattern(text) == urn::MatchesNamePattern(std::string(text)));
  (void)urn::AnonymizeTenantKey(text);
  const std::string short3 = urn::Anonymize(text);
  TW_FUZZ_CHECK(size <= 6 ? short3 == "****" : short3.size() == 10);
  return 0;
}

}  // namespace taskweave::fuzz
