/*
 * Turns trigger values into their stored JSON and back, prints them for debug lines, and builds
 * the keys of the three trigger tables. On writing, a value is copied into LocalTrigger and its
 * settings object renders itself through the virtual AppendJson. On reading, the settings stay raw
 * text until the trigger type is known and are then decoded into the matching class. The range
 * prefixes come from the same builders as the full keys, with the trailing parts left empty, so a
 * change to a key's layout reaches both.
 */
#include "pkg/function-repository/storage/trigger.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {
namespace {

// The stored form of a trigger value, without its own JSON form: the trigger settings travel as raw
// text.
struct LocalTrigger {
  std::string TriggerID;
  std::string FuncName;
  std::string TriggerType;
  std::string RevisionID;
  // Raw text, so that Read can check TriggerType before it picks the class to decode into.
  common::jsoncodec::RawMessage EtcdSpec;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;
};
// These names are the members of the stored records: after renaming one, records already written
// no longer match it.
TW_JSON_RECORD(LocalTrigger, Field("TriggerID", &LocalTrigger::TriggerID),
               Field("FuncName", &LocalTrigger::FuncName),
               Field("TriggerType", &LocalTrigger::TriggerType),
               Field("RevisionID", &LocalTrigger::RevisionID),
               Field("EtcdSpec", &LocalTrigger::EtcdSpec),
               Field("CreateTime", &LocalTrigger::CreateTime),
               Field("UpdateTime", &LocalTrigger::UpdateTime))

}  // namespace

// TriggerValue has no line here because its Codec is written by hand below.
TW_JSON_DEFINE(HTTPTriggerEtcdSpec)
TW_JSON_DEFINE(TriggerFunctionIndexValue)
TW_JSON_DEFINE(FunctionResourceIDIndexValue)

void HTTPTriggerEtcdSpec::AppendJson(std::string& out) const {
  // The qualified name is needed: a plain AppendJson would find this member function and hide the
  // codec's.
  common::jsoncodec::AppendJson(out, *this);
}

void TriggerValue::FormatFields(common::gofmt::Fields& f) const {
  // Write leaves the value's own RawEtcdSpec as it was, so a value built in memory can print it
  // empty beside a filled EtcdSpec; after a read it holds the stored text.
  f("TriggerID", TriggerID)("FuncName", FuncName)("TriggerType", TriggerType)(
      "RevisionID", RevisionID)("RawEtcdSpec", RawEtcdSpec.text);
  if (const auto* http = HTTPSpec()) {
    f("EtcdSpec", codec::PrintValue(*http));
  } else {
    f("EtcdSpec", nullptr);
  }
  f("CreateTime", CreateTime)("UpdateTime", UpdateTime);
}

TW_REPO_KIND_DEFINE(Trigger)
TW_REPO_KIND_DEFINE(TriggerFunctionIndex)
TW_REPO_KIND_DEFINE(FunctionResourceIDIndex)

TriggerKey TriggerKeyOf(const TenantInfo& t, std::string_view functionName,
                        std::string_view versionOrAlias, std::string_view triggerID) {
  return TriggerKey{t, std::string(functionName), std::string(versionOrAlias),
                    std::string(triggerID)};
}

TriggerKey TriggersOf(const TenantInfo& t, std::string_view functionName,
                      std::string_view versionOrAlias) {
  // The empty trigger id turns the key into a prefix: ("f", "1") covers the triggers of version
  // "1" but not those of "10".
  return TriggerKeyOf(t, functionName, versionOrAlias, {});
}

// The key holds the tenant and the id but no function, so an id can be looked up alone, and two
// functions of one tenant that use the same id share one entry.
TriggerFunctionIndexKey TriggerFunctionIndexKeyOf(const TenantInfo& t, std::string_view triggerID) {
  return TriggerFunctionIndexKey{t, std::string(triggerID)};
}

FunctionResourceIDIndexKey FunctionResourceIDIndexKeyOf(const TenantInfo& t,
                                                        std::string_view functionName,
                                                        std::string_view versionOrAlias,
                                                        std::string_view resourceID) {
  return FunctionResourceIDIndexKey{t, std::string(functionName), std::string(versionOrAlias),
                                    std::string(resourceID)};
}

FunctionResourceIDIndexKey ResourceIDsOf(const TenantInfo& t, std::string_view functionName) {
  return FunctionResourceIDIndexKeyOf(t, functionName, {}, {});
}

}  // namespace taskweave::function_repository::storage

namespace taskweave::common::jsoncodec {

using function_repository::storage::HTTPTriggerEtcdSpec;
using function_repository::storage::LocalTrigger;
using function_repository::storage::TriggerValue;

// LocalTrigger is filled by position, with several strings side by side: reordering its fields
// without changing this list would still compile and store texts under the wrong names.
void Codec<TriggerValue>::Write(std::string& out, const TriggerValue& v) {
  // The stored settings always come from the settings object, whatever RawEtcdSpec held.
  LocalTrigger local{v.TriggerID, v.FuncName,   v.TriggerType, v.RevisionID,
                     {},          v.CreateTime, v.UpdateTime};
  if (v.EtcdSpec) {
    v.EtcdSpec->AppendJson(local.EtcdSpec.text);
  } else {
    // An empty text would leave the member without a value and break the document. An HTTP trigger
    // written this way reads back with a settings object holding default fields, not with a null
    // pointer.
    local.EtcdSpec.text = "null";
  }
  WriteValue(out, local);
}

// Decodes in two steps: the outer record first, then the settings by trigger type. Failures are
// noted in ctx, so a caller has to look there before using the value.
void Codec<TriggerValue>::Read(Reader& r, TriggerValue& v, ReadContext& ctx) {
  LocalTrigger local;
  ReadValue(r, local, ctx);
  // Nothing has been moved yet, so a malformed outer record leaves the value untouched.
  if (ctx.HasError()) return;
  v.TriggerID = std::move(local.TriggerID);
  v.FuncName = std::move(local.FuncName);
  v.TriggerType = std::move(local.TriggerType);
  v.RevisionID = std::move(local.RevisionID);
  v.RawEtcdSpec = std::move(local.EtcdSpec);
  v.CreateTime = local.CreateTime;
  v.UpdateTime = local.UpdateTime;
  // The plain fields are already set here, while EtcdSpec still holds what it had before. A type
  // of "TIMER", for example, notes "unkown type: TIMER".
  if (v.TriggerType != function_repository::storage::kTriggerTypeHTTP) {
    return ctx.Note(Error("unkown type: " + v.TriggerType));
  }
  auto spec = std::make_shared<HTTPTriggerEtcdSpec>();
  // A missing member leaves the text empty, which is no JSON document.
  if (auto st = UnmarshalInto(v.RawEtcdSpec.text, *spec); !st) return ctx.Note(st.error());
  // Assigned after the decoding succeeded, so half-read settings are not attached to the value.
  v.EtcdSpec = std::move(spec);
}

}  // namespace taskweave::common::jsoncodec
