#include "cmd/admin/process/process.h"

#include "cmd/admin/process/flags.h"
#include "cmd/admin/process/serve.h"
#include "pkg/admin/config/config.h"
#include "pkg/admin/function/builtin.h"
#include "pkg/admin/ratelimit/ratelimit.h"
#include "pkg/admin/service/service.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"

namespace taskweave::cmd::admin::process {

namespace acfg = taskweave::admin::config;
namespace aratelimit = taskweave::admin::ratelimit;

int StartAdminProcess() {
  auto stop = common::signals::WaitForSignal();
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();
  auto& log = common::logger::GetLogger();

  if (auto st = acfg::InitConfig(flags.configPath); !st) {
    log.Errorf("failed to init config, path: %s, err: %s", flags.configPath, st.error().Text());
    return 1;
  }
  const acfg::Config& cfg = acfg::GetConfig();
  if (auto st = taskweave::admin::service::InitService(cfg); !st) {
    log.Errorf("failed to init service, err: %s", st.error().Text());
    return 1;
  }
  const auto& r = cfg.RateLimits;
  if (auto st = aratelimit::Init({r.LoginWeight, r.LogoutWeight, r.CreateWeight, r.DeleteWeight,
                                  r.UpdateWeight, r.QueryWeight, r.InvokeWeight, r.LogQueryWeight,
                                  r.DailyTokenOfTenant, r.ConcurrentTokenOfTenant,
                                  r.TotalConcurrentToken});
      !st) {
    log.Errorf("failed to init rate-limit, err: %s", st.error().Text());
    return 1;
  }
  if (auto st = common::logger::InitRunLogByParam(flags.logConfigPath, "admin"); !st) {
    log.Errorf("failed to init run log, log config path: %s, err: %s", flags.logConfigPath,
               st.error().Text());
    return 1;
  }
  taskweave::admin::function::InitFunctionConfig();
  gracefulServe(cfg, stop);
  taskweave::admin::function::StopFunctionConfig();
  return 0;
}

}  // namespace taskweave::cmd::admin::process
