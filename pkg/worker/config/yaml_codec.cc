// YAML reading and writing, validation and deep copies of the configuration records, all
// driven by one field table per record (key, member, rule).
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/common/flags/strconv.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::config {
namespace {

namespace flags = common::flags;
namespace jsoncodec = common::jsoncodec;
namespace etcd3 = common::etcd3;
namespace tls = common::tls;
namespace types = common::types;
namespace rm = runtime_manager::config;

// Field rules.
constexpr unsigned kOpt = 0;
constexpr unsigned kRequired = 1;  // must not be zero
constexpr unsigned kLen255 = 2;    // 1 to 255 characters when not empty
constexpr unsigned kNoCheck = 4;   // not validated, not even inside

// One row of a field table. Reading, writing, zero testing and validation walk the same rows, so
// adding a row makes a member take part in all four. The rule is a set of bits that can be
// combined with |.
template <class C, class M>
struct YamlField {
  const char* key;
  M C::*member;
  unsigned rule;
};
// Deduces the record and member types from the member pointer, which lets the tables mix members
// of different types in one tuple.
template <class C, class M>
constexpr YamlField<C, M> Y(const char* key, M C::*member, unsigned rule = kOpt) {
  return {key, member, rule};
}

// Records of other packages, under the keys a reader of the file gives them.
constexpr auto YamlFields(const etcd3::EtcdConfig*) {
  using E = etcd3::EtcdConfig;
  return std::make_tuple(
      Y("servers", &E::Servers, kRequired), Y("user", &E::User), Y("password", &E::Passwd),
      Y("sslEnable", &E::SslEnable), Y("limitRate", &E::LimitRate), Y("limitBurst", &E::LimitBurst),
      Y("limitTimeout", &E::LimitTimeout), Y("leaseTTL", &E::LeaseTTL), Y("renewTTL", &E::RenewTTL),
      Y("cafile", &E::CaFile), Y("certfile", &E::CertFile), Y("keyfile", &E::KeyFile));
}
constexpr auto YamlFields(const tls::MutualTLSConfig*) {
  using M = tls::MutualTLSConfig;
  return std::make_tuple(Y("tlsEnable", &M::TLSEnable), Y("rootCAFile", &M::RootCAFile),
                         Y("moduleCertFile", &M::ModuleCertFile),
                         Y("moduleKeyFile", &M::ModuleKeyFile), Y("serverName", &M::ServerName),
                         Y("secretName", &M::SecretName));
}
constexpr auto YamlFields(const tls::InternalHTTPSConfig*) {
  using H = tls::InternalHTTPSConfig;
  return std::make_tuple(Y("httpsEnable", &H::HTTPSEnable), Y("tlsProtocol", &H::TLSProtocol),
                         Y("tlsCiphers", &H::TLSCiphers));
}
constexpr auto YamlFields(const types::FuncMountUser*) {
  using U = types::FuncMountUser;
  return std::make_tuple(Y("userid", &U::UserID), Y("groupid", &U::GroupID));
}
constexpr auto YamlFields(const types::FuncMount*) {
  using F = types::FuncMount;
  return std::make_tuple(Y("mounttype", &F::MountType), Y("mountresource", &F::MountResource),
                         Y("mountsharepath", &F::MountSharePath),
                         Y("localmountpath", &F::LocalMountPath), Y("status", &F::Status));
}
constexpr auto YamlFields(const types::FuncMountConfig*) {
  using F = types::FuncMountConfig;
  return std::make_tuple(Y("mountuser", &F::MountUser), Y("funcmounts", &F::FuncMounts));
}
constexpr auto YamlFields(const rm::RuntimeConfig*) {
  using R = rm::RuntimeConfig;
  return std::make_tuple(Y("port", &R::Port), Y("enable", &R::Enable),
                         Y("customargs", &R::CustomArgs), Y("addition", &R::Addition),
                         Y("tracemasteraddress", &R::TraceMasterAddress));
}
constexpr auto YamlFields(const rm::Config*) {
  using R = rm::Config;
  return std::make_tuple(
      Y("lokipath", &R::LokiPath), Y("portnum", &R::PortNum), Y("retrytimes", &R::RetryTimes),
      Y("serverport", &R::ServerPort), Y("recyclelog", &R::RecycleLog),
      Y("metricscollectortype", &R::MetricsCollectorType), Y("runtimeconfigs", &R::RuntimeConfigs),
      Y("usenewruntimepath", &R::UseNewRuntimePath));
}

// This package's records.
constexpr auto YamlFields(const ResourceMetaData*) {
  return std::make_tuple(Y("cpu", &ResourceMetaData::CPU), Y("mem", &ResourceMetaData::Mem));
}
constexpr auto YamlFields(const Initializer*) {
  return std::make_tuple(Y("initializerhandler", &Initializer::InitializerHandler),
                         Y("initializertimeout", &Initializer::InitializerTimeout),
                         Y("extra", &Initializer::Extra));
}
constexpr auto YamlFields(const BrinDovaService*) {
  return std::make_tuple(Y("groupid", &BrinDovaService::GroupID),
                         Y("streamid", &BrinDovaService::StreamID));
}
constexpr auto YamlFields(const TraceService*) {
  return std::make_tuple(Y("traceak", &TraceService::TraceAK), Y("tracesk", &TraceService::TraceSK),
                         Y("projectname", &TraceService::ProjectName));
}
constexpr auto YamlFields(const TLSConfig*) {
  using T = TLSConfig;
  // These keys are all lower case, unlike the JSON keys of the same record such as dsAuthEnable.
  // Decode compares keys exactly, so the JSON spelling would be ignored in a YAML text.
  return std::make_tuple(
      Y("dsauthenable", &T::DSAuthEnable), Y("dsclientpublickey", &T::DSClientPublicKey),
      Y("dsclientprivatekey", &T::DSClientPrivateKey),
      Y("dsserverpublickey", &T::DSServerPublicKey), Y("serverauthenable", &T::ServerAuthEnable),
      Y("rootcertdata", &T::RootCertData), Y("modulecertdata", &T::ModuleCertData),
      Y("modulekeydata", &T::ModuleKeyData));
}
constexpr auto YamlFields(const RuntimeConfig*) {
  using R = RuntimeConfig;
  // The row order is also the order in which keys are written and checked. The kNoCheck on
  // tlsconfig keeps validation out of the nested record, while rmconfig and funcmountconfig are
  // entered.
  return std::make_tuple(
      Y("type", &R::Type, kNoCheck), Y("urn", &R::URN), Y("loglevel", &R::FuncLogLevel),
      Y("timeout", &R::Timeout), Y("loadtimeout", &R::LoadTimeout), Y("loadTime", &R::LoadTime),
      Y("envKey", &R::EnvKey), Y("envInfo", &R::EnvInfo),
      Y("encryptedUserData", &R::EncryptedUserData), Y("entryFile", &R::EntryFile),
      Y("handlerName", &R::HandlerName), Y("rpcPort", &R::RPCPort, kRequired),
      Y("connectType", &R::ConnectType), Y("language", &R::Language),
      Y("codeSha256", &R::CodeSha256), Y("resourcemetadata", &R::ResourceMetaData),
      Y("initializer", &R::Initializer), Y("brindovaservice", &R::BrinDovaService),
      Y("traceservice", &R::TraceService), Y("rmconfig", &R::RMConfig),
      Y("funcmountconfig", &R::FuncMountConfig), Y("runtimeLogDir", &R::RuntimeLogDir, kLen255),
      Y("runtimePkgDir", &R::RuntimePkgDir), Y("runtimeID", &R::RuntimeID),
      Y("grpcPort", &R::GRPCPort), Y("dataSystemAuthEnable", &R::DataSystemAuthEnable),
      Y("clientPublicKey", &R::ClientPublicKey), Y("clientPrivateKey", &R::ClientPrivateKey),
      Y("serverPublicKey", &R::ServerPublicKey), Y("tlsEnable", &R::TlsEnable),
      Y("rootCAFile", &R::RootCAFile), Y("moduleCertFile", &R::ModuleCertFile),
      Y("moduleKeyFile", &R::ModuleKeyFile), Y("busaddress", &R::BusAddress, kNoCheck),
      Y("logicinstanceid", &R::LogicInstanceID, kNoCheck), Y("hookhandler", &R::HookHandler),
      Y("tlsconfig", &R::TLSConfig, kNoCheck));
}
constexpr auto YamlFields(const InternalHTTPSConfig*) {
  using H = InternalHTTPSConfig;
  return std::make_tuple(Y("httpsEnable", &H::HTTPSEnable), Y("tlsProtocol", &H::TLSProtocol),
                         Y("tlsCiphers", &H::TLSCiphers));
}
constexpr auto YamlFields(const CodePackage*) {
  using P = CodePackage;
  return std::make_tuple(Y("fileCountsMax", &P::FileCountsMax, kRequired),
                         Y("zipFileSizeMaxMB", &P::ZipFileSizeMaxMB, kRequired),
                         Y("unzipFileSizeMaxMB", &P::UnzipFileSizeMaxMB, kRequired),
                         Y("dirDepthMax", &P::DirDepthMax, kRequired));
}
constexpr auto YamlFields(const S3Config*) {
  using S = S3Config;
  return std::make_tuple(Y("useSSL", &S::UseSSL), Y("accessKey", &S::AccessKey),
                         Y("secretKey", &S::SecretKey), Y("endpoint", &S::Endpoint),
                         Y("caFile", &S::CaFile), Y("trustedCA", &S::TrustedCA));
}
constexpr auto YamlFields(const DeploymentConfig*) {
  using D = DeploymentConfig;
  // The key and the member name differ here: DeployDir is read and written as depDir.
  return std::make_tuple(Y("bucketID", &D::BucketID), Y("objectID", &D::ObjectID),
                         Y("layerInfo", &D::LayerInfo), Y("depDir", &D::DeployDir, kLen255),
                         Y("storageType", &D::StorageType, kRequired),
                         Y("deployType", &D::DeployType), Y("httpsConfig", &D::InternalHTTPSConfig),
                         Y("codePackage", &D::CodePackage), Y("s3Config", &D::S3Config));
}
constexpr auto YamlFields(const ServerConfig*) {
  using S = ServerConfig;
  return std::make_tuple(
      Y("httpsConfig", &S::HTTPSConfig), Y("mutualTLSConfig", &S::MutualTLSConfig),
      Y("readTimeout", &S::ReadTimeout, kRequired), Y("writeTimeout", &S::WriteTimeout, kRequired),
      Y("port", &S::Port, kRequired), Y("maxHeaderBytes", &S::MaxHeaderBytes, kRequired),
      Y("ioReadTimeout", &S::IOReadTimeout, kRequired));
}
constexpr auto YamlFields(const StorageConfig*) {
  return std::make_tuple(Y("addr", &StorageConfig::Addr), Y("password", &StorageConfig::Password));
}
constexpr auto YamlFields(const InvokeServer*) {
  return std::make_tuple(Y("protocol", &InvokeServer::Protocol),
                         Y("port", &InvokeServer::Port, kRequired));
}
constexpr auto YamlFields(const BackgroundProcessLimit*) {
  using B = BackgroundProcessLimit;
  return std::make_tuple(Y("enable", &B::LimitEnable), Y("idleTime", &B::IdleTime),
                         Y("retryTimes", &B::RetryTimes));
}
// The rows shared by WorkerConfiguration and Configuration, so both use the same section keys.
// They differ in the rule for etcd, passed in by the caller, and in userEnvs, which Configuration
// appends.
template <class W>
constexpr auto SectionFields(unsigned etcdRule) {
  return std::make_tuple(
      Y("commandLine", &W::CommandLine), Y("runtime", &W::Runtime, kRequired),
      Y("deployment", &W::Deployment, kRequired), Y("server", &W::Server, kRequired),
      Y("etcd", &W::Etcd, etcdRule), Y("storage", &W::Storage), Y("invokeServer", &W::InvokeServer),
      Y("backgroundProcessLimit", &W::BackgroundProcessLimit),
      Y("functionCapability", &W::FunctionCapability),
      Y("functionNameSeparator", &W::FunctionNameSeparator), Y("multiRtMode", &W::MultiRtMode));
}
constexpr auto YamlFields(const WorkerConfiguration*) {
  return SectionFields<WorkerConfiguration>(kRequired);
}
constexpr auto YamlFields(const Configuration*) {
  return std::tuple_cat(SectionFields<Configuration>(kOpt),
                        std::make_tuple(Y("userEnvs", &Configuration::UserEnvs)));
}

// True for a type that has a YamlFields overload; the null pointer just selects the overload and
// is not dereferenced. Keep the tables above this point, because an overload added further down in
// this unnamed namespace would not be found by the templates.
template <class T>
concept Record = requires {
  YamlFields(static_cast<const T*>(nullptr));
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Matches maps with std::string keys and default comparison. A map with another key type matches
// no container branch and stops at the static_assert in Encode or Decode.
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Calls f once per row in table order, through a fold over the comma operator. The rows have
// different types, so f must be a generic callable. There is no early exit: a caller that wants to
// stop has to keep its own flag, as ValidateRecord does with its status.
template <class T, class F>
void ForEachField(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, YamlFields(static_cast<const T*>(nullptr)));
}

// ---- writing ----

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// Builds the node tree for a value, choosing the branch from its static type at compile time and
// calling itself for members and elements. The order of the branches matters: StartArgs has its
// own writer and is tested first, and Bytes comes before the vector case so that byte data becomes
// one scalar and not a list of numbers.
template <class T>
YAML::Node Encode(const T& v) {
  if constexpr (std::is_same_v<T, StartArgs>) {
    YAML::Node n(YAML::NodeType::Map);
    EncodeYaml(v, n);
    return n;
  } else if constexpr (Record<T>) {
    YAML::Node n(YAML::NodeType::Map);
    ForEachField<T>([&](const auto& fd) {
      YAML::Node child = Encode(v.*(fd.member));
      // An empty optional encodes as null and its key is left out. On reading, a missing key
      // leaves the member alone, so in a fresh record the optional stays empty. Zero numbers and
      // empty texts are not null and are still written.
      if (!child.IsNull()) n[fd.key] = child;
    });
    return n;
  } else if constexpr (std::is_same_v<T, jsoncodec::Bytes>) {
    YAML::Node n(YAML::Binary(v.data(), v.size()));
    // The scalar holds base64 text. Without this tag Decode would take that text itself as the
    // bytes.
    n.SetTag(kBinaryTag);
    return n;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return YAML::Node();
    return Encode(*v);
  } else if constexpr (IsVector<T>::value) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& e : v) n.push_back(Encode(e));
    return n;
  } else if constexpr (IsMap<T>::value) {
    YAML::Node n(YAML::NodeType::Map);
    for (const auto& [k, e] : v) n[k] = Encode(e);
    return n;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Nothing here marks the text as a string. Decode goes by the member's type, so a text such as
    // 1.5 written without quotes still comes back as a text.
    YAML::Node n(v);
    return n;
  } else {
    static_assert(std::is_arithmetic_v<T>);
    return YAML::Node(v);
  }
}

// ---- reading ----

class Errors {
 public:
  void Add(const YAML::Node& n, const std::string& text) {
    out_.append("\n  line ").append(std::to_string(n.Mark().line + 1)).append(": ").append(text);
  }
  bool Empty() const { return out_.empty(); }
  std::string Text() const { return "yaml: unmarshal errors:" + out_; }

 private:
  std::string out_;
};

// Names the kind of node for messages. A scalar is reported as !!str whatever it looks like; null
// does not get this far, since Decode handles it first.
std::string TagOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  return "!!str";
}

// Accepts the listed spellings exactly. Others, such as 1, y or tRUE, give nullopt, which lets the
// caller tell a bad value from a valid false.
std::optional<bool> ParseYamlBool(const std::string& s) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                      "YES",  "on",   "On",   "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No",
                                       "NO",    "off",   "Off",   "OFF"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

template <class T>
constexpr const char* GoTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  // Where int64_t is long, long long is a separate type and is named int. Where int64_t is long
  // long, the line above has already answered int64.
  if constexpr (std::is_same_v<T, long long>) return "int";
  return "int";
}

// Reads a node into v by the static type of v, the counterpart of Encode. A value of the wrong
// kind is recorded in errs and decoding continues with the next one, so v is to be used only when
// errs is empty at the end.
template <class T>
void Decode(const YAML::Node& n, T& v, Errors& errs) {
  // A key that is present without a value resets the member to its default, while a missing key
  // leaves it as it was. This also holds for the root: an empty document resets the whole record.
  if (n.IsNull()) {
    v = T{};
    return;
  }
  if constexpr (std::is_same_v<T, StartArgs>) {
    if (auto st = DecodeYaml(n, v); !st) {
      // Keep the lines of the nested error.
      const std::string& t = st.error().Text();
      // The nested text carries the same heading that Errors::Text writes, so it is cut off here
      // to appear once in the final message.
      const std::string prefix = "yaml: unmarshal errors:\n  ";
      errs.Add(n, t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : t);
    }
  } else if constexpr (Record<T>) {
    if (!n.IsMap()) {
      errs.Add(n, "cannot unmarshal " + TagOf(n) + " into a record");
      return;
    }
    // Walks the document's pairs and looks up the row for each, so unknown keys fall through
    // silently. A key that occurs twice is decoded twice, and for a scalar member the later value
    // stays.
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      ForEachField<T>([&](const auto& fd) {
        if (key == fd.key) Decode(it->second, v.*(fd.member), errs);
      });
    }
  } else if constexpr (std::is_same_v<T, jsoncodec::Bytes>) {
    if (!n.IsScalar()) {
      errs.Add(n, "cannot unmarshal " + TagOf(n) + " into []uint8");
      return;
    }
    // Tagged scalars are base64 and get decoded; untagged ones are copied as they stand, so a key
    // may also be given as plain text. If the conversion fails, yaml-cpp throws, which ends
    // decoding at once and is turned into a Status by UnmarshalRecord.
    if (n.Tag() == kBinaryTag || n.Tag() == "!!binary") {
      auto b = n.as<YAML::Binary>();
      v.assign(b.data(), b.data() + b.size());
    } else {
      v.assign(n.Scalar().begin(), n.Scalar().end());
    }
  } else if constexpr (IsOptional<T>::value) {
    // Null has already returned above as an empty optional, so a value is present here. An empty
    // quoted text therefore gives an optional that holds an empty value, not an empty optional.
    typename T::value_type inner{};
    Decode(n, inner, errs);
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!n.IsSequence()) {
      errs.Add(n, "cannot unmarshal " + TagOf(n) + " into a list");
      return;
    }
    // A list replaces the previous content. The map branch below does not clear: its entries are
    // added to those already in v, replacing equal keys.
    v.clear();
    for (const auto& e : n) {
      typename T::value_type item{};
      Decode(e, item, errs);
      v.push_back(std::move(item));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!n.IsMap()) {
      errs.Add(n, "cannot unmarshal " + TagOf(n) + " into a map");
      return;
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      typename T::mapped_type item{};
      Decode(it->second, item, errs);
      v[it->first.Scalar()] = std::move(item);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) {
      errs.Add(n, "cannot unmarshal " + TagOf(n) + " into string");
      return;
    }
    v = n.Scalar();
  } else if constexpr (std::is_same_v<T, bool>) {
    std::optional<bool> b;
    // yaml-cpp gives quoted scalars the tag "!", so enable: "true" is a text and is refused, while
    // enable: true is accepted.
    if (n.IsScalar() && n.Tag() != "!") b = ParseYamlBool(n.Scalar());
    if (!b) {
      errs.Add(n, n.IsScalar() ? "cannot unmarshal !!str `" + n.Scalar() + "` into bool"
                               : "cannot unmarshal " + TagOf(n) + " into bool");
      return;
    }
    v = *b;
  } else {
    static_assert(std::is_integral_v<T>);
    flags::ParsedInt r;
    // Preset to an error so that a list, a map or a quoted number ends in the error branch without
    // being parsed.
    r.err = flags::NumError::kSyntax;
    // The width comes from the member's type, 32 bits for int32_t for example, so a number too
    // large for the member is an error and the cast below cannot cut it.
    if (n.IsScalar() && n.Tag() != "!") r = flags::ParseInt(n.Scalar(), 0, sizeof(T) * 8);
    if (r.err != flags::NumError::kNone) {
      errs.Add(n, n.IsScalar()
                      ? "cannot unmarshal !!str `" + n.Scalar() + "` into " + GoTypeName<T>()
                      : "cannot unmarshal " + TagOf(n) + " into " + GoTypeName<T>());
      return;
    }
    v = static_cast<T>(r.value);
  }
}

