/*
 * Turns a function's stored metadata into the FunctionService that the worker manager works with,
 * and derives keys and signatures from it. The transfer parses the version URN into a function
 * key, copies the settings, encrypts the environment key anew for the workers and works out the
 * handler's module and entry for the runtime. The signature later reverses that encryption on a
 * copy and hashes the copy's JSON, so it follows the plain values and not their ciphertext. Work
 * keys and decrypted text are kept in buffers meant for secrets or cleansed after use.
 */
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"

#include <cstdint>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::apis::faasfunction {

TW_JSON_DEFINE(ConfigurationSpec)
TW_JSON_DEFINE(FunctionService)

namespace {

using common::logger::GetLogger;
using common::utils::SecretBuffer;
using common::utils::SplitView;
namespace crypto = common::crypto;

// An empty lookup falls back to the process's key store, so callers can supply their own keys
// without changing it.
SecretBuffer WorkKey(const WorkKeyLookup& keys, std::string_view name) {
  return SecretBuffer(keys ? keys(name) : crypto::GetWorkKey(name));
}

void AppendEnv(std::vector<EnvVar>& env, std::string_view name, std::string value) {
  EnvVar e;
  e.Name = std::string(name);
  e.Value = std::move(value);
  env.push_back(std::move(e));
}

// Module and entry of handler h: "<base><first part><ext>" and the second part when h splits at
// sep into exactly two parts, else "<base><fallback>" and h.
void SplitHandler(HandlerSpec& out, std::string_view h, std::string_view sep,
                  const std::string& base, std::string_view ext, std::string_view fallback) {
  // With "." and ".js", "index.run" gives "<base>index.js" and "run". "a.b.c" has three parts, so
  // it gives "<base>handler.js" and keeps "a.b.c" as the entry.
  const auto parts = SplitView(h, sep);
  if (parts.size() == 2) {
    out.Module = base + std::string(parts[0]) + std::string(ext);
    out.Entry = std::string(parts[1]);
  } else {
    out.Module = base + std::string(fallback);
    out.Entry = std::string(h);
  }
}

}  // namespace

// Decrypts with the key for stored values and encrypts again with the key for worker values. The
// clear text exists only in a SecretBuffer in between, and a failure of either step is returned to
// the caller.
Result<std::string> EncryptTrans(std::string_view value, const WorkKeyLookup& keys) {
  const SecretBuffer from = WorkKey(keys, crypto::kStoredValueWorkKey);
  auto plain = crypto::Decrypt(value, from.view());
  if (!plain) return Fail(plain.error());
  const SecretBuffer clear(std::move(*plain));
  const SecretBuffer to = WorkKey(keys, crypto::kWorkerValueWorkKey);
  auto sealed = crypto::Encrypt(clear.view(), to.view());
  if (!sealed) return Fail(sealed.error());
  return std::move(*sealed);
}

// Returns an empty string for every failure, so a caller cannot tell a failed decryption from an
// empty plain text except by the log.
std::string DecryptTrans(std::string_view value, const WorkKeyLookup& keys) {
  if (value.empty()) {
    GetLogger().Errorf("failed to decrypt param");
    return {};
  }
  const SecretBuffer key = WorkKey(keys, crypto::kWorkerValueWorkKey);
  auto plain = crypto::Decrypt(value, key.view());
  if (!plain) {
    GetLogger().Errorf("failed to decrypt param %s with error %s", value, plain.error().Text());
    return {};
  }
  return std::move(*plain);
}

