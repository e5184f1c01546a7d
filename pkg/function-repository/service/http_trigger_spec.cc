/*
 * Checks an HTTP trigger's REST settings and turns them into the record to be stored.
 * CreateHTTPTriggerSpec asks through the caller's transaction whether the resource id is free,
 * lets ParseHTTPTriggerSpec check and complete the spec, and copies the result; saving it is left
 * to the caller. The spec is changed in place and its secret is replaced by the enciphered form,
 * possibly even when a later check fails. A spec must therefore not be passed through twice, or
 * the enciphered text would be enciphered again.
 */
#include "pkg/function-repository/service/http_trigger_spec.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <regex>

#include "pkg/common/crypto/hex.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/trigger_records.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

// A fixed text, so that not even the length of a refused secret shows.
constexpr std::string_view kMaskedSecret = "****";

Error Param(std::string_view format, const auto&... args) {
  return errmsg::NewParamError(format, args...).AsError();
}

// The plain text is moved out and the field cleared before enciphering, so a failure leaves the
// field empty rather than holding the plain secret.
Status EncryptAppSecret(model::HTTPTriggerSpec& spec) {
  common::utils::SecretBuffer plain(std::move(spec.AppSecret));
  spec.AppSecret.clear();
  auto sealed = utils::EncryptETCDValue(plain.view());
  if (!sealed) {
    GetLogger().Errorf("failed to encrpt appSecret, error: %s", sealed.error().Text());
    return Fail(std::move(sealed.error()));
  }
  spec.AppSecret = std::move(*sealed);
  return Ok();
}

Status CheckAppSecretAndEncrypt(model::HTTPTriggerSpec& spec) {
  if (spec.AppSecret.empty() || spec.AppSecret.size() > kMaxAppSecretBytes) {
    // The spec belongs to the caller and outlives this call, so the refused secret is wiped from
    // it before returning.
    common::utils::Cleanse(spec.AppSecret);
    GetLogger().Errorf("invalid appSecret: %s", kMaskedSecret);
    return Fail(Param("invalid appSecret: %s", kMaskedSecret));
  }
  return EncryptAppSecret(spec);
}

