/*
 * Checks the layer bodies and turns the listing's query texts into numbers. For a listing,
 * BindQuery has to run before CheckRules, because the rules read the members it fills. Numbers
 * that are missing stay 0, and the range rules skip 0, so optional parameters need no separate
 * flag. Syntax errors end the binding at once, whereas range and length faults are gathered by the
 * checker.
 */
#include "pkg/function-repository/model/layer.h"

#include <charconv>

#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::model {

TW_JSON_DEFINE(CreateLayerRequest)
TW_JSON_DEFINE(UpdateLayerRequest)
TW_JSON_DEFINE(Layer)
TW_JSON_DEFINE(LayerList)

namespace {

using common::metadata::RuleChecker;

// A rule over a number that applies only when it is not 0.
void RangeIfSet(RuleChecker& r, std::string_view key, std::int64_t v, double min, double max) {
  // Range takes its value as text, hence the conversion. With a range from 1, 0 is skipped while
  // -1 is checked and fails.
  if (v != 0) r.Range(key, std::to_string(v), min, max);
}

Status ParseInt(std::string_view name, const std::optional<std::string>& text, std::int64_t& v) {
  // A missing or empty parameter leaves v as it was, which is 0 in a fresh request.
  if (!text || text->empty()) return Ok();
  const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
  // The pointer must reach the end of the text: "12a" yields 12 with no error code but stops at
  // the letter, so it is rejected as invalid syntax.
  if (res.ec != std::errc() || res.ptr != text->data() + text->size()) {
    const char* why =
        res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail("strconv.ParseInt: parsing \"" + *text + "\": " + why + " (" + std::string(name) +
                ")");
  }
  return Ok();
}

}  // namespace

Status CreateLayerRequest::CheckRules() const {
  RuleChecker r;
  r.Required("zipFile", !ZipFile.empty());
  r.MaxStringLength("description", Description, 1024);
  r.MaxStringLength("licenseInfo", LicenseInfo, 64);
  return r.Check();
}

Status CreateLayerRequest::Validate() const {
  // Counts entries, not distinct names: 1 and 5 pass, 0 and 6 fail.
  if (CompatibleRuntimes.size() < kMinCompatibleRuntimes ||
      CompatibleRuntimes.size() > kMaxCompatibleRuntimes) {
    return Fail(errmsg::NewParamError("compatibleRuntimes size must be between %d and %d",
                                      kMinCompatibleRuntimes, kMaxCompatibleRuntimes)
                    .AsError());
  }
  return Ok();
}

Status UpdateLayerRequest::CheckRules() const {
  RuleChecker r;
  r.MaxStringLength("description", Description, 1024);
  r.MaxStringLength("licenseInfo", LicenseInfo, 64);
  // A time equal to the clock's epoch counts as not given.
  r.Required("lastUpdateTime", LastUpdateTime != std::chrono::system_clock::time_point{});
  RangeIfSet(r, "version", Version, 1, kMaxLayerVersion);
  return r.Check();
}

Status GetLayerListRequest::BindQuery(
    const std::function<std::optional<std::string>(std::string_view)>& q) {
  LayerName = q("layerName").value_or("");
  CompatibleRuntime = q("compatibleRuntime").value_or("");
  // Members are bound in order, so after a failure the earlier ones already hold their new values
  // and the request should be dropped.
  if (auto st = ParseInt("layerVersion", q("layerVersion"), LayerVersion); !st) return st;
  if (auto st = ParseInt("ownerFlag", q("ownerFlag"), OwnerFlag); !st) return st;
  if (auto st = ParseInt("pageIndex", q("pageIndex"), PageIndex); !st) return st;
  return ParseInt("pageSize", q("pageSize"), PageSize);
}

Status GetLayerListRequest::CheckRules() const {
  RuleChecker r;
  r.MaxStringLength("layerName", LayerName, 32);
  RangeIfSet(r, "layerVersion", LayerVersion, 1, kMaxLayerVersion);
  r.MaxStringLength("compatibleRuntime", CompatibleRuntime, 64);
  // 0 is within the range as well as skipped, so 0, 1 and 2 pass while -1 and 3 fail.
  RangeIfSet(r, "ownerFlag", OwnerFlag, 0, 2);
  RangeIfSet(r, "pageIndex", PageIndex, 1, 1000);
  RangeIfSet(r, "pageSize", PageSize, 1, 100);
  return r.Check();
}

}  // namespace taskweave::function_repository::model
