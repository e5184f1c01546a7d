// The deployment of the admin's own functions: at start the functions of the service
// "adminservice" in the repository are brought into line with a YAML file of settings (listed
// ones created or updated, each with the empty code package; unlisted ones deleted), under the
// system tenant of business "vqk". When the repository cannot be listed, a 1 s ticker retries
// the listing until one succeeds, deploys once with the settings read at start, and ends.
//
// A Deployer runs on the caller's thread (Run) and, for the retry, on its timer service's
// thread; Stop may be called from any other thread and waits for an attempt in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::function {

inline constexpr std::string_view kBuiltinServiceID = "adminservice";
inline constexpr std::string_view kSystemTenantID = "84484117599519693883080472336574";
inline constexpr std::string_view kSystemBusinessID = "vqk";
inline constexpr std::string_view kDefaultFunctionConfigPath = "/home/zd/config/function.yaml";
inline constexpr std::string_view kDefaultPackageDir = "/home/zd/log";
inline constexpr std::string_view kPackageFileName = "adminservice.zip";

// The settings of one function in the file.
struct functionConfig {
  std::string ConcurrentNum;
  std::string Handler;
  std::string Description;
  std::optional<std::map<std::string, std::string>> Environment;
  std::string Runtime;
  std::uint64_t MemorySize = 0;
  std::uint64_t Timeout = 0;  // seconds, 0 < timeout <= the write time-out
  std::string PoolType;
  std::uint64_t CPU = 0;
};
using FunctionConfigs = std::map<std::string, functionConfig>;

// Reads and checks the settings file.
Result<FunctionConfigs> ReadFunctionConfig(const std::string& path, std::uint64_t writeTimeout);

// The empty ZIP archive: its end-of-central-directory record alone (22 bytes).
std::string_view EmptyZipArchive();

// "0-adminservice-<name>" and "zd:cn:vqk:<system tenant>:function:0-adminservice-<name>:$latest".
std::string BuiltinFunctionName(std::string_view name);
std::string BuiltinFunctionURN(std::string_view name);

class Deployer {
 public:
  struct Options {
    // Where the settings file is (empty: the program's function configuration path).
    std::function<Result<std::string>()> settingsPath;
    std::string packageDir = std::string(kDefaultPackageDir);
    std::uint64_t writeTimeout = 0;
    // The repository client (empty: the process's).
    std::function<service::repo::Interface*()> repo;
    // Where the packages' streams go for the repository client to take; required.
    fileutil::StreamRegistry* streams = nullptr;
    // Where the retry ticks (null: a service of the deployer's own, started when needed).
    common::concurrency::TimerService* timers = nullptr;
    std::chrono::milliseconds retryPeriod{1000};
    // A fresh trace id (empty: a random UUID).
    std::function<std::string()> newTraceID;
  };

  explicit Deployer(Options options);
  ~Deployer();
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  // The run at start: reads the settings, lists, deletes the stale functions and deploys;
  // when the listing fails, starts the retry and returns.
  void Run();
  // No retry attempt starts after this; one in progress is waited for.
  void Stop();
  // True while the retry ticker is armed.
  bool Retrying() const;

 private:
  Result<std::vector<std::string>> List();
  void Attempt();
  void DeleteStale(const std::vector<std::string>& listed);
  void Deploy(const std::vector<std::string>& listed);
  void Update(const std::string& name, const functionConfig& c);
  void Create(const std::string& name, const functionConfig& c);
  void Upload(const std::string& name, const std::string& revisionID);
  model::Header Identity() const;
  std::string PackagePath() const;
  service::repo::Interface* Repo() const;

  Options options_;
  FunctionConfigs settings_;
  std::string traceID_;
  std::unique_ptr<common::concurrency::TimerService> ownTimers_;
  mutable std::mutex mu_;  // guards ticker_, stopped_ and the creation of ownTimers_
  common::concurrency::Timer ticker_;
  bool stopped_ = false;
  std::atomic<bool> deployed_{false};
};

}  // namespace taskweave::admin::function