// Parses the text, then decodes the tree. Syntax errors, exceptions during decoding and collected
// type errors all come back as a failed Status. It writes straight into v, so after a failure v
// may hold some of the new values; a caller that needs all or nothing decodes into a temporary, as
// DeepCopyYaml does.
template <class T>
Status UnmarshalRecord(std::string_view text, T& v) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  Errors errs;
  try {
    Decode(node, v, errs);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  if (!errs.Empty()) return Fail(errs.Text());
  return Ok();
}

template <class T>
std::string MarshalRecord(const T& v) {
  YAML::Emitter out;
  out << Encode(v);
  std::string s = out.c_str();
  // The emitter does not end its output with a line break.
  s.push_back('\n');
  return s;
}

// ---- validation ----

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, StartArgs>) {
    return v == StartArgs{};
  } else if constexpr (Record<T>) {
    bool zero = true;
    ForEachField<T>([&](const auto& fd) { zero = zero && IsZero(v.*(fd.member)); });
    return zero;
  } else if constexpr (IsOptional<T>::value) {
    // An optional that holds a value is not zero, even if that value is empty or 0.
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

// Checks the rows in order and returns the first failure, naming the field by its dotted path.
// With runtime left out entirely the text is "runtime is required"; with some runtime value set
// but no port it is "runtime.rpcPort is required".
template <class T>
Status ValidateRecord(const T& v, const std::string& path) {
  Status st = Ok();
  ForEachField<T>([&](const auto& fd) {
    // ForEachField cannot be stopped, so after a failure the remaining rows are skipped here.
    // Without this test a later nested record would overwrite st and lose the error.
    if (!st || (fd.rule & kNoCheck) != 0) return;
    const auto& field = v.*(fd.member);
    using F = std::remove_cvref_t<decltype(field)>;
    std::string name = path.empty() ? std::string(fd.key) : path + "." + fd.key;
    if ((fd.rule & kRequired) != 0 && IsZero(field)) {
      st = Fail(name + " is required");
      return;
    }
    if constexpr (std::is_same_v<F, std::string>) {
      // Tests just the upper bound: 255 passes, 256 fails. An empty text passes unless the row
      // also has kRequired.
      if ((fd.rule & kLen255) != 0 && field.size() > 255) {
        st = Fail(name + " must be 1 to 255 characters long");
        return;
      }
    }
    // Nested records are entered even when their own row is optional, so a missing invokeServer
    // section still fails on invokeServer.port. Records held in vectors, maps or optionals are not
    // entered.
    if constexpr (Record<F>) st = ValidateRecord(field, name);
  });
  return st;
}

}  // namespace

