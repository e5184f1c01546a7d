/*
 * Turns environment text and a listen address into checked election settings and the address a
 * replica advertises. The two public functions are independent and keep no state: each reads its
 * variables through the given ConfigSources and returns either a usable value or an error text.
 * Settings come from the defaults or from JSON, and only the JSON path is validated.
 */
#include "pkg/common/cluster/settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::cluster {
namespace {

// RequiredError("RetryPeriod", "required") gives "Key: 'ResourceLockConfig.RetryPeriod'
// Error:Field validation for 'RetryPeriod' failed on the 'required' tag".
std::string RequiredError(const char* field, const char* tag) {
  return std::string("Key: 'ResourceLockConfig.") + field + "' Error:Field validation for '" +
         field + "' failed on the '" + tag + "' tag";
}

// Accepts literal addresses only: inet_pton does no name lookup, so a host name or an empty string
// yields false.
bool IsIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Filled by position, so the values must follow the field order of ResourceLockConfig.
ResourceLockConfig DefaultResourceLockConfig() { return {5, 4, 3, "leases", 10000}; }

Result<ResourceLockConfig> GetResourceLockConfig(const k8sclient::ConfigSources& env) {
  std::string text = env.Env("RESOURCELOCK_CONFIG");
  // Starts with zeros and an empty type, which is how the checks below recognise a field the JSON
  // did not set. An explicit 0 is refused in the same way.
  ResourceLockConfig config;
  if (text.empty()) {
    config = DefaultResourceLockConfig();
  } else {
    if (auto st = jsoncodec::UnmarshalInto(text, config); !st) {
      return Fail("environment RESOURCELOCK_CONFIG is not json string");
    }
    // Problems are collected rather than returned one by one, so a single failure names each bad
    // field.
    std::vector<std::string> problems;
    if (config.LeaseDuration == 0) problems.push_back(RequiredError("LeaseDuration", "required"));
    if (config.RenewDeadline == 0) problems.push_back(RequiredError("RenewDeadline", "required"));
    if (config.RetryPeriod == 0) problems.push_back(RequiredError("RetryPeriod", "required"));
    // An empty type is reported as "required" only; "oneof" is kept for a value that is present
    // but unknown.
    if (config.ResourceLockType.empty()) {
      problems.push_back(RequiredError("ResourceLockType", "required"));
    } else if (config.ResourceLockType != "endpoints" && config.ResourceLockType != "configmaps" &&
               config.ResourceLockType != "leases") {
      problems.push_back(RequiredError("ResourceLockType", "oneof"));
    }
    if (config.MaxIdleConnsPerHost == 0) {
      problems.push_back(RequiredError("MaxIdleConnsPerHost", "required"));
    }
    if (!problems.empty()) {
      std::string message;
      // The newline goes before each problem except the first, so the message has no trailing
      // break.
      for (const auto& p : problems) message += (message.empty() ? "" : "\n") + p;
      return Fail("failed to validate the resource lock config: " + message);
    }
  }
  logger::GetLogger().Infof("resource lock config is %s",
                            "{" + std::to_string(config.LeaseDuration) + " " +
                                std::to_string(config.RenewDeadline) + " " +
                                std::to_string(config.RetryPeriod) + " " + config.ResourceLockType +
                                " " + std::to_string(config.MaxIdleConnsPerHost) + "}");
  return config;
}

Result<std::string> GetAdvertiseURL(const std::string& listenAddress,
                                    const k8sclient::ConfigSources& env) {
  auto colon = listenAddress.rfind(':');
  if (colon == std::string::npos) {
    return Fail("address " + listenAddress + ": missing port in address");
  }
  std::string host = listenAddress.substr(0, colon);
  std::string port = listenAddress.substr(colon + 1);
  // getaddrinfo expects a bare address, without the brackets of the "[host]:port" form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which getaddrinfo accepts only together with a service; "0"
  // stands in for an empty port so that both are never null.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail("failed to resolve the listen address " + listenAddress + ": " + gai_strerror(rc));
  }
  // The cast relies on the AF_INET hint, which limits results to sockaddr_in. The port is in
  // network byte order, hence ntohs, and must be copied out before the list is freed.
  int portNumber = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  freeaddrinfo(res);
  std::string podIP = env.Env("POD_IP");
  if (!IsIP(podIP)) {
    return Fail("environment POD_IP is not an IP address: \"" + podIP + "\"");
  }
  return podIP + ":" + std::to_string(portNumber);
}

}  // namespace taskweave::common::cluster
