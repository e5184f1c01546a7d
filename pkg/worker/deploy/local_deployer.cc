/*
 * Points a runtime at code that is already in the pod: the deploy directory is checked, its path
 * is written into the configuration, and both durations are reported as zero because nothing is
 * fetched or copied. CheckPath also guards the s3 deployer, which calls it before creating
 * directories.
 */
#include <sys/stat.h>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/strix/strix.h"
#include "pkg/worker/deploy/deploy.h"
#include "pkg/worker/deploy/internal.h"

namespace taskweave::worker::deploy {
namespace {

namespace logger = common::logger;

class LocalDeployer final : public Deployer {
 public:
  LocalDeployer(common::utils::EnvLookup getenv, std::function<void()> clearKeys)
      : getenv_(std::move(getenv)), clearKeys_(std::move(clearKeys)) {}

  void Clear(const std::string&, const std::string&) override {}

  Result<DurationInfo> Deploy(config::Configuration& conf) override {
    const std::string& dir = conf.Deployment.DeployDir;
    if (auto s = CheckPath(dir); !s) return Fail(s.error());
    // A language containing "java" keeps its configured EntryFile; for the rest the directory
    // itself becomes the entry.
    if (conf.Runtime.Language.find("java") == std::string::npos) conf.Runtime.EntryFile = dir;
    conf.Runtime.RuntimePkgDir = dir;
    if (!conf.MultiRtMode) clearKeys_();
    logger::GetLogger().Infof("get function path [%s] successfully", dir);
    DurationInfo d;
    d.DeployFuncTime = std::chrono::nanoseconds(0);
    d.DeployLayerTime = std::chrono::nanoseconds(0);
    return d;
  }

 private:
  common::utils::EnvLookup getenv_;
  std::function<void()> clearKeys_;
};

}  // namespace

Status CheckPath(const std::string& dir) {
  if (auto s = common::utils::ValidateFilePath(dir); !s) {
    return Fail(common::gofmt::Sprintf("invalid deploy path: %s", dir));
  }
  struct stat st {};
  // stat follows links, so a symbolic link to a directory passes.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(common::gofmt::Sprintf(
        "%s is not a directory, please check if the dir is created or mounted", dir));
  }
  return Ok();
}

std::shared_ptr<Deployer> NewLocalDeployer(common::utils::EnvLookup getenv,
                                           std::function<void()> clearSecretKeyMemory) {
  // Deploy calls the hook without testing it, and calling an empty std::function throws, so a
  // default is put in here.
  if (!clearSecretKeyMemory) clearSecretKeyMemory = [] { common::strix::ClearSecretKeyMemory(); };
  return std::make_shared<LocalDeployer>(std::move(getenv), std::move(clearSecretKeyMemory));
}

}  // namespace taskweave::worker::deploy