Status CheckAppInfo(model::HTTPTriggerSpec& spec) {
  // Only a non-empty algorithm other than the default skips the checks on app id and secret.
  // "HMAC-SHA1" with an empty app id passes, while an empty algorithm counts as the default and is
  // checked. A secret that is present gets enciphered either way.
  if (!spec.AuthAlgorithm.empty() && spec.AuthAlgorithm != kDefaultAuthAlgorithm) {
    return spec.AppSecret.empty() ? Ok() : EncryptAppSecret(spec);
  }
  spec.AuthAlgorithm = std::string(kDefaultAuthAlgorithm);
  if (spec.AppID.empty() || spec.AppID.size() > kMaxAppIDBytes) {
    GetLogger().Errorf("invalid appID len: %d", spec.AppID.size());
    return Fail(Param("invalid appID len: %d", spec.AppID.size()));
  }
  if (auto st = CheckAppSecretAndEncrypt(spec); !st) {
    GetLogger().Errorf("failed to encrypt appSecret, error: %s", st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace

Status CheckResourceID(std::string_view id) {
  // Tested first, so the pattern below only ever runs on 1 to 256 bytes.
  if (id.empty() || id.size() > kMaxResourceIDBytes) {
    GetLogger().Errorf("invalid resourceID length: %d", id.size());
    return Fail(Param("invalid resourceID length: %d", id.size()));
  }
  static const std::regex kPattern("^[a-z0-9A-Z\\-/.]+$");
  bool ok = std::regex_match(id.begin(), id.end(), kPattern);
  // The pattern allows "/" and "." anywhere, so the segments are checked one by one. "a//b" fails
  // on its empty segment and "a/../b" on "..", while "v1.2/x..y" passes because its dots stand
  // inside longer segments.
  for (auto seg : common::utils::SplitView(id, "/")) {
    ok = ok && !seg.empty() && seg != "." && seg != "..";
  }
  if (!ok) {
    GetLogger().Errorf("incorrect resourceID format: %s", id);
    return Fail(Param("incorrect resourceID format: %s", id));
  }
  return Ok();
}

Status CheckHTTPMethod(std::string_view methods) {
  static constexpr std::array<std::string_view, 4> kMethods = {"DELETE", "GET", "POST", "PUT"};
  // Each segment must match exactly, in upper case. "GET/GET" passes, since repeats are not looked
  // for; "GET/" fails on the empty segment after the slash.
  for (auto m : common::utils::SplitView(methods, "/")) {
    if (std::find(kMethods.begin(), kMethods.end(), m) == kMethods.end()) {
      GetLogger().Errorf("invalid httpMethod: %s", m);
      return Fail(Param("invalid httpMethod: %s", m));
    }
  }
  return Ok();
}

Result<std::string> BuildAppID(const config::URNConfig& urn, std::string_view funcID) {
  auto info = utils::ParseTriggerInfoFromURN(funcID);
  if (!info) return Fail(Param("invalid URN: %s", funcID));
  // The digest covers the whole reference, tenant included, while the segment spells out the
  // business id, function name and version or alias but not the tenant. Its first 12 hex digits,
  // 48 bits, are what tells tenants apart.
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(funcID.data()), funcID.size(), d);
  const std::string digest =
      common::crypto::EncodeHex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  return urn.Prefix + ":" + urn.Zone + ":" + info->BusinessID +
         ":function:" + digest.substr(0, 12) + ":" + info->FunctionName + ":" + info->VerOrAlias;
}

Status ParseHTTPTriggerSpec(const config::Configs& cfg, model::HTTPTriggerSpec& spec,
                            std::string_view funcID, std::string_view triggerID) {
  spec.TriggerSpec.FuncID = std::string(funcID);
  spec.TriggerSpec.TriggerID = std::string(triggerID);
  if (auto st = CheckResourceID(spec.ResourceID); !st) {
    GetLogger().Errorf("failed to check resouceID, error: %s", st.error().Text());
    return st;
  }
  if (spec.AuthFlag) {
    if (auto st = CheckAppInfo(spec); !st) {
      GetLogger().Errorf("failed to check app info, error: %s", st.error().Text());
      return st;
    }
  } else if (!spec.AppSecret.empty()) {
    // An unsigned trigger has its app id and algorithm left unexamined, but a secret sent along is
    // still enciphered so that it is not stored plain.
    if (auto st = EncryptAppSecret(spec); !st) return st;
  }
  if (auto st = CheckHTTPMethod(spec.HTTPMethod); !st) {
    GetLogger().Errorf("failed to check http method, error: %s", st.error().Text());
    return st;
  }
  auto appID = BuildAppID(cfg.URN, funcID);
  if (!appID) {
    GetLogger().Errorf("failed to build appID, error: %s", appID.error().Text());
    return Fail(std::move(appID.error()));
  }
  // No separator is put after the configured prefix, so the prefix must bring its own closing "/".
  spec.TriggerURL = cfg.Trigger.URLPrefix + *appID + "/" + spec.ResourceID;
  return Ok();
}

Result<std::shared_ptr<storage::HTTPTriggerEtcdSpec>> CreateHTTPTriggerSpec(
    storage::Txn& txn, model::HTTPTriggerSpec& spec, std::string_view functionName,
    std::string_view functionVersion, std::string_view aliasName, std::string_view funcID,
    std::string_view triggerID) {
  const std::string_view versionOrAlias = aliasName.empty() ? functionVersion : aliasName;
  // Asked before the spec is parsed, so errors of this lookup, such as for an empty resource id,
  // keep their own code instead of the general one given below.
  auto taken = storage::CheckResourceIDExist(txn, functionName, versionOrAlias, spec.ResourceID);
  if (!taken) {
    GetLogger().Errorf("failed to get resourceID, error: %s", taken.error().Text());
    return Fail(std::move(taken.error()));
  }
  if (*taken) {
    GetLogger().Errorf("the functionID and resourceID exists");
    return Fail(errmsg::New(errmsg::kTriggerPathRepeated).AsError());
  }
  if (auto st = ParseHTTPTriggerSpec(txn.GetCtx().Repo().Config(), spec, funcID, triggerID); !st) {
    GetLogger().Errorf("failed to parse httpspec, error: %s", st.error().Text());
    return Fail(Param("invalid httpspec in request"));
  }
  // Copied only after parsing, when the secret is enciphered, the default algorithm filled in and
  // the URL built.
  auto out = std::make_shared<storage::HTTPTriggerEtcdSpec>();
  out->HTTPMethod = spec.HTTPMethod;
  out->ResourceID = spec.ResourceID;
  out->AuthFlag = spec.AuthFlag;
  out->AuthAlgorithm = spec.AuthAlgorithm;
  out->TriggerURL = spec.TriggerURL;
  out->AppID = spec.AppID;
  out->AppSecret = spec.AppSecret;
  return out;
}

}  // namespace taskweave::function_repository::service
