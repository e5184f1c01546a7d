/*
 * Creates spans, records what happens to them, hands finished ones to the UDP reporter, and
 * carries span identity between processes as text. StartSpanWithOptions builds an AgentSpan, which
 * collects tags and logs in a SpanRecord and passes it to AgentTracer::Report on finishing. A span
 * holds a shared pointer to its tracer, so the reporter outlives it. The Inject and Extract
 * overloads end in InjectText and ExtractText, the stream forms through adapters. A span uses two
 * locks, one for its record and one inside its context for baggage, which other spans read there.
 */
#include "pkg/common/logger/tracing/tracer.h"

#include <opentracing/propagation.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>

namespace taskweave::common::logger::tracing {
namespace {

using opentracing::string_view;

// The generator is per thread, so drawing needs no lock. Zero is redrawn because a parent id of 0
// means no parent and Decode rejects a zero trace id, which a root span takes from its span id.
uint64_t RandomId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t id;
  do {
    id = rng();
  } while (id == 0);
  return id;
}

int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The ids and flags are set while the object is being built, by the AgentSpan constructor, Clone
// or Decode, and are then read without a lock. Only baggage changes later, so it alone needs mu.
class AgentSpanContext final : public opentracing::SpanContext {
 public:
  // A trace id is 128 bits in two halves. Traces started here leave traceHigh at 0; a parentId of
  // 0 marks a root span.
  uint64_t traceLow = 0, traceHigh = 0, spanId = 0, parentId = 0;
  int32_t flags = 1;  // sampled
  std::map<std::string, std::string> baggage;
  mutable std::mutex mu;  // guards baggage while the span is live

  // The callback runs with mu held, and the mutex is not recursive, so f must not call back into
  // this context's baggage. Returning false ends the walk.
  void ForeachBaggageItem(
      std::function<bool(const std::string&, const std::string&)> f) const override {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : baggage) {
      if (!f(k, v)) return;
    }
  }
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override {
    auto c = std::make_unique<AgentSpanContext>();
    c->traceLow = traceLow;
    c->traceHigh = traceHigh;
    c->spanId = spanId;
    c->parentId = parentId;
    c->flags = flags;
    std::lock_guard lock(mu);
    c->baggage = baggage;
    return c;
  }
  // With a high half, the low one is padded to 16 digits so that Decode can split the text again:
  // high 1 and low 0xab give 100000000000000ab. Unpadded, 1ab would read as a low half alone.
  std::string ToTraceID() const noexcept override {
    char buf[40];
    if (traceHigh != 0) {
      std::snprintf(buf, sizeof buf, "%" PRIx64 "%016" PRIx64, traceHigh, traceLow);
    } else {
      std::snprintf(buf, sizeof buf, "%" PRIx64, traceLow);
    }
    return buf;
  }
  std::string ToSpanID() const noexcept override {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%" PRIx64, spanId);
    return buf;
  }
  // Trace 0x1f, span 0x2a, no parent and flags 1 give "1f:2a:0:1".
  std::string Encode() const {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%" PRIx64, parentId);
    return ToTraceID() + ":" + ToSpanID() + ":" + buf + ":" + std::to_string(flags);
  }
  // Parses "<trace>:<span>:<parent>:<flags>".
  bool Decode(std::string_view text) {
    std::string s(text);
    char trace[40] = {0};
    uint64_t span = 0, parent = 0;
    unsigned f = 0;
    // At most 32 hex digits, or 128 bits, are taken for the trace id. Fewer than four converted
    // parts make the text invalid.
    if (std::sscanf(s.c_str(), "%32[0-9a-fA-F]:%" SCNx64 ":%" SCNx64 ":%x", trace, &span, &parent,
                    &f) != 4) {
      return false;
    }
    std::string t(trace);
    // The last 16 digits are the low half and any before them the high half, so the 17 digits
    // 100000000000000ab give traceHigh 1 and traceLow 0xab. Each piece has 1 to 16 hex digits, so
    // stoull does not throw.
    if (t.size() > 16) {
      traceHigh = std::stoull(t.substr(0, t.size() - 16), nullptr, 16);
      t = t.substr(t.size() - 16);
    }
    traceLow = std::stoull(t, nullptr, 16);
    spanId = span;
    parentId = parent;
    flags = static_cast<int32_t>(f);
    return traceLow != 0 || traceHigh != 0;
  }
};

