// Span records in the agent's form, their compact encoding, and the UDP reporter that sends
// them to the tracing agent as one-way emitBatch calls.
//
// The reporter keeps up to queueSize finished spans (later ones are dropped while full) and
// sends them from its own thread every flushInterval, or earlier when a packet is full; a
// packet never exceeds maxPacketSize. Append/Flush/Close are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::logger::tracing {

struct TagRecord {
  enum class Type : int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3, kBinary = 4 };
  std::string key;
  Type type = Type::kString;
  std::string str;
  double dbl = 0;
  bool boolean = false;
  int64_t lng = 0;
};

struct LogRecordData {
  int64_t timestampMicros = 0;
  std::vector<TagRecord> fields;
};

struct SpanRefRecord {
  enum class Type : int32_t { kChildOf = 0, kFollowsFrom = 1 };
  Type type = Type::kChildOf;
  int64_t traceIdLow = 0;
  int64_t traceIdHigh = 0;
  int64_t spanId = 0;
};

struct SpanRecord {
  int64_t traceIdLow = 0;
  int64_t traceIdHigh = 0;
  int64_t spanId = 0;
  int64_t parentSpanId = 0;
  std::string operationName;
  std::vector<SpanRefRecord> references;
  int32_t flags = 0;
  int64_t startTimeMicros = 0;
  int64_t durationMicros = 0;
  std::vector<TagRecord> tags;
  std::vector<LogRecordData> logs;
};

struct ProcessRecord {
  std::string serviceName;
  std::vector<TagRecord> tags;
};

// One span as a compact struct (no field stop of the enclosing list).
std::string EncodeSpan(const SpanRecord& span);
// The emitBatch one-way call over already encoded spans.
std::string EncodeEmitBatch(const ProcessRecord& process, const std::vector<std::string>& spans,
                            int32_t seqId, int64_t batchSeqNo);

struct ReporterOptions {
  std::size_t queueSize = 100;
  std::chrono::milliseconds flushInterval{1000};
  std::size_t maxPacketSize = 65000;
};

class UdpReporter {
 public:
  // Resolves host once and connects a UDP socket to it.
  static Result<std::unique_ptr<UdpReporter>> Create(const std::string& host, uint16_t port,
                                                     ProcessRecord process,
                                                     ReporterOptions options = {});
  ~UdpReporter();  // Close()

  void Append(const SpanRecord& span);
  // Sends what is queued now, in the calling thread.
  void Flush();
  // Sends what is queued and stops the thread.
  void Close();

 private:
  UdpReporter(int fd, ProcessRecord process, ReporterOptions options);
  void Run();
  void SendLocked(std::unique_lock<std::mutex>& lock);

  int fd_;
  ProcessRecord process_;
  ReporterOptions options_;
  std::size_t overhead_;  // bytes of a batch without spans (upper bound)

  std::mutex mu_;
  std::mutex sendMu_;  // one packet at a time, in order
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool closed_ = false;
  int32_t seqId_ = 0;
  int64_t batchSeqNo_ = 0;
  std::thread thread_;
};

}  // namespace taskweave::common::logger::tracing
