// twcreate: creates one function instance through a bus and waits until it is Running; prints
// the instance id. Flags: -bus host:port (required), -etcd host:port (required), -function
// (default "0/0-system-faasscheduler/$latest"), -identity (default "frontend-127.0.0.1"),
// -timeout seconds (default 60). Exit status 0 with the id on standard output, else 1 with the
// reason on standard error (2 for bad flags).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/encoder.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/logger/sink.h"
#include "test/standins/createinstance/create.h"

namespace ci = taskweave::test::standins::createinstance;
namespace flags = taskweave::common::flags;
namespace logger = taskweave::common::logger;

int main(int argc, char** argv) {
  // Standard output carries the id alone; the clients' own errors go to standard error.
  logger::SetLogger(logger::NewLogger(logger::LoggerOptions{logger::Level::kError,
                                                            std::nullopt,
                                                            logger::NewFdSink(STDERR_FILENO),
                                                            logger::NewConsoleEncoder(),
                                                            {}}));
  ci::CreateOptions o;
  std::int64_t timeoutSeconds = 60;
  flags::FlagSet fs("twcreate", flags::FlagSet::ErrorHandling::kExitOnError);
  fs.StringVar(&o.busAddress, "bus", "", "gRPC address of the bus (host:port)");
  fs.StringVar(&o.etcdEndpoint, "etcd", "", "etcd endpoint (host:port)");
  fs.StringVar(&o.functionKey, "function", o.functionKey, "function key of the instance");
  fs.StringVar(&o.identity, "identity", o.identity, "caller identity told to the bus");
  fs.Int64Var(&timeoutSeconds, "timeout", timeoutSeconds, "seconds to wait in all");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (o.busAddress.empty() || o.etcdEndpoint.empty() || timeoutSeconds <= 0 || !fs.Args().empty()) {
    std::fprintf(stderr, "twcreate: -bus and -etcd are required, -timeout is positive\n%s",
                 fs.UsageText().c_str());
    return 2;
  }
  o.timeout = std::chrono::seconds(timeoutSeconds);
  auto id = ci::CreateAndWaitRunning(o);
  if (!id) {
    std::fprintf(stderr, "twcreate: %s\n", id.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::printf("%s\n", id->c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
