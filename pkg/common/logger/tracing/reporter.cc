/*
 * Encodes spans in the Thrift compact protocol and sends them in batches over a connected UDP
 * socket. Append encodes on the caller's thread and queues the bytes. SendLocked empties the queue
 * into one packet; it is called by Append when the next span would not fit, by Flush, by the
 * background thread at each interval and by Close. mu_ guards the queue, its byte count, the
 * sequence numbers and closed_, while sendMu_ keeps packets in order. Delivery is best effort:
 * spans can be dropped at the queue or lost with a failed send.
 */
#include "pkg/common/logger/tracing/reporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/common/logger/tracing/compact.h"

namespace taskweave::common::logger::tracing {
namespace {

// Field 2 holds the type, which says which one of fields 3 to 7 carries the value.
void WriteTags(CompactWriter& w, int16_t id, const std::vector<TagRecord>& tags) {
  w.ListField(id, CompactType::kStruct, static_cast<uint32_t>(tags.size()));
  for (const TagRecord& t : tags) {
    w.StructBegin();
    w.StringField(1, t.key);
    w.I32Field(2, static_cast<int32_t>(t.type));
    switch (t.type) {
      case TagRecord::Type::kString:
        w.StringField(3, t.str);
        break;
      case TagRecord::Type::kDouble:
        w.DoubleField(4, t.dbl);
        break;
      case TagRecord::Type::kBool:
        w.BoolField(5, t.boolean);
        break;
      case TagRecord::Type::kLong:
        w.I64Field(6, t.lng);
        break;
      case TagRecord::Type::kBinary:
        w.StringField(7, t.str);
        break;
    }
    w.StructEnd();
  }
}

void WriteProcess(CompactWriter& w, const ProcessRecord& p) {
  w.StructBegin();
  w.StringField(1, p.serviceName);
  if (!p.tags.empty()) WriteTags(w, 2, p.tags);
  w.StructEnd();
}

// The tracer's own messages go to standard error.
void Complain(const char* what, int err) {
  std::fprintf(stderr, "ERROR: tracing reporter: %s: %s\n", what, std::strerror(err));
}

}  // namespace

// The result is a complete struct with its own field numbering, so EncodeEmitBatch can paste its
// bytes into a list unchanged.
std::string EncodeSpan(const SpanRecord& s) {
  std::string out;
  CompactWriter w(out);
  w.StructBegin();
  w.I64Field(1, s.traceIdLow);
  w.I64Field(2, s.traceIdHigh);
  w.I64Field(3, s.spanId);
  w.I64Field(4, s.parentSpanId);
  w.StringField(5, s.operationName);
  if (!s.references.empty()) {
    w.ListField(6, CompactType::kStruct, static_cast<uint32_t>(s.references.size()));
    for (const SpanRefRecord& r : s.references) {
      w.StructBegin();
      w.I32Field(1, static_cast<int32_t>(r.type));
      w.I64Field(2, r.traceIdLow);
      w.I64Field(3, r.traceIdHigh);
      w.I64Field(4, r.spanId);
      w.StructEnd();
    }
  }
  w.I32Field(7, s.flags);
  w.I64Field(8, s.startTimeMicros);
  w.I64Field(9, s.durationMicros);
  if (!s.tags.empty()) WriteTags(w, 10, s.tags);
  if (!s.logs.empty()) {
    w.ListField(11, CompactType::kStruct, static_cast<uint32_t>(s.logs.size()));
    for (const LogRecordData& l : s.logs) {
      w.StructBegin();
      w.I64Field(1, l.timestampMicros);
      WriteTags(w, 2, l.fields);
      w.StructEnd();
    }
  }
  w.StructEnd();
  return out;
}

std::string EncodeEmitBatch(const ProcessRecord& process, const std::vector<std::string>& spans,
                            int32_t seqId, int64_t batchSeqNo) {
  std::string out;
  CompactWriter w(out);
  w.MessageBegin("emitBatch", kMessageOneway, seqId);
  w.StructBegin();  // emitBatch_args
  w.FieldBegin(CompactType::kStruct, 1);
  w.StructBegin();  // Batch
  w.FieldBegin(CompactType::kStruct, 1);
  WriteProcess(w, process);
  w.ListField(2, CompactType::kStruct, static_cast<uint32_t>(spans.size()));
  for (const std::string& s : spans) w.Raw(s);
  w.I64Field(3, batchSeqNo);
  w.StructEnd();
  w.StructEnd();
  return out;
}

Result<std::unique_ptr<UdpReporter>> UdpReporter::Create(const std::string& host, uint16_t port,
                                                         ProcessRecord process,
                                                         ReporterOptions options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail("lookup " + host + ": " + gai_strerror(rc));
  }
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // Connecting a datagram socket only fixes the peer and sends nothing, so success does not show
    // that an agent is listening.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    lastErr = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Fail("dial udp " + host + ":" + service + ": " + std::strerror(lastErr));
  return std::unique_ptr<UdpReporter>(new UdpReporter(fd, std::move(process), options));
}

