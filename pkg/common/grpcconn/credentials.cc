/*
 * Turns TLS settings into the DialOption of a connection and collects the settings of a single
 * call. Missing lists the empty settings, and that text decides between plain transport, an error
 * and Secure, which loads the CA, the client certificate and the key. A failure on the way is
 * returned as an error, never replaced by a plain connection.
 */
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::grpcconn {
namespace {

Result<DialOption> Secure(const TLSConfOptions& o) {
  auto& log = logger::GetLogger();
  tls::TLSConfig config =
      tls::NewTLSConfig({tls::WithRootCAs({o.RootCAFile}), tls::WithServerName(o.ServerName)});
  // A configured CA that gives no certificate must not mean "trust the system roots".
  if (config.RootCAsError) return Fail(*config.RootCAsError);
  // The client key is checked now: a key that cannot be used would only show as a dial that
  // runs into its deadline.
  auto pair = tls::LoadCertAndKeyBytes(o.CertFile, o.KeyFile, "");
  if (!pair) return Fail(std::move(pair).error());
  auto cert = tls::Certificate::FromPEM(pair->certPem, pair->keyPem.view());
  if (!cert) {
    log.Errorf("load cert.pem and key.pem error: %s", cert.error());
    return Fail(std::move(cert).error());
  }
  // Leaves the client certificate just loaded as the only one in the configuration.
  config.Certificates.clear();
  config.Certificates.push_back(std::move(*cert));
  auto creds = tls::GrpcChannelCredentials(config);
  if (!creds) return Fail(std::move(creds).error());
  return DialOption{std::move(*creds), o.ServerName, true};
}

DialOption Plain() { return DialOption{grpc::InsecureChannelCredentials(), "", false}; }

// The names of the empty settings, joined by ", ".
std::string Missing(const TLSConfOptions& o) {
  const std::pair<const char*, const std::string*> settings[] = {{"RootCAFile", &o.RootCAFile},
                                                                 {"CertFile", &o.CertFile},
                                                                 {"KeyFile", &o.KeyFile},
                                                                 {"ServerName", &o.ServerName}};
  std::string missing;
  for (const auto& [name, value] : settings) {
    // With only CertFile and ServerName set, the result is "RootCAFile, KeyFile"; with all four
    // set it is empty.
    if (!value->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

// Must match, in names, order and separator, what Missing builds when all four are empty;
// otherwise an empty configuration would be refused as incomplete instead of dialling in plain
// text.
constexpr std::string_view kAllMissing = "RootCAFile, CertFile, KeyFile, ServerName";

}  // namespace

void TLSConfOptions::FormatFields(gofmt::Fields& f) const {
  f("RootCAFile", RootCAFile)("CertFile", CertFile)("KeyFile", KeyFile)("ServerName", ServerName);
}

void DialOption::ApplyTo(grpc::ChannelArguments& args) const {
  if (!serverName.empty()) args.SetSslTargetNameOverride(serverName);
}

Result<DialOption> TransportCredentials(const TLSConfOptions& o) {
  const std::string missing = Missing(o);
  if (missing == kAllMissing) {
    logger::GetLogger().Infof("TLS conf options is invalid: %#v, will use insecure credentials. ",
                              o);
    return Plain();
  }
  if (!missing.empty()) {
    // Half a TLS configuration is a mistake, never a reason to dial in plain text.
    std::string text = "TLS conf options is incomplete, missing " + missing;
    logger::GetLogger().Errorf("%s", text);
    return Fail(std::move(text));
  }
  return Secure(o);
}

Result<DialOption> BuildSecurityDialOption(const tls::MutualTLSConfig& m) {
  if (!m.TLSEnable) return Plain();
  TLSConfOptions o = BuildTLSConfOptions(m);
  // Checked here as well because TransportCredentials takes four empty settings as a wish for
  // plain transport, which must not happen once TLS is enabled.
  if (const std::string missing = Missing(o); !missing.empty()) {
    std::string text = "TLS is enabled but its settings are incomplete, missing " + missing;
    logger::GetLogger().Errorf("%s", text);
    return Fail(std::move(text));
  }
  return TransportCredentials(o);
}

TLSConfOptions BuildTLSConfOptions(const tls::MutualTLSConfig& m) {
  if (!m.TLSEnable) return {};
  // Filled by position: the order must follow the fields of TLSConfOptions, and as all four are
  // strings the compiler would not notice a swap.
  return {m.RootCAFile, m.ModuleCertFile, m.ModuleKeyFile, m.ServerName};
}

Option GetOption(const std::vector<OptFunc>& funcs) {
  Option o;
  for (const auto& f : funcs) {
    // Empty functions are skipped; when two set the same field, the later one wins.
    if (f) f(o);
  }
  return o;
}

}  // namespace taskweave::common::grpcconn