void TLSConfig::Clear() {
  for (auto* f : {&DSServerPublicKey, &DSClientPrivateKey, &DSClientPublicKey, &ModuleKeyData,
                  &ModuleCertData, &RootCertData}) {
    // An optional without a value has no bytes to wipe and must not be dereferenced. The two
    // enable flags keep their values, and other copies of the record are not affected.
    if (f->has_value()) common::utils::Cleanse((*f)->data(), (*f)->size());
  }
}

// Reads on top of what c already holds: members whose keys are missing keep their current values,
// so defaults can be set before the call.
Status UnmarshalYaml(std::string_view text, WorkerConfiguration& c) {
  return UnmarshalRecord(text, c);
}
Status UnmarshalYaml(std::string_view text, Configuration& c) { return UnmarshalRecord(text, c); }
std::string MarshalYaml(const WorkerConfiguration& c) { return MarshalRecord(c); }
std::string MarshalYaml(const Configuration& c) { return MarshalRecord(c); }

Status Validate(const WorkerConfiguration& c) { return ValidateRecord(c, ""); }

// Copies by writing src as YAML and reading it back. Members without a table row are not carried
// over and end up with their default values. When both pointers are null, dst is the one reported.
template <class T>
Status DeepCopyYaml(const T* src, T* dst) {
  if (dst == nullptr) return Fail("dst cannot be nil");
  if (src == nullptr) return Fail("src cannot be nil");
  std::string text;
  try {
    text = MarshalRecord(*src);
  } catch (const std::exception& e) {
    return Fail(common::gofmt::Sprintf("unable to marshal src: %s", e.what()));
  }
  // Decoding goes into a fresh value, so dst is unchanged on failure, and passing the same object
  // as src and dst works.
  T copy{};
  if (auto st = UnmarshalRecord(text, copy); !st) {
    return Fail(common::gofmt::Sprintf("unable to unmarshal into dst: %s", st.error().Text()));
  }
  *dst = std::move(copy);
  return Ok();
}

