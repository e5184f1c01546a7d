/*
 * Settles what a bus context runs on and carries out its few active operations. The constructor
 * takes each dependency from the options or falls back to the process-wide one. Clock, timer
 * service and executor are kept as plain pointers, so passed ones must outlive the context.
 */
#include "pkg/functionbus/common/bus_context.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::functionbus::common {

namespace concurrency = taskweave::common::concurrency;

Environment Environment::Read(const Lookup& lookup) {
  Environment env;
  env.HostIP = lookup("HOST_IP");
  env.PodIP = lookup("POD_IP");
  env.NodeName = lookup("HOSTNAME");
  env.NodeID = lookup("NODE_ID");
  return env;
}

Environment Environment::FromProcess() {
  return Read([](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable yields a null pointer, from which a std::string must not be built.
    return v == nullptr ? std::string() : std::string(v);
  });
}

BusContext::BusContext(BusContextOptions options)
    : env_(options.env ? std::move(*options.env) : Environment::FromProcess()),
      settings_(options.settings),
      clock_(options.clock != nullptr ? options.clock : &concurrency::SystemClock()),
      timers_(options.timers != nullptr ? options.timers : &concurrency::TimerService::Default()),
      executor_(options.executor != nullptr ? options.executor
                                            : &concurrency::ElasticExecutor::Default()),
      etcdOptions_(std::move(options.etcdOptions)),
      print_(std::move(options.print)) {}

BusContext::~BusContext() = default;

BusContext& BusContext::Process() {
  // Never destroyed: its objects serve threads until the process ends with _Exit.
  static BusContext* ctx = new BusContext();
  return *ctx;
}

void BusContext::KeepTaskConfig(config::TaskConfig taskConfig) {
  // Both durations are copied before the move below, which may leave the argument emptied.
  settings_.futureTTL = taskConfig.Conf.FutureTTLDuration;
  settings_.statusWaitTimeout = taskConfig.Conf.CallTimeoutDuration;
  taskConfig_ = std::move(taskConfig);
}

void BusContext::Print(std::string_view line) const {
  if (print_) {
    print_(line);
    return;
  }
  // Written by length, since a string_view needn't end in a null character.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void BusContext::Pause(Settings::Duration d) const {
  concurrency::OneShot<bool> done;
  // The callback holds its own copy of done, so it stays valid if it fires after Pause has
  // returned.
  auto timer = timers_->After(d, [done] { done.Set(true); });
  // A stopped timer service drops its timers: the wait is bounded all the same.
  if (!done.WaitFor(d + std::chrono::seconds(1))) (void)timer.Stop();
}

}  // namespace taskweave::functionbus::common