// Reduces a value to one of the tag types. The text overloads set only str, because a new
// TagRecord already has type kString; nulls become "nil", and lists and maps become a fixed
// placeholder instead of their contents.
TagRecord ToTag(string_view key, const opentracing::Value& value) {
  TagRecord t;
  t.key = std::string(key);
  struct Visitor {
    TagRecord& t;
    void operator()(bool v) const {
      t.type = TagRecord::Type::kBool;
      t.boolean = v;
    }
    void operator()(double v) const {
      t.type = TagRecord::Type::kDouble;
      t.dbl = v;
    }
    void operator()(int64_t v) const {
      t.type = TagRecord::Type::kLong;
      t.lng = v;
    }
    void operator()(uint64_t v) const {
      t.type = TagRecord::Type::kLong;
      t.lng = static_cast<int64_t>(v);
    }
    void operator()(const std::string& v) const { t.str = v; }
    void operator()(string_view v) const { t.str.assign(v.data(), v.size()); }
    void operator()(std::nullptr_t) const { t.str = "nil"; }
    void operator()(const char* v) const { t.str = v ? v : "nil"; }
    void operator()(const opentracing::Values&) const { t.str = "[list]"; }
    void operator()(const opentracing::Dictionary&) const { t.str = "[map]"; }
  };
  opentracing::util::apply_visitor(Visitor{t}, value);
  return t;
}

