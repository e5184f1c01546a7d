/*
 * Ties target names to the functions that run them, through one constant table read by both the
 * listing and the lookup. The fuzzer's entry looks up a single name, while the replay test walks
 * the whole list. A check that fails in a target ends in an abort here, not in a return value.
 */
#include "fuzz/targets.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/common/logger/log.h"

namespace taskweave::fuzz {

int HttpParser(const std::uint8_t* data, std::size_t size);
int HttpSession(const std::uint8_t* data, std::size_t size);
int RouterMatch(const std::uint8_t* data, std::size_t size);
int JsonRecord(const std::uint8_t* data, std::size_t size);
int JsonDom(const std::uint8_t* data, std::size_t size);
int JsonRoundTrip(const std::uint8_t* data, std::size_t size);
int UrnParse(const std::uint8_t* data, std::size_t size);
int FrameReader(const std::uint8_t* data, std::size_t size);
int ZipExtract(const std::uint8_t* data, std::size_t size);

namespace {

constexpr Target kTargets[] = {
    {"http_parser", HttpParser}, {"http_session", HttpSession}, {"router", RouterMatch},
    {"json_record", JsonRecord}, {"json_dom", JsonDom},         {"json_roundtrip", JsonRoundTrip},
    {"urn", UrnParse},           {"tcp_frame", FrameReader},    {"zip_extract", ZipExtract},
};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

// Null for an unknown name, which callers must test; otherwise a pointer into the static table,
// valid for the whole run.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void QuietLogs() {
  // The static's initialiser runs once, even with concurrent callers, so later calls leave the
  // logger as it is.
  static const bool done = [] {
    namespace logger = common::logger;
    logger::LoggerOptions o;
    o.level = logger::Level::kFatal;
    o.sink = logger::NewFdSink(STDERR_FILENO);
    o.encoder = logger::NewConsoleEncoder();
    logger::SetLogger(logger::NewLogger(std::move(o)));
    return true;
  }();
  (void)done;
}

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  // SIGABRT is what libFuzzer reports as a crash, keeping the input.
  std::abort();
}

}  // namespace taskweave::fuzz
