/*
 * Builds "|"-separated log lines from record structs and hands them to a shared logger. Both write
 * functions get the logger from AccessLogger, stop if it is null or not at debug level, and
 * otherwise let an append function fill a local string. A logger set for tests takes precedence
 * over the one opened lazily from the environment, so code under test needs no file on disk.
 */
#include "pkg/frontend-invoke/log/interfacelog.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "pkg/common/logger/interface_logger.h"

namespace taskweave::frontend_invoke::log {

namespace logger = common::logger;

namespace {

std::atomic<const logger::InterfaceLogger*> testLogger{nullptr};

// Without HOME the path is the relative "log". The returned logger is never deleted, so the
// pointer AccessLogger keeps stays valid until the process ends.
const logger::InterfaceLogger* Open() {
  const char* home = std::getenv("HOME");
  const std::string path = (std::filesystem::path(home ? home : "") / "log").string();
  logger::InterfaceEncoderConfig cfg;
  cfg.ModuleName = "FrontendInvoke";
  cfg.HTTPMethod = "POST";
  auto made = logger::NewInterfaceLogger(path, "frontend-interface", cfg);
  if (!made) return nullptr;
  return new logger::InterfaceLogger(std::move(*made));
}

// Both overloads end their field with a separator, so the append functions drop the last one with
// pop_back.
void Field(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('|');
}
void Field(std::string& out, int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
  out.push_back('|');
}

}  // namespace

const logger::InterfaceLogger* AccessLogger() {
  if (auto* t = testLogger.load(std::memory_order_acquire)) return t;
  // Concurrent first callers wait for a single Open. A null result is kept too, so a failed open
  // is not tried again.
  static const logger::InterfaceLogger* made = Open();
  return made;
}

void SetAccessLoggerForTest(const logger::InterfaceLogger* l) {
  testLogger.store(l, std::memory_order_release);
}

bool Enabled() {
  const logger::InterfaceLogger* l = AccessLogger();
  return l != nullptr && l->Logger().Enabled(logger::Level::kDebug);
}

// The order here is the line format and differs from the struct: FunctionName and Alias come
// before Version.
void AppendInterfaceLine(std::string& out, const InterfaceLog& r) {
  Field(out, r.BusinessID);
  Field(out, r.TentID);
  Field(out, r.SrcAppID);
  Field(out, r.FunctionName);
  Field(out, r.Alias);
  Field(out, r.Version);
  Field(out, r.TraceID);
  Field(out, r.Code);
  Field(out, r.InnerCode);
  Field(out, r.Desc);
  Field(out, r.Cost);
  Field(out, r.ColdStart);
  Field(out, r.Exec);
  Field(out, r.GetPod);
  Field(out, r.SpecifyPod);
  Field(out, r.DeployFunction);
  Field(out, r.DeployLayers);
  Field(out, r.StartFunction);
  Field(out, r.DescribePod);
  out.pop_back();
}

void AppendTriggerLine(std::string& out, const TriggerInterfaceLogger& r) {
  // Region is not part of the line.
  for (const std::string* s :
       {&r.InterfaceName, &r.MethodName, &r.AppID, &r.ResourceID, &r.BusinessID, &r.FunctionName,
        &r.Version, &r.Alias, &r.TraceID, &r.RetCodeMsg, &r.StartTime, &r.CostTime})
    Field(out, *s);
  out.pop_back();
}

void Write(const InterfaceLog& record) {
  const logger::InterfaceLogger* l = AccessLogger();
  // Checked before formatting, so a disabled level costs no string building.
  if (l == nullptr || !l->Logger().Enabled(logger::Level::kDebug)) return;
  std::string line;
  line.reserve(256);
  AppendInterfaceLine(line, record);
  l->Write(logger::Message(std::string_view(line)));
}

void TriggerInterLogWrite(const TriggerInterfaceLogger& record) {
  const logger::InterfaceLogger* l = AccessLogger();
  if (l == nullptr || !l->Logger().Enabled(logger::Level::kDebug)) return;
  std::string line;
  AppendTriggerLine(line, record);
  l->Write(logger::Message(std::string_view(line)));
}

}  // namespace taskweave::frontend_invoke::log
