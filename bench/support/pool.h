// The platform as `scripts/local.sh up` starts it with its pool of pre-started pods, for the cold
// start benchmarks: new echo functions, their first (cold) and second (warm) calls, and a watch
// of the pool's pods through the cluster API (when each was taken and when each became Ready).
// Needs root (runtimes run as the runtime user). One thread drives a PoolPlatform; the watch runs
// on a thread of its own and its snapshots may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taskweave::bench {

// A worker pod as the watch last saw it; times are the first poll that saw the state.
struct PoolPod {
  std::string function;  // its "functionName" label once taken
  bool pool = false;     // labelled "isPoolPod" "true"
  bool ready = false;
  std::chrono::steady_clock::time_point seen, taken, readyAt;  // taken, readyAt: zero when not
};

class PoolPlatform {
 public:
  // `up` of the source tree's local.sh with the programs of binDir, POOL_SIZE=poolSize, the
  // invoke limits off and LOG_LEVEL=logLevel; error() tells when it failed.
  PoolPlatform(int poolSize, const std::string& logLevel, const std::string& binDir,
               const std::string& sourceDir);
  ~PoolPlatform();  // down
  PoolPlatform(const PoolPlatform&) = delete;
  PoolPlatform& operator=(const PoolPlatform&) = delete;

  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  uint16_t frontend() const { return frontend_; }
  int poolSize() const { return poolSize_; }

  // Registers a new echo function NAME through the repository; false (error() set) on failure.
  bool AddFunction(const std::string& name);
  // The frontend's route of the function's $latest version.
  static std::string Target(const std::string& name);

  // Waits until poolSize pool pods are Ready; false after `limit`.
  bool AwaitFull(std::chrono::steady_clock::duration limit);
  // The watch's last view, by pod name (deleted pods are dropped).
  std::map<std::string, PoolPod> Pods() const;
  // Every pod the watch saw taken, and every pod it saw become Ready, in order (deleted pods
  // included).
  std::vector<PoolPod> Taken() const;
  std::vector<PoolPod> BecameReady() const;
  // Ready pool pods in the last view.
  int ReadyPoolPods() const;
  // Deletes a pod through the cluster API (the pod runner stops its processes).
  bool DeletePod(const std::string& name) const;

 private:
  void Watch(std::stop_token stop);

  std::filesystem::path dir_;
  std::string env_, localSh_, error_;
  uint16_t frontend_ = 0, kube_ = 0;
  int poolSize_ = 0;
  bool started_ = false;
  mutable std::mutex mu_;
  std::map<std::string, PoolPod> pods_;
  std::vector<PoolPod> taken_, ready_;
  bool watched_ = false;  // one poll done
  std::jthread watch_;
};

// Wall-clock time of a log line ("YYYY-MM-DD HH:MM:SS.mmm" in local time, anywhere in it), in
// microseconds since the epoch; negative when the line has none.
double LogLineTimeUs(const std::string& line);
// The lines of every file under `dir` (recursively) or of the file `dir`, that contain `text`.
std::vector<std::string> GrepLines(const std::filesystem::path& dir, const std::string& text);

}  // namespace taskweave::bench
