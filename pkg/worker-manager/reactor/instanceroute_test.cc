// The leader's event drive on a real etcd and the fake cluster: an instance whose bus route
// goes (a kill signal) leaves the instance cache, its record leaves etcd and its pod is deleted.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/test_util.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"
#include "pkg/worker-manager/reactor/eventdrive.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::reactor {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = common::etcd3;
using cache::FunctionInstance;
using cache::FunctionKey;
using test::support::Eventually;

const FunctionKey kFn{"vqk", "t1", "svc", "fn", "1"};

TEST(InstanceRouteTest, AnInstanceWhoseRouteGoesIsDeletedWithItsRecordAndPod) {
  test::support::logging::LogCapture logs;
  test::support::kube::FakeOptions fo;
  fo.simulateDeployments = false;
  fo.simulateKubelet = false;
  auto fake = test::support::kube::FakeApiServer::Start(fo);
  ASSERT_TRUE(fake) << fake.error().Text();
  for (const char* pod : {"pod-1", "pod-2", "pod-3"}) {
    (*fake)->Put("pods", {{"metadata", {{"name", pod}, {"namespace", "ns"}}}});
  }
  common::k8sclient::RestConfig rc;
  rc.Host = (*fake)->URL();
  rc.QPS = 0;
  auto kube = common::k8sclient::Client::New(rc);
  ASSERT_TRUE(kube);
  auto connected = etcd3::testing::Connect(test::support::etcd::SharedEtcd().Endpoint());
  ASSERT_TRUE(connected) << connected.error().Text();
  etcd3::EtcdClient client = *connected;
  ASSERT_TRUE(client.Delete(etcd3::testing::Call(), "/zd/", {etcd3::WithPrefix()}));
  auto etcd = std::make_shared<etcd3::EtcdClient>(client);

  common::concurrency::TimerService timers;
  timers.Start();
  cache::workercache::GenericWorkerCache workers{
      etcd, cache::workercache::GenericWorkerCache::Options{&timers, 60000ms, 100ms, nullptr}};
  workeradaptor::K8sWorkerAdaptor::Options ao;
  ao.basic.workerCache = &workers;
  ao.client = *kube;
  ao.nameSpace = "ns";
  ao.deletePause = 10ms;
  workeradaptor::K8sWorkerAdaptor adaptor(std::move(ao));
  cache::instancecache::GenericInstanceCache::Options io;
  io.timers = &timers;
  io.metric = [](const auto&, std::string_view) {};
  io.statusSignal = [](const FunctionKey&) {};
  cache::instancecache::GenericInstanceCache instances(etcd, etcd3::EtcdConfig{}, io);
  instancemanager::legacyinsmgr::LegacyInstanceManager manager(
      &adaptor, &instances,
      instancemanager::legacyinsmgr::LegacyInstanceManager::Options{nullptr, &timers, 300s});

  // Two placed instances on pool pods, each with its record and the bus's route, and a third
  // whose route goes first, to know that the drive's watch runs.
  const std::string zone = common::utils::AzEnv();
  std::vector<std::shared_ptr<FunctionInstance>> placed;
  for (const char* pod : {"pod-1", "pod-2", "pod-3"}) {
    auto ins = std::make_shared<FunctionInstance>();
    ins->WorkerID = pod;
    ins->InstanceID = zone + "-#-" + pod + "-#-rt-" + pod;
    ins->FuncMeta = kFn;
    instances.AddInstance(ins);
    ASSERT_TRUE(client.Put(etcd3::testing::Call(),
                           cache::instancecache::GenerateBusRouteETCDKey(kFn, ins.get()), "{}"));
    placed.push_back(ins);
  }
  instances.DrainRecordWrites();
  auto recorded = [&](const FunctionInstance& ins) {
    auto got = client.GetValues(etcd3::testing::Call(),
                                cache::instancecache::GenerateInstanceETCDKey(kFn, &ins));
    return got && !got->empty();
  };
  ASSERT_TRUE(recorded(*placed[0]) && recorded(*placed[1]));
  // A route of the bus's own (no instance of the worker manager) goes too: nothing follows.
  const std::string busOnly =
      "/zd/instance/business/vqk/tenant/t1/function/0-svc-fn/version/1/" + zone + "/of-the-bus";
  ASSERT_TRUE(client.Put(etcd3::testing::Call(), busOnly, "{}"));

  EventDriveOptions options;
  options.resourceManagementType = "etcd";
  options.etcdSources.zone = zone;
  options.etcdSources.reopenDelay = 50ms;
  options.instanceManager = &manager;
  common::concurrency::StopSignal stop;
  auto drive = NewEventDrive(client, &adaptor, stop, options);
  ASSERT_NE(drive, nullptr);
  drive->Run(stop);

  // The drive's watch starts with a listing of the routes there are: a route deleted before that
  // listing is never seen. The probe's route is put again and deleted until its end is noticed.
  const auto& probe = placed[2];
  const std::string probeGone = "of instance " + probe->InstanceID + " is gone";
  const std::string probeRoute = cache::instancecache::GenerateBusRouteETCDKey(kFn, probe.get());
  for (int i = 0; i < 50 && logs.Count(probeGone) == 0; ++i) {
    ASSERT_TRUE(client.Put(etcd3::testing::Call(), probeRoute, "{}"));
    ASSERT_TRUE(client.Delete(etcd3::testing::Call(), probeRoute));
    (void)Eventually([&] { return logs.Count(probeGone) > 0; }, 500ms);
  }
  ASSERT_EQ(logs.Count(probeGone), 1) << "the drive's watch never saw a route go";
  EXPECT_TRUE(Eventually([&] { return (*fake)->List("pods", "ns").size() == 2; }));

  ASSERT_TRUE(client.Delete(etcd3::testing::Call(), busOnly));
  ASSERT_TRUE(client.Delete(etcd3::testing::Call(),
                            cache::instancecache::GenerateBusRouteETCDKey(kFn, placed[0].get())));
  EXPECT_TRUE(Eventually([&] { return (*fake)->List("pods", "ns").size() == 1; }));
  instances.DrainRecordWrites();
  EXPECT_TRUE(Eventually([&] { return !recorded(*placed[0]); }));
  EXPECT_EQ(instances.GetInstance(kFn, placed[0]->InstanceID), nullptr);
  // The other instance, its record and its pod stay.
  EXPECT_NE(instances.GetInstance(kFn, placed[1]->InstanceID), nullptr);
  EXPECT_TRUE(recorded(*placed[1]));
  EXPECT_TRUE((*fake)->Get("pods", "ns", "pod-2").has_value());
  EXPECT_EQ(logs.Count("is gone, deleting the instance"), 2);

  stop.Stop();
  drive->Stop();
  instancemanager::insmgrutils::DeleteScaleCheck(kFn);
  timers.Stop();
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor
