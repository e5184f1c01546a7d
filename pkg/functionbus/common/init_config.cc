/*
 * Loads the bus configuration straight into the context's own record, completes the etcd section
 * from the mutual TLS section and then validates the result. A failed read, decode or validation
 * returns at once, so the line is printed and the limiter set only for a record that passed.
 */
#include "pkg/functionbus/common/init_config.h"

#include "pkg/common/crypto/files.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/ratelimit/ratelimit.h"

namespace taskweave::functionbus::common {

namespace crypto = taskweave::common::crypto;
namespace gofmt = taskweave::common::gofmt;
namespace jsoncodec = taskweave::common::jsoncodec;
namespace ratelimit = taskweave::common::ratelimit;

Status InitConfig(const std::string& configPath, BusContext& ctx) {
  auto text = crypto::ReadFile(configPath);
  if (!text) return Fail(text.error());
  // This is a reference, so values decoded here stay in the context even when validation fails
  // later.
  Configs& configs = ctx.MainConfig();
  if (auto st = jsoncodec::UnmarshalInto(*text, configs); !st) return Fail(st.error());

  if (configs.EtcdConfig && configs.EtcdConfig->SslEnable) {
    auto etcd = *configs.EtcdConfig;
    taskweave::common::tls::MutualTLSConfig mtls;
    // Without a "mutualTLSConfig" section the default-constructed one supplies the three paths,
    // and they still replace those decoded from "etcd".
    if (configs.MutualTLSConfig) mtls = *configs.MutualTLSConfig;
    etcd.CaFile = mtls.RootCAFile;
    etcd.CertFile = mtls.ModuleCertFile;
    etcd.KeyFile = mtls.ModuleKeyFile;
    configs.EtcdConfig = std::move(etcd);
  }
  if (auto st = ValidateConfigs(configs); !st) return Fail(st.error());

  ctx.Print(gofmt::Sprint("AuthenticationEnable:", " ", configs.AuthenticationEnable));
  ratelimit::InitLimitConfig(configs.InvokeLimit);
  return Ok();
}

}  // namespace taskweave::functionbus::common
