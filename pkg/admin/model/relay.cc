/*
 * Turns a trigger's raw settings into the text of one JSON object: parse, require an object, turn
 * its integers into doubles, merge in the app id and secret, serialise.
 */
#include "pkg/admin/model/relay.h"

#include "pkg/common/jsoncodec/dom.h"

namespace taskweave::admin::model {
namespace {

// Every number as a double, the way a decoded map of JSON values holds it.
void AsDoubles(nlohmann::json& j) {
  if (j.is_number_integer()) {
    // Signed and unsigned are read apart because a value above the int64 range would turn negative
    // through int64. Past 2^53 the double rounds: 9007199254740993 becomes 9007199254740992.
    j = static_cast<double>(j.is_number_unsigned() ? static_cast<double>(j.get<std::uint64_t>())
                                                   : static_cast<double>(j.get<std::int64_t>()));
  } else if (j.is_object() || j.is_array()) {
    for (auto& v : j) AsDoubles(v);
  }
}

}  // namespace

Result<std::string> EncodeTriggerSpec(const TriggerSpec& spec) {
  if (spec.Raw.text.empty()) return Fail("json: unsupported value: the trigger spec is absent");
  auto dom = common::jsoncodec::Parse(spec.Raw.text);
  if (!dom) return Fail(dom.error());
  if (!dom->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(common::jsoncodec::KindText(*dom)) +
                " into Go value of type map[string]interface {}");
  }
  AsDoubles(*dom);
  (*dom)["appId"] = spec.AppID;
  (*dom)["appSecret"] = spec.AppSecret;
  // An appId or appSecret in the caller's own spec has been overwritten by now.
  std::string out;
  common::jsoncodec::AppendJsonValue(out, *dom);
  return out;
}

}  // namespace taskweave::admin::model