// Fills s in place and fails only when the deploy directory has no absolute path; by then most
// fields are already written. The handler branches set just the fields their runtime uses, and the
// others keep what s came with.
Status TransferRepoMetaToFunctionService(const common::metadata::Function& m, FunctionService& s,
                                         std::string_view deployDir, const WorkKeyLookup& keys) {
  const auto& fm = m.FuncMetaData;
  const auto& code = m.CodeMetaData.S3MetaData;
  const auto& ext = m.ExtendedMetaData;
  ConfigurationSpec& c = s.Spec.Configuration;
  // An invalid URN is logged and gives an empty key, so name, tenant and version become empty and
  // the transfer goes on.
  s.FuncMeta = GetFuncMetaByURN(fm.FunctionVersionURN);
  c.FunctionName = s.FuncMeta.FuncName;
  c.TenantID = s.FuncMeta.TenantID;
  c.FunctionVersion = s.FuncMeta.FuncVersion;
  c.FunctionURN = fm.FunctionURN;
  c.Description = fm.Description;
  c.DeadLetterConfig.URL = fm.DeadLetterConfig;
  c.FunctionVersionURN = fm.FunctionVersionURN;
  c.LastModified = fm.FunctionUpdateTime;
  c.Timeout = fm.Timeout;
  c.BusinessID = fm.BusinessID;
  c.DomainID = fm.DomainID;
  c.Resource = m.ResourceMetaData;
  c.Initializer = ext.Initializer;
  c.Role = ext.Role;
  c.BrinDovaService = ext.LogService;
  c.TraceService.TracingAK = ext.TracingConfig.TracingAK;
  c.TraceService.TracingSK = ext.TracingConfig.TracingSK;
  c.TraceService.ProjectName = fm.ProjectName;
  c.UserType = ext.UserType;
  c.FuncMountConfig = ext.FuncMountConfig;

  s.Spec.Code.CodeSha256 = fm.CodeSha256;
  s.Spec.Code.Location.Nsp = {code.AppID, code.BucketID, code.ObjectID, code.BucketURL};

  // The signature hashes the JSON of this list, so the order of the appends below matters: moving
  // or adding one changes the signatures.
  c.Env.clear();
  // Without a stored key no variable is added at all. If encrypting it again fails, the variable
  // is added with an empty value and the transfer still succeeds.
  if (!m.EnvMetaData.EnvKey.empty()) {
    auto key = EncryptTrans(m.EnvMetaData.EnvKey, keys);
    if (!key) {
      GetLogger().Warnf("decrypted env key of function %s with error %s",
                        common::urnutils::AnonymizeTenantURN(fm.FunctionVersionURN),
                        key.error().Text());
    }
    AppendEnv(c.Env, kEnvironmentKey, key ? std::move(*key) : std::string());
  }
  AppendEnv(c.Env, "BUCKET_APPID", code.AppID);
  // User data and environment are passed on as stored; of these values only the key above is
  // encrypted again.
  AppendEnv(c.Env, "USER_DATA", m.EnvMetaData.EncryptedUserData);
  AppendEnv(c.Env, "WORKER_ENV", m.EnvMetaData.Environment);
  AppendEnv(c.Env, "BUCKET_ID", code.BucketID);
  AppendEnv(c.Env, "OBJECT_ID", code.ObjectID);
  AppendEnv(c.Env, "BUCKET_URL", code.BucketURL);

  // Keeps the difference between no layer list and an empty one: the first stays unset, the second
  // becomes a list without entries.
  if (fm.Layers) {
    c.Layers.emplace();
    for (const auto& l : *fm.Layers) {
      c.Layers->push_back({l.AppID, l.BucketID, l.ObjectID, l.BucketURL, l.Sha256});
    }
  } else {
    c.Layers.reset();
  }

  c.Runtime.Language = fm.Runtime;
  c.AutoScalerConfig.MinimumScale = ext.InstanceMetaData.MinInstance;
  c.AutoScalerConfig.MaximumScale = ext.InstanceMetaData.MaxInstance;
  s.Spec.Concurrency.ReservedValue = ext.InstanceMetaData.ConcurrentNum;

  auto abs = common::utils::AbsPath(deployDir);
  if (!abs) {
    GetLogger().Warnf("failed to get absolute path: %s", abs.error().Text());
    return Fail(abs.error());
  }
  // A deploy directory of "/srv/x" gives the base "/srv/x/layer/func/".
  const std::string base = *abs + "/layer/func/";
  const std::string& h = fm.Handler;
  const std::string& lang = fm.Runtime;
  HandlerSpec& handler = c.Handler;
  // Matches by substring, so "python3.8" counts as "python" without a list of versions. The first
  // match wins, which makes the order of the branches matter.
  auto has = [&](std::string_view word) { return lang.find(word) != std::string::npos; };
  if (has("nodejs")) {
    SplitHandler(handler, h, ".", base, ".js", "handler.js");
  } else if (has("java")) {
    // Java handlers name a class rather than a file, so no base is added: "pkg.Main::run" gives
    // the module "pkg.Main" and the entry "run". Any other form becomes the module as a whole and
    // leaves the entry alone.
    const auto parts = SplitView(h, "::");
    handler.Module = parts.size() == 2 ? std::string(parts[0]) : h;
    if (parts.size() == 2) handler.Entry = std::string(parts[1]);
  } else if (has("python")) {
    SplitHandler(handler, h, ".", base, ".py", "handler.py");
    handler.HookHandler = fm.HookHandler;
  } else if (has("cpp")) {
    handler.Module = base + h;
    handler.HookHandler = fm.HookHandler;
  } else if (has("custom-runtime") || has("http")) {
    handler.Entry = h;
  } else {
    // An unknown runtime is only logged. The call still succeeds, with the handler fields
    // untouched.
    GetLogger().Warnf("unsupported language %s", lang);
  }
  return Ok();
}

