// Code deployers: put a function's code package and its layers on the pod's disk before its
// runtime starts, and delete code that no runtime references any more. "local" finds code
// already mounted into the pod; "s3" fetches objects from object storage, checks their SHA-256,
// enforces the package limits and extracts archives.
//
// A deployer lives as long as the worker process; Deploy and Clear may run concurrently from any
// thread (the worker agent serves deploys in parallel).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"

namespace taskweave::strix {
class StrixClient;
}  // namespace taskweave::strix

namespace taskweave::worker::deploy {

// Durations of one deploy; -1 means "not reached".
struct DurationInfo {
  std::chrono::nanoseconds DeployFuncTime{-1};
  std::chrono::nanoseconds DeployLayerTime{-1};
};

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Forgets the code key and deletes the directory path (which must be <depDir>/layer/<key>).
  virtual void Clear(const std::string& path, const std::string& codeKey) = 0;
  // Makes the function code and its layers of conf available; writes runtime.runtimePkgDir
  // (and runtime.entryFile where the layout asks for it).
  virtual Result<DurationInfo> Deploy(config::Configuration& conf) = 0;
};

using DeployerMap = std::map<std::string, std::shared_ptr<Deployer>>;

// The directory Clear takes for a code key: <depDir>/layer/<key>, with depDir cleaned (the
// setting may end in "/").
std::string CodeKeyDir(const std::string& depDir, const std::string& codeKey);

// How the s3 deployer reaches the world; the defaults are the process's.
struct S3DeployerOptions {
  // A fresh object storage client (first use and every reconnect after a failed attempt).
  std::function<Result<std::shared_ptr<strix::StrixClient>>()> newClient;
  // STORAGE_LIMIT in bytes; 0: no disk check.
  std::int64_t diskStorageLimit = 0;
  // The directory whose size counts against the disk limit.
  std::string logDir = "/home/zd/log/";
  // The pause after a failed attempt (10 s) and the wait on another deploy of the same key (60 s).
  std::chrono::milliseconds attemptPause{10000};
  std::chrono::milliseconds sameKeyWait{60000};
  std::function<void(std::chrono::milliseconds)> pause;  // null: sleep
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  // Wipes the key copies kept by the last client creation (single-runtime mode, after a deploy).
  std::function<void()> clearSecretKeyMemory;
};

// The process's options: clients from newS3Client over the process-wide worker configuration,
// the limit from STORAGE_LIMIT (MiB; unset or not a number: warning, no limit).
S3DeployerOptions DefaultS3DeployerOptions();

// The object storage client of a worker configuration: keys decrypted with the work key
// "jvmqxd-cqg", 3 retries, 60 s time-out.
Result<std::shared_ptr<strix::StrixClient>> newS3Client(const config::Configuration& conf);

std::shared_ptr<Deployer> NewLocalDeployer(common::utils::EnvLookup getenv = common::utils::GetEnv,
                                           std::function<void()> clearSecretKeyMemory = {});
// Builds the s3 deployer; fails when the first client cannot be made.
Result<std::shared_ptr<Deployer>> NewS3Deployer(S3DeployerOptions options);
// NewS3Deployer with the client of conf and the process's options.
Result<std::shared_ptr<Deployer>> NewDeployer(const config::Configuration& conf);

// "local" always; "s3" when deployment.s3Config.endpoint is set ("failed to new deployer: %s").
Result<DeployerMap> NewDeployerMap(const config::Configuration& conf);

// True when the object name is fetched as an archive (no "." in it, or ending in ".zip").
bool IsArchiveName(const std::string& object);
// Refuses ids with "..", an empty segment, NUL or a leading "/".
bool ValidCodeID(const std::string& id);

// Extracts the archive file below dest under the package limits (count, depth, sizes), as a
// deploy does: an invalid or linking entry stops it with "zip file targetFilePath [%s] is
// invalid", an existing target is skipped, a write failure fails it.
Status ExtractArchiveFile(const std::string& archivePath, const std::string& dest,
                          const config::CodePackage& limits);

// The name of the marker written into a destination after a complete extraction.
inline constexpr const char* kExtractedMarker = ".extracted";
// Archives up to this size are hashed and extracted from memory.
inline constexpr std::int64_t kMemoryArchiveMax = 4194304;

}  // namespace taskweave::worker::deploy