// mu_ guards record_ and finished_, while baggage has the lock in context_. The constructor fixes
// the ids and start time, and the first finish reports the record, so a tag or log added
// afterwards is not sent.
class AgentSpan final : public opentracing::Span {
 public:
  AgentSpan(std::shared_ptr<const AgentTracer> tracer, string_view name,
            const opentracing::StartSpanOptions& options)
      : tracer_(std::move(tracer)) {
    const AgentSpanContext* parent = nullptr;
    for (const auto& [type, ctx] : options.references) {
      // A null reference or a context from another tracer gives nullptr here and is skipped.
      auto* c = dynamic_cast<const AgentSpanContext*>(ctx);
      if (c == nullptr) continue;
      SpanRefRecord r;
      r.type = type == opentracing::SpanReferenceType::ChildOfRef
                   ? SpanRefRecord::Type::kChildOf
                   : SpanRefRecord::Type::kFollowsFrom;
      r.traceIdLow = static_cast<int64_t>(c->traceLow);
      r.traceIdHigh = static_cast<int64_t>(c->traceHigh);
      r.spanId = static_cast<int64_t>(c->spanId);
      if (parent == nullptr) {
        parent = c;
      } else {
        record_.references.push_back(r);  // the first parent is parentSpanId
      }
      // The referenced span may still be live and changing its baggage in another thread. Baggage
      // is merged from each usable reference, and on a shared key the later one wins.
      std::lock_guard lock(c->mu);
      for (const auto& [k, v] : c->baggage) context_.baggage[k] = v;
    }
    context_.spanId = RandomId();
    if (parent != nullptr) {
      context_.traceLow = parent->traceLow;
      context_.traceHigh = parent->traceHigh;
      context_.parentId = parent->spanId;
      context_.flags = parent->flags;
    } else {
      context_.traceLow = context_.spanId;
      record_.tags.push_back(ToTag("sampler.type", "const"));
      record_.tags.push_back(ToTag("sampler.param", true));
    }
    record_.operationName = std::string(name);
    auto startSys = options.start_system_timestamp;
    auto startSteady = options.start_steady_timestamp;
    auto nowSys = std::chrono::system_clock::now();
    auto nowSteady = std::chrono::steady_clock::now();
    // A default-constructed timestamp means not given. If only one clock is given, the other is
    // set back from now by the same age: a steady start 2 s ago yields a system start 2 s before
    // the current system time. The steady start measures the duration, so system clock adjustments
    // do not distort it.
    if (startSys == opentracing::SystemTime() && startSteady == opentracing::SteadyTime()) {
      startSys = nowSys;
      startSteady = nowSteady;
    } else if (startSys == opentracing::SystemTime()) {
      startSys = nowSys - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              nowSteady - startSteady);
    } else if (startSteady == opentracing::SteadyTime()) {
      startSteady = nowSteady - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    nowSys - startSys);
    }
    start_ = startSteady;
    record_.startTimeMicros = Micros(startSys);
    for (const auto& [k, v] : options.tags) record_.tags.push_back(ToTag(k, v));
  }
  // Reports a span dropped without an explicit finish; after one, the finished_ check makes this a
  // no-op. The call belongs in this class because the override is gone by the time the base
  // destructor runs.
  ~AgentSpan() override { Finish(); }

  void FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept override {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    auto end = options.finish_steady_timestamp == opentracing::SteadyTime()
                   ? std::chrono::steady_clock::now()
                   : options.finish_steady_timestamp;
    record_.durationMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(end - start_).count();
    for (const auto& l : options.log_records) {
      LogRecordData d;
      d.timestampMicros = Micros(l.timestamp);
      for (const auto& [k, v] : l.fields) d.fields.push_back(ToTag(k, v));
      record_.logs.push_back(std::move(d));
    }
    record_.traceIdLow = static_cast<int64_t>(context_.traceLow);
    record_.traceIdHigh = static_cast<int64_t>(context_.traceHigh);
    record_.spanId = static_cast<int64_t>(context_.spanId);
    record_.parentSpanId = static_cast<int64_t>(context_.parentId);
    record_.flags = context_.flags;
    tracer_->Report(record_);
  }
  void SetOperationName(string_view name) noexcept override {
    std::lock_guard lock(mu_);
    record_.operationName = std::string(name);
  }
  void SetTag(string_view key, const opentracing::Value& value) noexcept override {
    std::lock_guard lock(mu_);
    record_.tags.push_back(ToTag(key, value));
  }
  void SetBaggageItem(string_view key, string_view value) noexcept override {
    // This takes the context's lock, not mu_, because child spans and InjectText read baggage
    // under that lock.
    std::lock_guard lock(context_.mu);
    context_.baggage[std::string(key)] = std::string(value);
  }
  std::string BaggageItem(string_view key) const noexcept override {
    std::lock_guard lock(context_.mu);
    auto it = context_.baggage.find(std::string(key));
    return it == context_.baggage.end() ? std::string() : it->second;
  }
  void Log(
      std::initializer_list<std::pair<string_view, opentracing::Value>> fields) noexcept override {
    Log(std::chrono::system_clock::now(), fields);
  }
  void Log(
      opentracing::SystemTime timestamp,
      std::initializer_list<std::pair<string_view, opentracing::Value>> fields) noexcept override {
    LogRecordData d;
    d.timestampMicros = Micros(timestamp);
    for (const auto& [k, v] : fields) d.fields.push_back(ToTag(k, v));
    std::lock_guard lock(mu_);
    record_.logs.push_back(std::move(d));
  }
  void Log(
      opentracing::SystemTime timestamp,
      const std::vector<std::pair<string_view, opentracing::Value>>& fields) noexcept override {
    LogRecordData d;
    d.timestampMicros = Micros(timestamp);
    for (const auto& [k, v] : fields) d.fields.push_back(ToTag(k, v));
    std::lock_guard lock(mu_);
    record_.logs.push_back(std::move(d));
  }
  // The reference points into this span and is valid only as long as the span; Clone gives a copy
  // that can outlive it.
  const opentracing::SpanContext& context() const noexcept override { return context_; }
  const opentracing::Tracer& tracer() const noexcept override { return *tracer_; }

 private:
  std::shared_ptr<const AgentTracer> tracer_;
  AgentSpanContext context_;
  std::mutex mu_;
  SpanRecord record_;
  opentracing::SteadyTime start_;
  bool finished_ = false;
};

