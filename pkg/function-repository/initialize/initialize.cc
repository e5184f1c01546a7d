/*
 * Brings the module up step by step and stops at the first failure, without running the later
 * steps. Initialize sets up the run log before anything else, so that later failures can be
 * logged, then installs the configuration and hands over to InitStorages for the stores.
 */
#include "pkg/function-repository/initialize/initialize.h"

#include <cstdio>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/etcd/etcd.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::initialize {
namespace {

// The metadata store is built on the client, so the client comes first. Errors are logged here by
// component and once more by Initialize, which says "failed to init storage" for the package store
// too.
Status InitStorages() {
  const auto& log = common::logger::GetLogger();
  auto cli = etcd::NewClient();
  if (!cli) {
    log.Errorf("failed to new etcd client, error: %s", cli.error().Text());
    return Fail(std::move(cli.error()));
  }
  if (auto st = storage::InitStorage(*cli); !st) {
    log.Errorf("failed to init storage, error: %s", st.error().Text());
    return st;
  }
  if (auto st = pkgstore::Init(); !st) {
    log.Errorf("failed to init pkgstore, error: %s", st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace

bool Initialize(const std::string& configPath, const std::string& logConfigPath) {
  if (auto st = common::logger::InitRunLogByParam(logConfigPath, "function-repository"); !st) {
    std::printf("failed to init run logger, logConfigPath: %s, error: %s\n", logConfigPath.c_str(),
                st.error().Text().c_str());
    std::printf("failed to init components, error: %s\n", st.error().Text().c_str());
    return false;
  }
  const auto& log = common::logger::GetLogger();
  if (auto st = config::InitConfig(configPath); !st) {
    log.Errorf("failed to init config, error: %s", st.error().Text());
    return false;
  }
  if (auto st = InitStorages(); !st) {
    log.Errorf("failed to init storage, error: %s", st.error().Text());
    return false;
  }
  return true;
}

}  // namespace taskweave::function_repository::initialize