// The template body lives in this source file, so other files can link just against the types
// listed here. A new type needs its own line.
template Status DeepCopyYaml(const StartArgs*, StartArgs*);
template Status DeepCopyYaml(const RuntimeConfig*, RuntimeConfig*);
template Status DeepCopyYaml(const DeploymentConfig*, DeploymentConfig*);
template Status DeepCopyYaml(const ServerConfig*, ServerConfig*);
template Status DeepCopyYaml(const etcd3::EtcdConfig*, etcd3::EtcdConfig*);
template Status DeepCopyYaml(const StorageConfig*, StorageConfig*);
template Status DeepCopyYaml(const InvokeServer*, InvokeServer*);
template Status DeepCopyYaml(const BackgroundProcessLimit*, BackgroundProcessLimit*);
template Status DeepCopyYaml(const Int*, Int*);
template Status DeepCopyYaml(const std::string*, std::string*);
template Status DeepCopyYaml(const WorkerConfiguration*, WorkerConfiguration*);
template Status DeepCopyYaml(const Configuration*, Configuration*);

// Copies the shared sections one by one and stops at the first failure, which leaves c with the
// sections copied so far. UserEnvs has no counterpart in the worker's record and is not touched.
Status WorkerConfigToConfiguration(const WorkerConfiguration& w, Configuration& c) {
  Status st = Ok();
  // Both arguments must have the same type, because DeepCopyYaml deduces one T from them. Once st
  // has failed, the remaining calls do nothing.
  auto copy = [&](const auto& src, auto& dst) {
    if (st) st = DeepCopyYaml(&src, &dst);
  };
  copy(w.CommandLine, c.CommandLine);
  copy(w.Runtime, c.Runtime);
  copy(w.Deployment, c.Deployment);
  copy(w.Server, c.Server);
  copy(w.Etcd, c.Etcd);
  copy(w.Storage, c.Storage);
  copy(w.InvokeServer, c.InvokeServer);
  copy(w.BackgroundProcessLimit, c.BackgroundProcessLimit);
  copy(w.FunctionCapability, c.FunctionCapability);
  copy(w.FunctionNameSeparator, c.FunctionNameSeparator);
  if (!st) return st;
  c.MultiRtMode = w.MultiRtMode;
  return Ok();
}

}  // namespace taskweave::worker::config
