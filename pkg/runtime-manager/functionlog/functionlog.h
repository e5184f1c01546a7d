// Runtime log files: what every runtime writes on its standard output and error is stored line
// by line, with a prefix naming the pod, function, instance and runtime, in one rotating file
// per function version under <runtime_logs_dir>/logs/instances. Per runtime: a logger with a
// queue of 256 entries, two capture tasks (one per stream, reads of up to 1024 bytes) and one
// writer task that writes everything announced when it wakes in one write. Runtimes of the same
// function version share one rotating writer per file.
//
// The same manager removes a stopped runtime's own log directories and exception files after
// `recycleLog` seconds, and reads a runtime's back-trace file. Runtime IDs and job parts enter
// paths only as single segments, and removals and reads stay beneath their base directory
// without following symbolic links.
//
// LogManager is one such service (tests build their own); all calls are thread-safe. Stop()
// closes every queue and joins every task (the capture tasks end with their streams).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/logger/rotating_writer.h"
#include "pkg/common/logger/wall_clock.h"
#include "pkg/common/result/result.h"
#include "pkg/common/timer/timer.h"
#include "pkg/runtime-manager/runtime/request.h"

namespace taskweave::runtime_manager::functionlog {

// One read from a runtime's stream.
struct FunctionLog {
  std::string Time;
  std::string Level;
  std::string PodName;
  std::string Function;
  std::string Version;
  std::string InstanceID;
  std::string RuntimeID;
  std::string Tenant;
  std::string Message;
};

class FunctionLogger {
 public:
  // Closes the queue, if there is one: the writer task writes what is queued and ends.
  void StopFlush();
  bool HasFile() const { return writer_ != nullptr; }
  // The line writer of the runtime's file (shared by the runtimes of one function version).
  const std::shared_ptr<common::logger::Sink>& Writer() const { return writer_; }
  // Entries announced and not yet claimed by the writer task.
  int64_t Pending() const { return logCnt_.load(); }

 private:
  friend class LogManager;
  std::shared_ptr<common::logger::Sink> writer_;
  std::unique_ptr<common::concurrency::BlockingQueue<FunctionLog>> logChan_;
  std::atomic<int64_t> logCnt_{0};
};

struct LogOptions {
  std::string runtimeDir = "/home/zduser";      // runtime_dir: runtime logs and exception files
  std::string runtimeLogsDir = "/home/zduser";  // runtime_logs_dir: captured output, back-traces
  int64_t recycleLog = 0;  // seconds until a stopped runtime's logs go; negative: never
  std::shared_ptr<const common::logger::WallClock> clock;  // empty: the system clock
  common::timer::DelayFuncHeap* timer = nullptr;           // empty: the process timer
  // Makes the writer of a log file; empty: the rotating writer (50 MiB, 10 compressed backups).
  std::function<std::shared_ptr<common::logger::Sink>(const std::string& file)> writerFactory;
};

class LogManager {
 public:
  explicit LogManager(LogOptions options);
  ~LogManager();  // Stop()
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // The runtime's logger, registered under its runtime ID if none was; with `create` it gets
  // the log file, queue and writer task, without it is an empty logger.
  Result<std::shared_ptr<FunctionLogger>> GetPosixLogger(const runtime::StartRequest& request,
                                                         bool create);
  // Starts the capture task of one stream of the runtime ("INFO" for standard output, "ERROR"
  // for standard error). Without a logger, or once its queue is closed, the output is read and
  // dropped, so that no runtime blocks on a full pipe.
  void GetStdLog(common::childproc::UniqueFd stream, const runtime::StartRequest& request,
                 std::string level, std::shared_ptr<FunctionLogger> logger);
  // Schedules RemoveLogFile after recycleLog seconds (never when it is negative).
  void ClearLog(const std::string& runtimeID, const std::string& jobID);
  void RemoveLogFile(const std::string& runtimeID, const std::string& jobPart);
  Result<std::string> GetExceptionLog(const std::string& runtimeID);
  // The registered logger, if any.
  std::shared_ptr<FunctionLogger> Lookup(const std::string& runtimeID);

  // Closes every queue and joins every task; capture tasks end when their streams end.
  void Stop();
  // Joins every task (capture tasks end with their streams, writer tasks with their queues).
  void WaitIdle();
  // Joins the capture tasks: afterwards everything read has been queued.
  void WaitCaptures();

  // "<HOSTNAME>_<function name>_<version without its '$'>".
  static Result<std::string> GetPosixLogName(const std::string& urn);
  // "2024-03-05T14:07:09.042Z" of the local time.
  static std::string FormatTime(std::chrono::system_clock::time_point t);

 private:
  bool Spawn(std::function<void()> task, bool capture);
  void Capture(int fd, const runtime::StartRequest& request, const std::string& level,
               const std::shared_ptr<FunctionLogger>& logger);
  void ProcessLog(const std::shared_ptr<FunctionLogger>& logger);
  std::shared_ptr<common::logger::Sink> WriterFor(const std::string& file);

  const LogOptions options_;
  std::shared_ptr<const common::logger::WallClock> clock_;

  std::mutex mu_;  // the registry and the writers
  std::unordered_map<std::string, std::shared_ptr<FunctionLogger>> registry_;
  std::unordered_map<std::string, std::weak_ptr<common::logger::Sink>> writers_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool capture;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
  int stopFd_ = -1;  // readable once the manager stops
};

}  // namespace taskweave::runtime_manager::functionlog
