/*
 * Builds the access logger from a configuration file, joining a file sink behind an asynchronous
 * one, the interface encoder and a kept copy of the caller's settings.
 */
#include "pkg/common/logger/interface_logger.h"

#include "pkg/common/logger/async_sink.h"

namespace taskweave::common::logger {

Result<InterfaceLogger> NewInterfaceLogger(const std::string& configPath, const std::string& name,
                                           const InterfaceEncoderConfig& config,
                                           std::shared_ptr<const WallClock> clock) {
  auto read = config::GetCoreInfo(configPath);
  const config::CoreInfo& info = read ? *read : config::DefaultCoreInfo();
  std::string path = info.FilePath;
  // "/var/log" and "/var/log/" both lead to "/var/log/<name>.log"; an empty path becomes "/".
  if (path.empty() || path.back() != '/') path += '/';
  path += name + ".log";
  auto sink = CreateSink(info.Rolling, path, clock);
  if (!sink) return Fail(sink.error());
  // Sampling is left unset, so repeated identical messages are not thinned out.
  LoggerOptions o;
  o.level = ParseLevel(info.Level);
  // Access lines are written from HTTP I/O threads: they only hand their line over.
  o.sink = NewAsyncSink(std::move(*sink));
  o.encoder = NewInterfaceEncoder();
  o.clock = std::move(clock);
  // `config` is const, so the formatter is replaced in a copy.
  InterfaceEncoderConfig kept = config;
  kept.EncodeCaller = [](std::string& out, const char* file, int line) {
    AppendShortCaller(out, file, line);
  };
  return InterfaceLogger(NewLogger(std::move(o)), std::move(kept));
}

}  // namespace taskweave::common::logger
