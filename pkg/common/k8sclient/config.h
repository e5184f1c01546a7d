// The settings with which a client reaches the cluster's API: found in the pod's service
// account (in-cluster) or in kubeconfig files. A RestConfig is a plain value; the bearer token
// it may hold is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::k8sclient {

struct RestConfig {
  std::string Host;  // "https://10.0.0.1:443"
  std::string BearerToken;
  // When set, the token is read from this file and read again whenever the file changes.
  std::string BearerTokenFile;
  std::string CAFile;  // PEM roots; with CAData: both are trusted, the system roots are not
  std::string CAData;
  std::string CertFile;  // client certificate and key, as files or as PEM data
  std::string CertData;
  std::string KeyFile;
  std::string KeyData;
  std::string ServerName;  // the name the server's certificate must carry; empty: the host
  double QPS = 30;         // client-side limit; 0 or less: none
  int Burst = 40;
  std::chrono::milliseconds Timeout{0};  // per request, never on watches; 0: none
};

// Where the configuration is looked for; the defaults are the platform's.
struct ConfigSources {
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // Environment lookup; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;

  std::string Env(const std::string& name) const;
};

// The pod's service account: KUBERNETES_SERVICE_HOST/PORT, dir/token and dir/ca.crt.
Result<RestConfig> InClusterConfig(const ConfigSources& sources = {});

// From kubeconfig files: the given path, or when it is empty every file of KUBECONFIG
// (separated by ':', the first file that sets a value wins), or else ~/.kube/config. The
// current context names the cluster (server, CA) and the user (token, client certificate).
Result<RestConfig> BuildConfigFromFlags(const std::string& masterURL,
                                        const std::string& kubeconfigPath,
                                        const ConfigSources& sources = {});

// The module's configuration: in-cluster when that works, else the kubeconfig (see the .cc
// for the search order).
Result<RestConfig> GetKubeConfig(const ConfigSources& sources = {});

// The TLS settings of a configuration: its CA (a CA that cannot be loaded is an error, never a
// fall-back to the system roots), client certificate and server name.
Result<tls::TLSConfig> BuildTLSConfig(const RestConfig& config);

}  // namespace taskweave::common::k8sclient
