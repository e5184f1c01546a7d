/*
 * Builds the client and manages its credentials and idle connections. New fills a configuration,
 * lets the configurers change it, completes it and hands it to the client as read-only. Refresh
 * still works on a const client because the keys live in the shared provider, so every copy sees
 * the new ones.
 */
#include "strix/client.h"

#include "strix/log.h"

namespace taskweave::strix {

void StrixClient::Refresh(std::string_view ak, std::string_view sk,
                          std::string_view securityToken) const {
  for (const auto& p : conf->securityProviders) {
    if (auto* basic = dynamic_cast<BasicSecurityProvider*>(p.get())) {
      basic->refresh(ak, sk, securityToken);
      return;
    }
  }
}

SecurityPtr StrixClient::getSecurity() const {
  for (const auto& p : conf->securityProviders) {
    SecurityPtr s = p->getSecurity();
    // A provider with only one of the two keys is passed over for the next in the list.
    if (!s->ak.empty() && !s->sk.empty()) return s;
  }
  return EmptySecurity();
}

void StrixClient::Close() const {
  if (httpClient && httpClient->transport()) httpClient->transport()->CloseIdleConnections();
}

Result<StrixClient> New(std::string_view ak, std::string_view sk, std::string_view endpoint,
                        const std::vector<configurer>& configurers) {
  auto conf = std::make_shared<config>();
  conf->endpoint = std::string(endpoint);
  conf->securityProviders.push_back(std::make_shared<BasicSecurityProvider>(ak, sk, ""));
  // Set before the configurers run, so an explicit 0 from one stays distinct from an untouched
  // count.
  conf->maxRetryCount = -1;
  conf->maxRedirectCount = -1;
  for (const auto& c : configurers) {
    if (c) c(*conf);
  }
  if (Status st = conf->initConfigWithDefault(); !st) return Fail(std::move(st).error());
  if (!conf->transport) {
    if (Status st = conf->getTransport(); !st) return Fail(std::move(st).error());
  }
  doLog(Level::kWarn, "[STRIX SDK Version=%s];[Endpoint=%s];[Access Mode=%s]", kStrixSdkVersion,
        conf->endpoint, conf->pathStyle ? "Path" : "Virtual Hosting");
  if (LogEnabled(Level::kDebug)) {
    doLog(Level::kDebug, "Create strixclient with config:\n%s\n", conf->String());
  }
  // Must precede the return, which moves conf away and leaves it null.
  auto http = std::make_shared<HttpClient>(conf->transport);
  return StrixClient(std::move(conf), std::move(http));
}

}  // namespace taskweave::strix
