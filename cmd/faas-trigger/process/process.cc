/*
 * Collects the inputs of one event from the environment, posts them to the frontend as a single
 * function invocation, and logs the outcome. Required variables are checked before the request is
 * built, so a missing one ends the run with status 1 and nothing sent. Once the request has been
 * tried the status is 0, whatever the reply.
 */
#include "cmd/faas-trigger/process/process.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/logger/log.h"
#include "pkg/cron-trigger/tools/tools.h"

namespace taskweave::cmd::faas_trigger::process {

namespace httpclient = common::httpclient;
using common::logger::GetLogger;

namespace {

// The test expects ids of 14 characters from a 64-letter alphabet: 10 bytes are 80 bits, at 6 bits
// per character, rounded up.
constexpr int kEventIDBytes = 10;

}  // namespace

int RunFaasTrigger(const TriggerOptions& options) {
  // An empty variable counts as unset, both for the required inputs and for the optional ones.
  auto env = [&](const char* name) -> std::optional<std::string> {
    const char* v = options.getenv ? options.getenv(name) : std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> required[4];
  const char* names[4] = {"FRONTEND_SERVICE_URL", "X_Function_Urn", "X_Event_Source_Id",
                          "X_Trigger_Name"};
  // Stops at the first gap, so the log names one variable even when several are missing.
  for (int i = 0; i < 4; ++i) {
    required[i] = env(names[i]);
    if (!required[i]) {
      GetLogger().Errorf("failed to get ENV '%s'", names[i]);
      return 1;
    }
  }
  const std::string& frontend = *required[0];
  const std::string& urn = *required[1];

  std::map<std::string, std::string> headers{
      {"Host", frontend},
      {"X-Trace-ID", env("X_Trace_ID").value_or("")},
      {"X-Event-Source-Id", *required[2]},
      {"event-time", common::gofmt::FormatTime(std::chrono::system_clock::now(),
                                               "2006-01-02 15:04:05.999999999 -0700 MST", true)},
      {"event-id", cron_trigger::tools::GetRandString(kEventIDBytes)},
      {"event-type", "application/json"},
      {"event-trigger", *required[3]},
      {"Connection", "close"},
  };
  // Without a state key the header is left out entirely, unlike X-Trace-ID, which is sent with an
  // empty value.
  if (auto stateKey = env("X_State_Key")) headers["X-State-Key"] = *stateKey;

  httpclient::Config config;
  config.Timeout = options.timeout;
  auto client = httpclient::New(config);
  // Plain HTTP whatever the frontend's TLS settings: this module has no client certificate.
  const std::string url = "http://" + frontend + "/serverless/v1/functions/" + urn + "/invocations";
  auto reply = client->Do("POST", url,
                          {httpclient::WithHeaders(std::move(headers)),
                           httpclient::WithBody(env("X_Trigger_Payload").value_or("")),
                           httpclient::WithTimeout(options.timeout)});
  if (!reply) {
    GetLogger().Errorf("failed to invoke function %s: %s", urn, reply.error().Text());
    return 0;
  }
  // Other 2xx codes are logged as failures too.
  if (reply->GetStatusCode() != 200) {
    GetLogger().Errorf("failed to invoke function %s, responseCode: %d", urn,
                       reply->GetStatusCode());
    return 0;
  }
  GetLogger().Infof("Succeed to invoke function %s", urn);
  return 0;
}

int StartFaasTriggerProcess() { return RunFaasTrigger(TriggerOptions{}); }

}  // namespace taskweave::cmd::faas_trigger::process