Status TransferRepoMetaToFunctionService(const common::metadata::Function& m, FunctionService& s) {
  return TransferRepoMetaToFunctionService(m, s, config::PublishedValues()->DeployDir);
}

// Copies by way of JSON, so only what the codec carries survives. Decoding goes into a local
// first, which leaves dst unchanged on failure.
Status DeepCopy(const ConfigurationSpec* src, ConfigurationSpec* dst) {
  if (dst == nullptr) return Fail("dst cannot be nil");
  if (src == nullptr) return Fail("src cannot be nil");
  auto text = common::jsoncodec::TryMarshal(*src);
  if (!text) return Fail("unable to marshal src: " + text.error().Text());
  ConfigurationSpec copy;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, copy); !st) {
    return Fail("unable to unmarshal into dst: " + st.error().Text());
  }
  *dst = std::move(copy);
  return Ok();
}

Status DeepCopy(const FunctionService* src, FunctionService* dst) {
  if (dst == nullptr) return Fail("dst cannot be nil");
  if (src == nullptr) return Fail("src cannot be nil");
  auto text = common::jsoncodec::TryMarshal(*src);
  if (!text) return Fail("unable to marshal src: " + text.error().Text());
  FunctionService copy;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, copy); !st) {
    return Fail("unable to unmarshal into dst: " + st.error().Text());
  }
  *dst = std::move(copy);
  return Ok();
}

// 32-bit FNV-1a, written in decimal. The bytes are read as unsigned, because sign extension would
// alter the hash for values above 127. Empty text gives the start value, "2166136261".
std::string FnvHash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return std::to_string(h);
}

// Works on a copy, so s keeps its encrypted values. An empty result means that the copy or the
// encoding failed; a value that cannot be decrypted is hashed as empty instead.
std::string GetFunctionSignature(const FunctionService& s, const WorkKeyLookup& keys) {
  ConfigurationSpec copy;
  if (auto st = DeepCopy(&s.Spec.Configuration, &copy); !st) return {};
  for (EnvVar& e : copy.Env) {
    if (e.Name == kEnvironmentKey || e.Name == kBucketKey) {
      SecretBuffer plain(DecryptTrans(e.Value, keys));
      e.Value = plain.str();
    }
  }
  auto text = common::jsoncodec::TryMarshal(copy);
  // Runs before the error check, so the plain values are wiped on both ways out.
  for (EnvVar& e : copy.Env) {
    if (e.Name == kEnvironmentKey || e.Name == kBucketKey) common::utils::Cleanse(e.Value);
  }
  if (!text) {
    GetLogger().Errorf(
        "function service configuration serialized to json string error: %s, funcName: %s",
        text.error().Text(), copy.FunctionName);
    return {};
  }
  SecretBuffer json(std::move(*text));
  return FnvHash(json.view());
}

// Needs exactly seven parts: "a:b:biz:t1:c:fn:v1" gives "fn". Anything else comes back whole.
std::string GetFuncNameFromURN(std::string_view urn) {
  const auto parts = SplitView(urn, ":");
  return parts.size() == 7 ? std::string(parts[5]) : std::string(urn);
}

// Also accepts more than seven parts, and returns an empty string for fewer.
std::string GetTenantIDFromURN(std::string_view urn) {
  const auto parts = SplitView(urn, ":");
  return parts.size() > 6 ? std::string(parts[3]) : std::string();
}

namespace {

// Service and function name are both derived from the one combined name.
FunctionKey KeyOf(std::string_view business, std::string_view tenant, std::string_view name,
                  std::string_view version) {
  FunctionKey k;
  k.BusinessID = std::string(business);
  k.TenantID = std::string(tenant);
  k.ServiceID = common::metrics::GetServiceIDFromFuncName(name);
  k.FuncName = common::metrics::GetRealFunctionName(name);
  k.FuncVersion = std::string(version);
  return k;
}

}  // namespace

FunctionKey GetFuncMetaByURN(std::string_view urn) {
  const auto parts = SplitView(urn, ":");
  if (parts.size() <= 6) {
    GetLogger().Errorf("function urn %s is not valid", urn);
    return {};
  }
  return KeyOf(parts[2], parts[3], parts[5], parts[6]);
}

// Expects 11 or 13 parts: "a/b/c/d/biz/e/t1/f/fn/g/v1" gives business "biz", tenant "t1", name
// "fn" and version "v1". The two extra parts of a longer key are ignored, and any other length
// gives an empty key without a log entry.
FunctionKey GetFuncMetaByEtcdKey(std::string_view key) {
  const auto parts = SplitView(key, "/");
  if (parts.size() != 11 && parts.size() != 13) return {};
  return KeyOf(parts[4], parts[6], parts[8], parts[10]);
}

}  // namespace taskweave::worker_manager::apis::faasfunction
