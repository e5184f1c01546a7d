// Each module's configuration file of deploy/kubernetes/config loads through that module's own
// reader and checks, and every module runs with mutual TLS on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "pkg/admin/config/config.h"
#include "pkg/common/utils/file.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/common/init_config.h"
#include "pkg/runtime-manager/config/config.h"
#include "pkg/scheduler/domainscheduler/config/config.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker/config/config.h"

namespace taskweave::test::deploy {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Built from the source root given at compile time, so the tests read the tree's own files
// whatever directory they are run from.
const fs::path kConfigDir = fs::path(TW_SOURCE_DIR) / "deploy" / "kubernetes" / "config";

// A failed read is recorded as a non-fatal failure and gives an empty string. The caller's
// non-throwing parse turns that into a discarded value, which its ASSERT then stops on.
std::string ConfigText(const std::string& file) {
  auto text = common::utils::ReadFile((kConfigDir / file).string());
  EXPECT_TRUE(text) << file << ": " << text.error().Text();
  return text ? *text : std::string();
}

TEST(DeployConfigs, EachLoadsThroughItsModulesReader) {
  // The loaders return different result types, so each row wraps its own in a function that takes
  // a path and gives back a plain Status.
  struct Case {
    const char* file;
    std::function<Status(const std::string& path)> load;
  };
  // Keeps only success or the error and drops the loaded value, so a row that checks fields has to
  // do so before calling this.
  auto status = [](const auto& r) -> Status {
    if (r) return Ok();
    return Fail(r.error());
  };
  const Case cases[] = {
      {"frontend/config.json",
       [&](const std::string& p) {
         auto c = frontend_invoke::constant::LoadConfig(p);
         // The value may be read only after a successful load; a failed one is reported once, by
         // the loop below.
         if (c) {
           EXPECT_TRUE(c->TLSEnable() && c->HTTPSEnable());
         }
         return status(c);
       }},
      {"functiontask/config.json",
       [](const std::string& p) {
         functionbus::common::BusContextOptions options;
         // Replaces the context's print function with one that discards its text.
         options.print = [](std::string_view) {};
         functionbus::common::BusContext ctx(options);
         return functionbus::common::InitConfig(p, ctx);
       }},
      {"worker/config.yaml",
       [](const std::string& p) -> Status {
         auto text = common::utils::ReadFile(p);
         if (!text) return Fail(text.error());
         worker::config::WorkerConfiguration c;
         // This reader takes text, not a path, so the row chains read, unmarshal and validate
         // itself and returns the first error. The port check between them is non-fatal, so
         // Validate still runs when the port is wrong.
         if (auto st = worker::config::UnmarshalYaml(*text, c); !st) return st;
         EXPECT_EQ(c.Server.Port, 8081) << "the pool template probes the worker on 8081";
         return worker::config::Validate(c);
       }},
      {"worker/runtime-manager-config.json",
       [&](const std::string& p) { return status(runtime_manager::config::LoadConfig(p)); }},
      {"worker-manager/worker-manager.conf",
       [&](const std::string& p) {
         worker_manager::config::ConfigStore store(p);
         auto c = store.GetConfig();
         if (c) {
           EXPECT_EQ(c->ResourceManagementType, "kubernetes");
           // Two separate sections carry a TLS switch here, the manager's own and the one under
           // GlobalScheduler; either being off fails the row.
           EXPECT_TRUE(c->MutualTLSConfig.TLSEnable &&
                       c->GlobalScheduler.MutualTLSConfig.TLSEnable);
         }
         return status(c);
       }},
      {"domain-scheduler/conf.json",
       [&](const std::string& p) {
         return status(scheduler::domainscheduler::config::LoadConfig(p));
       }},
      {"function-repo/config.json",
       [&](const std::string& p) -> Status {
         auto text = common::utils::ReadFile(p);
         if (!text) return Fail(text.error());
         return status(function_repository::config::LoadConfig(*text));
       }},
      {"admin-service/config.json",
       [&](const std::string& p) { return status(admin::config::LoadConfig(p)); }},
  };
  // The check in the loop is an EXPECT, so one file that does not load does not hide the result of
  // the files after it. The trace adds the file name to failures raised inside the loader as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Status st = c.load((kConfigDir / c.file).string());
    EXPECT_TRUE(st) << st.error().Text();
  }
}

// Mutual TLS on, with the files of the Secret that every workload mounts at /home/zd/module.
TEST(DeployConfigs, MutualTLSIsOnWithTheModuleSecretsFiles) {
  // Each row is a file and the JSON pointer of one TLS section in it. The worker manager's file
  // has two rows because it holds two such sections.
  const std::vector<std::pair<const char*, const char*>> sections = {
      {"frontend/config.json", "/mutualTLSConfig"},
      {"functiontask/config.json", "/mutualTLSConfig"},
      {"worker-manager/worker-manager.conf", "/mutualTLSConfig"},
      {"worker-manager/worker-manager.conf", "/globalScheduler/mutualTLSConfig"},
      {"domain-scheduler/conf.json", "/mutualTLSConfig"},
      {"function-repo/config.json", "/mutualTLSConfig"},
      {"admin-service/config.json", "/mutualTLSConfig"},
  };
  for (const auto& [file, pointer] : sections) {
    SCOPED_TRACE(std::string(file) + pointer);
    // With exceptions off, malformed or empty text gives a discarded value instead of throwing.
    // The ASSERT after it ends the whole test, so later rows are not checked in that run.
    const json doc = json::parse(ConfigText(file), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const json& tls = doc.at(json::json_pointer(pointer));
    // An absent key takes the default given here, false or an empty string, and so fails the
    // comparison just as a wrong value does.
    EXPECT_EQ(tls.value("tlsEnable", false), true);
    EXPECT_EQ(tls.value("rootCAFile", ""), "/home/zd/module/ca.crt");
    EXPECT_EQ(tls.value("moduleCertFile", ""), "/home/zd/module/module.crt");
    EXPECT_EQ(tls.value("moduleKeyFile", ""), "/home/zd/module/module.key");
    EXPECT_EQ(tls.value("secretName", ""), "taskweave-module-tls");
  }
}

}  // namespace
}  // namespace taskweave::test::deploy
