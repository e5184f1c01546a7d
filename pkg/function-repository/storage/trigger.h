// The trigger tables: Trigger (slot 1) holds one record per trigger under its function and the
// version or alias it is bound to; TriggerFunctionIndex (slot 2) finds a tenant's trigger by id;
// FunctionResourceIDIndex (slot 3) marks each resource id taken under a function's version or
// alias (an empty record, stored as "{}").
//
// A trigger value has a JSON form of its own: its type's settings (EtcdSpec) is stored as a nested
// object under "EtcdSpec" and restored by trigger type on reading; "HTTP" is the only type that
// reads back ("unkown type: %s" otherwise, spelled so), a missing "EtcdSpec" fails and null
// gives empty settings. A ResourceID may hold "/": the key then has more parts, and a key read
// back from a range carries only the text before the first "/".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/trigger.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

class Txn;

// The stored trigger settings of one trigger type, and what it occupies besides the trigger record.
class TriggerSpec {
 public:
  virtual ~TriggerSpec() = default;
  // The REST and published form of the trigger settings with the shared part filled in; never fails
  // for the HTTP settings (the only type).
  virtual Result<model::HTTPTriggerSpec> BuildModelSpec(std::string_view funcID,
                                                        std::string_view triggerID,
                                                        std::string_view triggerType) const = 0;
  // Frees what the trigger settings occupy for the function's version or alias (empty: all of
  // them).
  virtual Status Delete(Txn& txn, std::string_view functionName,
                        std::string_view versionOrAlias) const = 0;
  // Claims what the trigger settings occupy; 4104 when it is taken.
  virtual Status Save(Txn& txn, std::string_view functionName,
                      std::string_view versionOrAlias) const = 0;
  // Appends the trigger settings' JSON object.
  virtual void AppendJson(std::string& out) const = 0;
};

// The trigger settings of trigger type "HTTP". AppSecret is stored as the caller gives it:
// enciphered with the trigger work key before it reaches this table.
class HTTPTriggerEtcdSpec : public TriggerSpec {
 public:
  std::string HTTPMethod;  // methods joined by "/"
  std::string ResourceID;
  bool AuthFlag = false;
  std::string AuthAlgorithm;
  std::string TriggerURL;
  std::string AppID;
  std::string AppSecret;

  // The resource id under the function's version or alias: claimed by Save (4104 "the
  // functionID and resourceID exists" when taken), freed by Delete (every resource id of the
  // function for an empty version or alias).
  Result<model::HTTPTriggerSpec> BuildModelSpec(std::string_view funcID, std::string_view triggerID,
                                                std::string_view triggerType) const override;
  Status Delete(Txn& txn, std::string_view functionName,
                std::string_view versionOrAlias) const override;
  Status Save(Txn& txn, std::string_view functionName,
              std::string_view versionOrAlias) const override;
  void AppendJson(std::string& out) const override;
  friend bool operator==(const HTTPTriggerEtcdSpec& a, const HTTPTriggerEtcdSpec& b) {
    return a.HTTPMethod == b.HTTPMethod && a.ResourceID == b.ResourceID &&
           a.AuthFlag == b.AuthFlag && a.AuthAlgorithm == b.AuthAlgorithm &&
           a.TriggerURL == b.TriggerURL && a.AppID == b.AppID && a.AppSecret == b.AppSecret;
  }
};
TW_JSON_RECORD(HTTPTriggerEtcdSpec, Field("HTTPMethod", &HTTPTriggerEtcdSpec::HTTPMethod),
               Field("ResourceID", &HTTPTriggerEtcdSpec::ResourceID),
               Field("AuthFlag", &HTTPTriggerEtcdSpec::AuthFlag),
               Field("AuthAlgorithm", &HTTPTriggerEtcdSpec::AuthAlgorithm),
               Field("TriggerURL", &HTTPTriggerEtcdSpec::TriggerURL),
               Field("AppID", &HTTPTriggerEtcdSpec::AppID),
               Field("AppSecret", &HTTPTriggerEtcdSpec::AppSecret))
TW_JSON_EXTERN(HTTPTriggerEtcdSpec)

inline constexpr std::string_view kTriggerTypeHTTP = "HTTP";

struct TriggerValue {
  std::string TriggerID;
  std::string FuncName;
  std::string TriggerType;
  std::string RevisionID;
  // The settings' JSON text: filled from EtcdSpec on writing, from the stored text on reading.
  common::jsoncodec::RawMessage RawEtcdSpec;
  std::shared_ptr<TriggerSpec> EtcdSpec;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;

  // The settings as an HTTP trigger's; null when it is none.
  const HTTPTriggerEtcdSpec* HTTPSpec() const {
    return dynamic_cast<const HTTPTriggerEtcdSpec*>(EtcdSpec.get());
  }
  // Prints as a record for the tables' debug lines.
  void FormatFields(common::gofmt::Fields& f) const;
};

struct TriggerFunctionIndexValue {
  std::string FunctionName;
  std::string VersionOrAlias;
  friend bool operator==(const TriggerFunctionIndexValue&,
                         const TriggerFunctionIndexValue&) = default;
};
TW_JSON_RECORD(TriggerFunctionIndexValue,
               Field("FunctionName", &TriggerFunctionIndexValue::FunctionName),
               Field("VersionOrAlias", &TriggerFunctionIndexValue::VersionOrAlias))
TW_JSON_EXTERN(TriggerFunctionIndexValue)

struct FunctionResourceIDIndexValue {
  friend bool operator==(const FunctionResourceIDIndexValue&,
                         const FunctionResourceIDIndexValue&) = default;
};
TW_JSON_RECORD(FunctionResourceIDIndexValue)
TW_JSON_EXTERN(FunctionResourceIDIndexValue)

}  // namespace taskweave::function_repository::storage

namespace taskweave::common::jsoncodec {

template <>
struct Codec<function_repository::storage::TriggerValue> {
  static void Write(std::string& out, const function_repository::storage::TriggerValue& v);
  static void Read(Reader& r, function_repository::storage::TriggerValue& v, ReadContext& ctx);
  static std::string_view TypeName() { return "storage.TriggerValue"; }
};

}  // namespace taskweave::common::jsoncodec

namespace taskweave::function_repository::storage {

TW_REPO_KIND(Trigger, kTriggerSlot)
TW_REPO_KIND(TriggerFunctionIndex, kTriggerFunctionIndexSlot)
TW_REPO_KIND(FunctionResourceIDIndex, kFunctionResourceIDIndexSlot)

// The key of one trigger.
TriggerKey TriggerKeyOf(const TenantInfo& t, std::string_view functionName,
                        std::string_view versionOrAlias, std::string_view triggerID);
// The prefix of the triggers of one version or alias of a function; with an empty
// versionOrAlias, of every version and alias of the function.
TriggerKey TriggersOf(const TenantInfo& t, std::string_view functionName,
                      std::string_view versionOrAlias);
TriggerFunctionIndexKey TriggerFunctionIndexKeyOf(const TenantInfo& t, std::string_view triggerID);
FunctionResourceIDIndexKey FunctionResourceIDIndexKeyOf(const TenantInfo& t,
                                                        std::string_view functionName,
                                                        std::string_view versionOrAlias,
                                                        std::string_view resourceID);
// The prefix of every resource id of every version and alias of one function.
FunctionResourceIDIndexKey ResourceIDsOf(const TenantInfo& t, std::string_view functionName);

}  // namespace taskweave::function_repository::storage
