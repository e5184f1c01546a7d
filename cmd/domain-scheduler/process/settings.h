// The fixed values of the domain-scheduler start-up, as settings: the configuration file
// ("/home/zd/config/conf.json"), the listen tries and pause (60, 3 s), the registration tries
// and pause (60, 3 s) with the deadline of one attempt (30 s), and the member dial tries and
// pause (60, 3 s). The environment variables DOMAIN_SCHEDULER_CONFIG_PATH,
// DOMAIN_SCHEDULER_LISTEN_ATTEMPTS, DOMAIN_SCHEDULER_LISTEN_PAUSE_MS,
// DOMAIN_SCHEDULER_REGISTER_TRIES, DOMAIN_SCHEDULER_REGISTER_PAUSE_MS,
// DOMAIN_SCHEDULER_REGISTER_TIMEOUT_MS, DOMAIN_SCHEDULER_DIAL_TRIES and
// DOMAIN_SCHEDULER_DIAL_PAUSE_MS replace them (local set-ups and tests). A number that is not
// positive or out of range is ignored.
#pragma once

#include "pkg/common/utils/utils.h"
#include "pkg/scheduler/domainscheduler/server.h"

namespace taskweave::cmd::domain_scheduler::process {

// The server options with the settings of the environment applied.
scheduler::domainscheduler::ServerOptions ReadSettings(
    const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::cmd::domain_scheduler::process
