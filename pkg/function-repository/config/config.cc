/*
 * Turns the function repository's JSON configuration into a checked Configs and holds the one the
 * process uses. Text is decoded, completed with derived values, then validated, in that order, and
 * the first stage to fail ends the load. LoadConfig does this for text in memory, ReadConfig for a
 * file with logging, and InitConfig publishes the file's result. Readers go through GetConfig,
 * which looks at the shared view that SetConfig, ViewConfig and ClearConfigView change.
 */
#include "pkg/function-repository/config/config.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/common/concurrency/view.h"
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/rules.h"

namespace taskweave::function_repository::config {

TW_JSON_DEFINE(Configs)

namespace {

using common::metadata::RuleChecker;

// Allocated once and never deleted, so code that runs during static destruction can still reach
// the view.
common::concurrency::View<Configs>& TheView() {
  static auto* const v = new common::concurrency::View<Configs>();
  return *v;
}

// A page number of 0 is handed over as an empty text, the same as a value that was not given,
// instead of as "0".
void CheckDefault(RuleChecker& r, const FunctionDefault& d) {
  r.StringLength("version", d.Version, 1, 32);
  r.StringLength("envPrefix", d.EnvPrefix, 1, 32);
  // Numbers decoded from JSON integers are digits by construction ("numeric").
  r.Numeric("pageIndex", d.PageIndex == 0 ? "" : std::to_string(d.PageIndex));
  r.Numeric("pageSize", d.PageSize == 0 ? "" : std::to_string(d.PageSize));
}

void CheckPackage(RuleChecker& r, const PackageConfig& p) {
  // A timeout of 0 counts as not given.
  r.Required("ioReadTimeout", p.IOReadTimeout != 0);
}

}  // namespace

// Each block gathers its findings in a nested checker that is merged into its parent, innermost
// first, because the result comes from the root's Check alone. A new block needs the same Merge
// chain up to r.
Status Validate(const Configs& c) {
  RuleChecker r;
  {
    RuleChecker etcd = r.Nested("etcd");
    etcd.Required("servers", !c.Etcd.Servers.empty());
    r.Merge(std::move(etcd));
  }
  {
    RuleChecker fn = r.Nested("function");
    RuleChecker def = fn.Nested("default");
    CheckDefault(def, c.Function.Default);
    fn.Merge(std::move(def));
    RuleChecker pkg = fn.Nested("package");
    CheckPackage(pkg, c.Function.Package);
    fn.Merge(std::move(pkg));
    r.Merge(std::move(fn));
  }
  {
    RuleChecker trigger = r.Nested("trigger");
    trigger.URL("urlPrefix", c.Trigger.URLPrefix);
    trigger.Required("type", !c.Trigger.Type.empty());
    // The index becomes part of the name, so a failure points at its entry, such as type.0. An
    // empty list skips the loop and is caught by the Required check above.
    for (std::size_t i = 0; i < c.Trigger.Type.size(); ++i) {
      RuleChecker t = trigger.Nested("type." + std::to_string(i));
      t.StringLength("sourceProvider", c.Trigger.Type[i].SourceProvider, 1, 255);
      t.StringLength("effect", c.Trigger.Type[i].Effect, 1, 255);
      t.StringLength("action", c.Trigger.Type[i].Action, 1, 255);
      trigger.Merge(std::move(t));
    }
    r.Merge(std::move(trigger));
  }
  r.Required("bucket", !c.Bucket.empty());
  for (std::size_t i = 0; i < c.Bucket.size(); ++i) {
    const BucketConfig& b = c.Bucket[i];
    RuleChecker bucket = r.Nested("bucket." + std::to_string(i));
    bucket.StringLength("bucketId", b.BucketID, 1, 255);
    bucket.StringLength("businessId", b.BusinessID, 1, 255);
    bucket.StringLength("appId", b.AppID, 1, 255);
    // The secret's value never reaches a failure text.
    bucket.Custom(
        "appSecret", {}, b.AppSecret.size() <= 255, "stringlength(1|255)",
        "bucket." + std::to_string(i) + ".appSecret: does not validate as stringlength(1|255)");
    bucket.StringLength("url", b.URL, 1, 255);
    // 0 goes in as an empty text and 1 as "1"; a value such as 2 is not in the list.
    bucket.In("writable", b.Writable == 0 ? "" : std::to_string(b.Writable), {"0", "1"});
    bucket.StringLength("description", b.Description, 1, 255);
    r.Merge(std::move(bucket));
  }
  r.Required("runtimeType", !c.RuntimeType.empty());
  r.Required("compatibleRuntimeType", !c.CompatibleRuntimeType.empty());
  {
    RuleChecker fs = r.Nested("fileServer");
    fs.Required("storageType", !c.FileServer.StorageType.empty());
    RuleChecker s3 = fs.Nested("s3");
    s3.Required("endpoint", !c.FileServer.S3.Endpoint.empty());
    s3.URL("endpoint", c.FileServer.S3.Endpoint);
    // As with appSecret, both keys use fixed texts that name the field and the rule, so a failure
    // does not print the key. These texts spell out the full path themselves and must follow a
    // renamed field.
    s3.Custom("accessKey", {}, c.FileServer.S3.AccessKey.size() <= 255, "stringlength(1|255)",
              "fileServer.s3.accessKey: does not validate as stringlength(1|255)");
    s3.Custom("secretKey", {}, c.FileServer.S3.SecretKey.size() <= 255, "stringlength(1|255)",
              "fileServer.s3.secretKey: does not validate as stringlength(1|255)");
    fs.Merge(std::move(s3));
    r.Merge(std::move(fs));
  }
  {
    RuleChecker urn = r.Nested("urn");
    urn.StringLength("prefix", c.URN.Prefix, 1, 16);
    urn.StringLength("zone", c.URN.Zone, 1, 16);
    urn.StringLength("resourceType", c.URN.ResourceType, 1, 16);
    r.Merge(std::move(urn));
  }
  {
    RuleChecker env = r.Nested("env");
    const std::pair<const char*, const std::string*> fields[] = {
        {"timeZone", &c.Env.TimeZone},         {"nodejsLdPath", &c.Env.NodejsLdPath},
        {"nodejsPath", &c.Env.NodejsPath},     {"javaLdPath", &c.Env.JavaLdPath},
        {"javaPath", &c.Env.JavaPath},         {"cppLdPath", &c.Env.CppLdPath},
        {"pythonLdPath", &c.Env.PythonLdPath}, {"pythonPath", &c.Env.PythonPath}};
    // The table holds pointers, which avoids copying the strings; another env setting with the
    // same length rule needs just a row.
    for (const auto& [key, value] : fields) env.StringLength(key, *value, 1, 255);
    r.Merge(std::move(env));
  }
  return r.Check();
}

namespace {

// The etcd TLS files from the mutual TLS settings, and the timeout clamp.
void Complete(Configs& c) {
  // With TLS on, file paths given in the etcd block itself are overwritten, even when the mutual
  // TLS settings are empty.
  if (c.Etcd.SslEnable) {
    c.Etcd.CaFile = c.MutualTLSConfig.RootCAFile;
    c.Etcd.CertFile = c.MutualTLSConfig.ModuleCertFile;
    c.Etcd.KeyFile = c.MutualTLSConfig.ModuleKeyFile;
  }
  auto& timeout = c.Function.Default.Timeout;
  // Out-of-range timeouts are corrected without an error: 0 and below become the default, and
  // values above the maximum become the maximum. Validate does not look at the timeout, so this is
  // what bounds it.
  if (timeout <= 0) {
    timeout = kDefaultTimeout;
  } else if (timeout > kMaxTimeout) {
    timeout = kMaxTimeout;
  }
}

}  // namespace

// Neither logs nor publishes; the caller gets the Configs or the error of the first failing stage.
Result<Configs> LoadConfig(std::string_view text) {
  Configs c;
  if (auto st = common::jsoncodec::UnmarshalInto(text, c); !st) return Fail(st.error());
  Complete(c);
  if (auto st = Validate(c); !st) return Fail(st.error());
  return c;
}

Result<Configs> ReadConfig(const std::string& path) {
  const auto& log = common::logger::GetLogger();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  // Tests the file stream, not ss. An empty file inserts nothing, which marks ss as failed but not
  // in, so it goes on to the decoder as empty text.
  if (!in) {
    const Error err("open " + path + ": no such file or directory");
    log.Errorf("failed to read config, filename: %s, error: %s", path, err.Text());
    return Fail(err);
  }
  Configs c;
  if (auto st = common::jsoncodec::UnmarshalInto(ss.str(), c); !st) {
    log.Errorf("failed to unmarshal config, configPath: %s, error: %s", path, st.error().Text());
    return Fail(st.error());
  }
  Complete(c);
  if (auto st = Validate(c); !st) {
    log.Errorf("failed to validate config, err: %s", st.error().Text());
    return Fail(st.error());
  }
  return c;
}

// Publishes only after a full success, so a failed read leaves the current configuration as it
// was.
Status InitConfig(const std::string& path) {
  auto c = ReadConfig(path);
  if (!c) return Fail(std::move(c.error()));
  SetConfig(std::move(*c));
  return Ok();
}

// Before a configuration is set, callers get a default-built Configs instead of a null pointer;
// that one has not been through Complete or Validate.
const Configs& GetConfig() {
  static const Configs empty;
  const Configs* c = TheView().Get();
  return c != nullptr ? *c : empty;
}

void SetConfig(Configs c) { TheView().Keep(std::make_shared<const Configs>(std::move(c))); }

// Passes the caller's pointer on with no owner attached, unlike SetConfig, so the caller should
// keep the object alive until ClearConfigView has been called with the same pointer.
void ViewConfig(const Configs* c) { TheView().Set(c); }

void ClearConfigView(const Configs* c) { TheView().Clear(c); }

}  // namespace taskweave::function_repository::config
