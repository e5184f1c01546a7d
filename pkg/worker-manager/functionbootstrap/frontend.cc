// The faas controller's creation request and its road to the frontend's POSIX create route.
#include "pkg/worker-manager/functionbootstrap/frontend.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker_manager::functionbootstrap {
namespace {

namespace tls = common::tls;
namespace httpclient = common::httpclient;
using common::logger::GetLogger;
using common::utils::Cleanse;

// A reply larger than this is not a CreateResponse.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // For "  {}\n" the first kept index is 2 and the last is 3, so two characters remain. Blank
  // input has to leave early, since substr throws when it starts at npos.
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The host of "scheme://[userinfo@]host[:port][/...]", brackets of an IPv6 literal removed.
std::string_view URLHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The TLS contents of the etcd connection; empty without "sslEnable".
Status GetTlsConfig(const common::etcd3::EtcdConfig& etcd, TLSContents& out) {
  // Without TLS the files are not read and the output is left as it was.
  if (!etcd.SslEnable) return Ok();
  auto ca = tls::LoadCACertBytes(etcd.CaFile);
  if (!ca) {
    GetLogger().Errorf("failed to get ca content with error %s", ca.error().Text());
    return Fail(ca.error());
  }
  auto pair = tls::LoadCertAndKeyBytes(etcd.CertFile, etcd.KeyFile, "");
  if (!pair) {
    // The output is filled only after both loads succeed, so a failure here has to wipe the CA
    // text that is still held locally.
    Cleanse(*ca);
    GetLogger().Errorf("failed to get cert and key content with error %s", pair.error().Text());
    return Fail(pair.error());
  }
  out.CaContent = std::move(*ca);
  out.CertContent = std::move(pair->certPem);
  // The key is copied into a plain string of the record, so the caller has to wipe it with
  // WipeSecrets.
  out.KeyContent.assign(pair->keyPem.view());
  return Ok();
}

void WipeSecrets(FaasControllerCustomConfig& c) {
  // A secret field added to the record must be added here too, as the builder relies on this
  // function on its success and failure paths.
  Cleanse(c.Etcd.Passwd);
  Cleanse(c.TLSConfig.CaContent);
  Cleanse(c.TLSConfig.CertContent);
  Cleanse(c.TLSConfig.KeyContent);
}

}  // namespace

std::string ControllerFunctionKey() {
  // Differs from the instance prefix below only in "functions" against "instance"; business,
  // tenant, function and version come from the same constants.
  return "/zd/functions/business/" + std::string(kSystemBusiness) + "/tenant/" +
         std::string(kSystemTenant) + "/function/" + std::string(kControllerFunction) +
         "/version/" + std::string(kControllerVersion);
}

std::string ControllerInstancePrefix() {
  return "/zd/instance/business/" + std::string(kSystemBusiness) + "/tenant/" +
         std::string(kSystemTenant) + "/function/" + std::string(kControllerFunction) +
         "/version/" + std::string(kControllerVersion);
}

Result<std::string> FunctionKeyFromURN(std::string_view urn) {
  // In kControllerURN, part 3 is the tenant, part 5 the function and part 6 the version, which
  // gives "84484117599519693883080472336574/0-system-faascontroller/$latest". Only the number of
  // parts is checked, not their contents.
  const auto parts = common::utils::SplitView(urn, ":");
  if (parts.size() != 7) return Fail("illegal urn");
  std::string key(parts[3]);
  key += '/';
  key += parts[5];
  key += '/';
  key += parts[6];
  return key;
}

Result<core_service::CreateRequest> BuildFaasControllerCreateRequestOfFrontend(
    std::string_view customConfig, const CreateRequestInputs& in) {
  FaasControllerCustomConfig record;
  if (auto st = common::jsoncodec::UnmarshalInto(TrimSpace(customConfig), record); !st) {
    // Decoding may have filled some fields before it failed, so the record is wiped on this path
    // as well.
    WipeSecrets(record);
    return Fail("failed to unmarshal the customConfig to controllerCustomConfig: " +
                st.error().Text());
  }
  // The configuration's own etcd record is replaced, secrets and all.
  WipeSecrets(record);
  record.Etcd = in.etcd;
  // The copied password is still sealed. It is dropped here, and the opened one takes its place
  // only if there is one to open.
  record.Etcd.Passwd.clear();
  // An etcd without password authentication has no password to open.
  if (!in.etcd.Passwd.empty()) {
    auto password = common::crypto::OpenWithWorkKey(in.etcd.Passwd);
    if (!password) {
      GetLogger().Errorf("failed to decrypt etcd pwd with error %s", password.error().Text());
      return Fail(password.error());
    }
    record.Etcd.Passwd.assign(password->view());
  }
  if (auto st = GetTlsConfig(in.etcd, record.TLSConfig); !st) {
    WipeSecrets(record);
    return Fail(st.error());
  }
  auto encoded = common::jsoncodec::TryMarshal(record);
  // Wiped before the result is looked at, so a failed encoding leaves the record as clean of
  // secrets as a successful one.
  WipeSecrets(record);
  if (!encoded) {
    return Fail("failed to marshal the controllerCustomConfig : " + encoded.error().Text());
  }
  // The JSON text holds the same secrets as the record, so it moves into a secret buffer for the
  // rest of the function.
  common::utils::SecretBuffer json(std::move(*encoded));
  auto key = FunctionKeyFromURN(in.urn);
  if (!key) return Fail(key.error());
  core_service::CreateRequest request;
  request.set_function(std::move(*key));
  request.add_args()->set_value(json.data(), json.size());
  request.set_requestid(std::string(in.requestID));
  request.set_traceid(std::string(in.traceID));
  return request;
}

bool IsLoopbackURL(std::string_view url) {
  const std::string host(URLHost(url));
  if (host == "localhost") return true;
  unsigned char addr[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(addr, addr + 16, kLoopback6);
  }
  return false;
}

Result<std::unique_ptr<Frontend>> Frontend::Create(const FrontendOptions& options) {
  const bool https = options.host.starts_with("https://");
  if (!https && !options.host.starts_with("http://")) {
    return Fail("frontendHost " + options.host + " is not an http or https URL");
  }
  if (URLHost(options.host).empty()) return Fail("frontendHost " + options.host + " has no host");
  httpclient::Config config;
  if (!https) {
    // The request carries secrets: in the clear only to this machine.
    if (!IsLoopbackURL(options.host)) {
      return Fail("frontendHost " + options.host +
                  " must use https: the faas controller's request carries secrets");
    }
  } else {
    // A missing CA file is an error of its own, so the connection is never set up without a
    // configured root.
    if (options.tls.RootCAFile.empty()) {
      return Fail("frontendHost " + options.host +
                  " needs the CA of its certificate (mutualTLSConfig rootCAFile)");
    }
    tls::TLSConfig t = tls::NewTLSConfig();
    auto pool = tls::GetX509CACertPool(options.tls.RootCAFile);
    if (!pool) return Fail(pool.error());
    t.RootCAs = std::move(*pool);
    if (!options.tls.ModuleCertFile.empty()) {
      tls::WithCertsByEncryptedKey(options.tls.ModuleCertFile, options.tls.ModuleKeyFile)->apply(t);
      // Applying the option returns no error to test, so a certificate that did not load is
      // noticed by the list still being empty.
      if (t.Certificates.empty()) {
        return Fail("failed to load the module certificate " + options.tls.ModuleCertFile);
      }
    }
    t.ServerName = options.tls.ServerName;
    config.TLS = std::move(t);
  }
  auto client = httpclient::New(config);
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<Frontend>(new Frontend(options.host, std::move(client), options.timeout));
}

Result<core_service::CreateResponse> Frontend::Create(const core_service::CreateRequest& request,
                                                      std::stop_token stop) {
  GetLogger().Warnf("start to call frontend to create function");
  std::string body;
  if (!request.SerializeToString(&body)) {
    Cleanse(body);
    return Fail("proto Marshal failed,err:failed to encode the CreateRequest");
  }
  auto stream = client_->Stream("POST", host_ + std::string(kFrontendCreatePath),
                                {httpclient::WithBody(std::move(body)),
                                 httpclient::WithTimeout(timeout_), httpclient::WithStop(stop)});
  if (!stream) return Fail(stream.error());
  std::string reply;
  // An empty piece marks the end of the reply. A failed read drops what has arrived so far, so a
  // partial reply is never decoded.
  while (true) {
    auto piece = (*stream)->Read(stop);
    if (!piece) return Fail(piece.error());
    if (piece->empty()) break;
    // Tested before appending, so the buffer never grows past 1048576 bytes: with 1048000 held, a
    // piece of 576 still fits and one of 577 ends the call.
    if (reply.size() + piece->size() > kMaxReplyBytes) {
      return Fail("proto Unmarshal failed,err:the reply exceeds " + std::to_string(kMaxReplyBytes) +
                  " bytes");
    }
    reply += *piece;
  }
  core_service::CreateResponse response;
  if (!response.ParseFromString(reply)) {
    return Fail("proto Unmarshal failed,err:failed to decode the reply as a CreateResponse");
  }
  return response;
}

}  // namespace taskweave::worker_manager::functionbootstrap