opentracing::expected<void> InjectText(const opentracing::SpanContext& sc,
                                       const opentracing::TextMapWriter& writer) {
  auto* c = dynamic_cast<const AgentSpanContext*>(&sc);
  if (c == nullptr) return opentracing::make_unexpected(opentracing::invalid_span_context_error);
  auto st = writer.Set(kTraceContextKey, c->Encode());
  if (!st) return st;
  // A default expected<void> is a success, which is what a context without baggage returns. A
  // failed write below ends the walk and leaves its error here.
  opentracing::expected<void> result;
  c->ForeachBaggageItem([&](const std::string& k, const std::string& v) {
    result = writer.Set(std::string(kBaggagePrefix) + k, v);
    return static_cast<bool>(result);
  });
  return result;
}

// A missing trace key gives success with a null pointer, even when baggage was read, while a
// malformed one gives an error.
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> ExtractText(
    const opentracing::TextMapReader& reader) {
  auto ctx = std::make_unique<AgentSpanContext>();
  bool found = false, corrupt = false;
  auto st =
      reader.ForeachKey([&](string_view key, string_view value) -> opentracing::expected<void> {
        std::string k(key);
        // HTTP header names are case-insensitive and may arrive in another case, so keys are
        // compared in lower case; the two key constants must therefore stay lower case.
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (k == kTraceContextKey) {
          found = true;
          if (!ctx->Decode(std::string_view(value.data(), value.size()))) corrupt = true;
        } else if (k.rfind(kBaggagePrefix, 0) == 0) {
          ctx->baggage[k.substr(std::char_traits<char>::length(kBaggagePrefix))] =
              std::string(value);
        }
        return {};
      });
  if (!st) return opentracing::make_unexpected(st.error());
  if (corrupt) return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
  if (!found) return std::unique_ptr<opentracing::SpanContext>();
  return std::unique_ptr<opentracing::SpanContext>(std::move(ctx));
}

// The binary carrier holds the same text, one "key=value" per line.
struct StreamWriter : opentracing::TextMapWriter {
  explicit StreamWriter(std::ostream& o) : out(o) {}
  opentracing::expected<void> Set(string_view key, string_view value) const override {
    out << key << '=' << value << '\n';
    return {};
  }
  std::ostream& out;
};
struct StreamReader : opentracing::TextMapReader {
  std::vector<std::pair<std::string, std::string>> entries;
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(string_view, string_view)> f) const override {
    for (const auto& [k, v] : entries) {
      auto st = f(k, v);
      if (!st) return st;
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<AgentTracer> AgentTracer::Make(std::unique_ptr<UdpReporter> reporter) {
  // make_shared cannot reach the private constructor. The shared_ptr is required, since
  // StartSpanWithOptions calls shared_from_this.
  return std::shared_ptr<AgentTracer>(new AgentTracer(std::move(reporter)));
}

std::unique_ptr<opentracing::Span> AgentTracer::StartSpanWithOptions(
    string_view operationName, const opentracing::StartSpanOptions& options) const noexcept {
  try {
    return std::make_unique<AgentSpan>(shared_from_this(), operationName, options);
  } catch (...) {
    // The method is noexcept, so a failure such as running out of memory becomes a null span that
    // callers must expect.
    return nullptr;
  }
}

opentracing::expected<void> AgentTracer::Inject(const opentracing::SpanContext& sc,
                                                std::ostream& writer) const {
  return InjectText(sc, StreamWriter(writer));
}
opentracing::expected<void> AgentTracer::Inject(const opentracing::SpanContext& sc,
                                                const opentracing::TextMapWriter& writer) const {
  return InjectText(sc, writer);
}
opentracing::expected<void> AgentTracer::Inject(
    const opentracing::SpanContext& sc, const opentracing::HTTPHeadersWriter& writer) const {
  return InjectText(sc, writer);
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> AgentTracer::Extract(
    std::istream& reader) const {
  StreamReader r;
  std::string line;
  while (std::getline(reader, line)) {
    // The split is at the first '=', so a value may contain more of them: a=b=c gives key a and
    // value b=c. Lines without one are ignored.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    r.entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return ExtractText(r);
}
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> AgentTracer::Extract(
    const opentracing::TextMapReader& reader) const {
  return ExtractText(reader);
}
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> AgentTracer::Extract(
    const opentracing::HTTPHeadersReader& reader) const {
  return ExtractText(reader);
}

}  // namespace taskweave::common::logger::tracing