// overhead_ is measured on an empty batch with the largest sequence numbers, whose varints are
// longest. The empty list header is one byte; 15 or more spans add a count of up to five bytes,
// which the 16 spare bytes cover.
UdpReporter::UdpReporter(int fd, ProcessRecord process, ReporterOptions options)
    : fd_(fd), process_(std::move(process)), options_(options) {
  // Room for the message header, the process and the list and sequence fields.
  overhead_ = EncodeEmitBatch(process_, {}, INT32_MAX, INT64_MAX).size() + 16;
  thread_ = std::thread([this] { Run(); });
}

UdpReporter::~UdpReporter() {
  Close();
  // Closed only after Close has joined the thread, so no background send can hit a closed or
  // reused descriptor.
  close(fd_);
}

void UdpReporter::Append(const SpanRecord& span) {
  // Encoded before the lock is taken, so threads do not wait for each other's encoding.
  std::string encoded = EncodeSpan(span);
  std::unique_lock lock(mu_);
  if (closed_ || queue_.size() >= options_.queueSize) return;       // dropped
  if (overhead_ + encoded.size() > options_.maxPacketSize) return;  // can never be sent
  // With an overhead of 100, a limit of 1000 and 850 bytes queued, a span of 80 makes 1030, so the
  // queue goes out first.
  if (overhead_ + queuedBytes_ + encoded.size() > options_.maxPacketSize) SendLocked(lock);
  queuedBytes_ += encoded.size();
  queue_.push_back(std::move(encoded));
}

// Expects mu_ held and holds it again on return, but releases it to encode and send, so other
// threads can queue spans meanwhile.
void UdpReporter::SendLocked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return;
  std::vector<std::string> spans = std::move(queue_);
  queue_.clear();
  queuedBytes_ = 0;
  int32_t seq = seqId_++;
  int64_t batchSeq = ++batchSeqNo_;
  {
    // Taken before mu_ is released, so packets leave in sequence order.
    std::lock_guard send(sendMu_);
    lock.unlock();
    std::string packet = EncodeEmitBatch(process_, spans, seq, batchSeq);
    // The spans have left the queue, so a failed send loses them; it is reported and not retried.
    if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) Complain("send", errno);
  }
  lock.lock();
}

void UdpReporter::Flush() {
  std::unique_lock lock(mu_);
  SendLocked(lock);
}

void UdpReporter::Run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    // The predicate ignores spurious wake-ups; a timeout or a close ends the wait, and both send
    // what is queued.
    cv_.wait_for(lock, options_.flushInterval, [&] { return closed_; });
    SendLocked(lock);
  }
}

void UdpReporter::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    SendLocked(lock);
  }
  cv_.notify_all();
  // Joined without mu_, which Run needs to wake up and leave; holding it here would deadlock.
  if (thread_.joinable()) thread_.join();
}

}  // namespace taskweave::common::logger::tracing
