/*
 * Turns a pod's environment or kubeconfig YAML into a RestConfig, and a RestConfig into TLS
 * settings. GetKubeConfig tries InClusterConfig first and goes on to BuildConfigFromFlags when
 * that fails. Both loaders end by calling BuildTLSConfig and dropping its result, so that an
 * unreadable CA or key pair fails at load time and not at the first connection; only a bare master
 * URL without files skips this. Nothing is cached between calls: variables are looked up through
 * the ConfigSources passed in, and files are read anew.
 */
#include "pkg/common/k8sclient/config.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "pkg/common/utils/file.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::k8sclient {
namespace {

namespace fs = std::filesystem;

// Strips line breaks and spaces, since YAML values may be wrapped, then decodes whole groups of
// four characters. Empty input gives an empty string, not an error.
Result<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0)
    return Fail("illegal base64 data at input byte " + std::to_string(clean.size()));
  std::string out(clean.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts '=' padding as decoded zero bytes, so its result is a multiple of three
  // and the padding must be cut off below. "TWE=" gives n = 3 and pad = 1, which leaves the two
  // bytes "Ma"; without the cut a stray zero byte would end the PEM text.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return Fail(std::string("illegal base64 data"));
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "fd00::1" and "443" become "[fd00::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// One kubeconfig file, parsed.
struct KubeFile {
  // Directory of the file itself, the base for relative paths found inside it; empty when the file
  // was given as a bare name.
  std::string dir;
  YAML::Node root;
};

// The named entry of a list ("clusters", "users", "contexts") across the files: the first wins.
std::optional<std::pair<YAML::Node, std::string>> FindNamed(const std::vector<KubeFile>& files,
                                                            const char* list, const char* inner,
                                                            const std::string& name) {
  for (const auto& f : files) {
    YAML::Node l = f.root[list];
    if (!l || !l.IsSequence()) continue;
    for (const auto& entry : l) {
      // An entry without the inner mapping does not count as a match, so a later entry of the same
      // name can still be found. The directory is returned with the node because relative paths
      // belong to the file that defined the entry, which may differ between cluster and user.
      if (entry["name"] && entry["name"].as<std::string>("") == name && entry[inner]) {
        return std::make_pair(entry[inner], f.dir);
      }
    }
  }
  return std::nullopt;
}

// Missing keys and values that don't convert to a string both come back empty, so callers test for
// emptiness alone.
std::string Str(const YAML::Node& n, const char* key) {
  if (!n[key]) return {};
  try {
    return n[key].as<std::string>();
  } catch (const YAML::Exception&) {
    return {};
  }
}

std::string Resolve(const std::string& dir, const std::string& path) {
  // An empty path must stay empty: joined with the directory it would look like a configured file,
  // and BuildTLSConfig would try to read it.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).string();
}

}  // namespace

std::string ConfigSources::Env(const std::string& name) const {
  // A supplied lookup replaces the process environment entirely. Unset and empty variables look
  // the same to callers.
  if (getenv) return getenv(name).value_or("");
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<RestConfig> InClusterConfig(const ConfigSources& sources) {
  std::string host = sources.Env("KUBERNETES_SERVICE_HOST");
  std::string port = sources.Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  config.Host = "https://" + JoinHostPort(host, port);
  std::string tokenFile = (fs::path(sources.serviceAccountDir) / "token").string();
  auto token = utils::ReadFile(tokenFile);
  if (!token) return Fail(token.error());
  config.BearerToken = std::move(*token);
  config.BearerTokenFile = tokenFile;
  config.CAFile = (fs::path(sources.serviceAccountDir) / "ca.crt").string();
  // Run only as a check: a missing or unparsable ca.crt makes the in-cluster attempt fail here,
  // which lets GetKubeConfig move on to the kubeconfig.
  auto tlsConfig = BuildTLSConfig(config);
  if (!tlsConfig) return Fail(tlsConfig.error());
  return config;
}

Result<RestConfig> BuildConfigFromFlags(const std::string& masterURL,
                                        const std::string& kubeconfigPath,
                                        const ConfigSources& sources) {
  std::vector<std::string> paths;
  if (!kubeconfigPath.empty()) {
    paths.push_back(kubeconfigPath);
  } else {
    std::string list = sources.Env("KUBECONFIG");
    std::size_t start = 0;
    // Empty parts are dropped: "/a::/b:" gives "/a" and "/b". After a trailing colon start equals
    // the size, which substr still accepts.
    while (!list.empty() && start <= list.size()) {
      std::size_t colon = list.find(':', start);
      std::string p =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!p.empty()) paths.push_back(p);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // The home directory is tried only when KUBECONFIG is unset or empty, not when the files it
    // lists are missing.
    if (list.empty()) {
      std::string home = sources.Env("HOME");
      if (!home.empty()) paths.push_back((fs::path(home) / ".kube" / "config").string());
    }
  }
  std::vector<KubeFile> files;
  for (const auto& p : paths) {
    std::error_code ec;
    // Only searched paths may be absent; a path the caller named goes on to ReadFile, whose error
    // is returned.
    if (kubeconfigPath.empty() && !fs::exists(p, ec)) continue;  // a missing entry is skipped
    auto text = utils::ReadFile(p);
    if (!text) return Fail(text.error());
    try {
      files.push_back({fs::path(p).parent_path().string(), YAML::Load(*text)});
    } catch (const YAML::Exception& e) {
      return Fail("error loading config file \"" + p + "\": " + e.what());
    }
  }
  RestConfig config;
  if (files.empty()) {
    if (masterURL.empty()) {
      return Fail(
          "invalid configuration: no configuration has been provided, try setting "
          "KUBERNETES_MASTER environment variable");
    }
    config.Host = masterURL;
    return config;
  }
  std::string current;
  // The first file with a non-empty current-context decides, yet the context, cluster and user it
  // leads to may each come from a different file.
  for (const auto& f : files) {
    current = Str(f.root, "current-context");
    if (!current.empty()) break;
  }
  if (current.empty()) return Fail("invalid configuration: no current context is set");
  auto context = FindNamed(files, "contexts", "context", current);
  if (!context)
    return Fail("invalid configuration: context was not found for specified context: " + current);
  std::string clusterName = Str(context->first, "cluster");
  std::string userName = Str(context->first, "user");
  auto cluster = FindNamed(files, "clusters", "cluster", clusterName);
  if (!cluster) return Fail("invalid configuration: cluster \"" + clusterName + "\" not found");
  // A master URL from the caller replaces only the server address; CA, server name and credentials
  // still come from the kubeconfig.
  config.Host = masterURL.empty() ? Str(cluster->first, "server") : masterURL;
  if (config.Host.empty())
    return Fail("invalid configuration: no server found for cluster \"" + clusterName + "\"");
  config.CAFile = Resolve(cluster->second, Str(cluster->first, "certificate-authority"));
  config.ServerName = Str(cluster->first, "tls-server-name");
  if (std::string data = Str(cluster->first, "certificate-authority-data"); !data.empty()) {
    auto pem = DecodeBase64(data);
    if (!pem) return Fail(pem.error().Wrap("certificate-authority-data"));
    config.CAData = std::move(*pem);
  }
  if (auto user = FindNamed(files, "users", "user", userName)) {
    const YAML::Node& u = user->first;
    config.BearerToken = Str(u, "token");
    config.BearerTokenFile = Resolve(user->second, Str(u, "tokenFile"));
    config.CertFile = Resolve(user->second, Str(u, "client-certificate"));
    config.KeyFile = Resolve(user->second, Str(u, "client-key"));
    // Each key is paired with the field it fills, so both values share the same decoding and an
    // error carries the name of the offending key.
    for (auto [key, target] : {std::pair{"client-certificate-data", &config.CertData},
                               std::pair{"client-key-data", &config.KeyData}}) {
      std::string data = Str(u, key);
      if (data.empty()) continue;
      auto pem = DecodeBase64(data);
      if (!pem) return Fail(pem.error().Wrap(key));
      *target = std::move(*pem);
    }
    // An inline token takes precedence for the initial value; the file is read here only when
    // there is none.
    if (!config.BearerTokenFile.empty() && config.BearerToken.empty()) {
      auto token = utils::ReadFile(config.BearerTokenFile);
      if (!token) return Fail(token.error());
      config.BearerToken = std::move(*token);
    }
  }
  auto tlsConfig = BuildTLSConfig(config);
  if (!tlsConfig) return Fail(tlsConfig.error());
  return config;
}

Result<RestConfig> GetKubeConfig(const ConfigSources& sources) {
  // An explicit KUBECONFIG leaves the path empty, so that the file list decides.
  std::string path;
  if (sources.Env("KUBECONFIG").empty()) {
    std::string home = sources.Env("HOMEDRIVE") + sources.Env("HOMEPATH");
    if (home.empty()) home = sources.Env("HOME");
    if (home.empty()) home = sources.Env("USERPROFILE");
    path = (fs::path(home) / ".kube" / "config").string();
  }
  auto inCluster = InClusterConfig(sources);
  // The in-cluster error is discarded, so when both sources fail the caller sees only the
  // kubeconfig's error.
  if (inCluster) return inCluster;
  return BuildConfigFromFlags("", path, sources);
}

Result<tls::TLSConfig> BuildTLSConfig(const RestConfig& config) {
  tls::TLSConfig out = tls::NewTLSConfig();
  out.ServerName = config.ServerName;
  // RootCAs is set only when a CA is configured. File and inline data go into the same pool, and
  // either one failing to parse fails the call.
  if (!config.CAFile.empty() || !config.CAData.empty()) {
    auto pool = std::make_shared<tls::CertPool>();
    if (!config.CAFile.empty()) {
      auto pem = utils::ReadFile(config.CAFile);
      if (!pem) return Fail(pem.error().Wrap("unable to load root certificates"));
      if (!pool->AppendCertsFromPEM(*pem)) {
        return Fail("unable to load root certificates: unable to parse bytes as PEM block");
      }
    }
    if (!config.CAData.empty() && !pool->AppendCertsFromPEM(config.CAData)) {
      return Fail("unable to load root certificates: unable to parse bytes as PEM block");
    }
    out.RootCAs = std::move(pool);
  }
  std::string cert = config.CertData, key = config.KeyData;
  if (!config.CertFile.empty()) {
    auto c = utils::ReadFile(config.CertFile);
    if (!c) return Fail(c.error());
    cert = std::move(*c);
  }
  if (!config.KeyFile.empty()) {
    auto k = utils::ReadFile(config.KeyFile);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }
  // One half alone is enough to enter, so a certificate without its key, or the reverse, is handed
  // to FromPEM instead of being ignored.
  if (!cert.empty() || !key.empty()) {
    auto pair = tls::Certificate::FromPEM(cert, key);
    // Wiped before the result is checked, so that the local key copy is cleared on the error path
    // too.
    utils::Cleanse(key);
    if (!pair) return Fail(pair.error());
    out.Certificates.push_back(std::move(*pair));
  }
  return out;
}

}  // namespace taskweave::common::k8sclient
