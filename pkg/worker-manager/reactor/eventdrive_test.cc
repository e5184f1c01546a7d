/*
 * Checks which sources and handlers NewEventDrive registers for each resource management type. The
 * drives are built but never run, so a default-constructed etcd client and a null adaptor are
 * enough.
 */
#include "pkg/worker-manager/reactor/eventdrive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::reactor {
namespace {

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(EventDriveTest, SourcesByResourceManagementType) {
  test::support::logging::LogCapture logs;
  // Without a function service manager the function metadata source has no handler yet.
  cache::workercache::GenericWorkerCache workers(nullptr);
  common::concurrency::StopSignal stop;
  // The value "other" is one the drive does not recognise, and it must give the same results as
  // "kubernetes".
  for (const std::string type : {"etcd", "kubernetes", "other"}) {
    SCOPED_TRACE(type);
    EventDriveOptions o;
    o.resourceManagementType = type;
    o.workerCache = &workers;
    auto drive = NewEventDrive(common::etcd3::EtcdClient(), nullptr, stop, o);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->WorkerNum(), 100);
    const auto sources = drive->SourceNames();
    EXPECT_TRUE(Has(sources, "FunctionRepo"));
    // Comparing two booleans also asserts that the Worker source is absent for the two types that
    // are not "etcd".
    EXPECT_EQ(Has(sources, "Worker"), type == "etcd");
    EXPECT_EQ(Has(drive->HandlerKinds(), "Worker"), type == "etcd");
    EXPECT_FALSE(Has(drive->HandlerKinds(), "FunctionRepo"));
  }
  // Each drive built logs the message once, hence three for the three types.
  EXPECT_EQ(logs.Count("failed to get function service manager"), 3);
  stop.Stop();
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor
