/*
 * Builds one cluster API client under a once flag and hands out shared pointers to it. A first
 * build that fails leaves the pointer null, and later calls do not try again.
 */
#include "pkg/scheduler/globalscheduler/kubernetes.h"

#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::globalscheduler {

namespace k8s = taskweave::common::k8sclient;
namespace logger = taskweave::common::logger;

std::shared_ptr<k8s::Client> GetKubernetesClient(std::chrono::seconds timeout) {
  static std::once_flag once;
  // Never freed, so the pointer can still be read while other statics are destroyed at exit.
  static std::shared_ptr<k8s::Client>* client = new std::shared_ptr<k8s::Client>();
  // Only the first caller's timeout has an effect.
  std::call_once(once, [timeout] {
    auto config = k8s::GetKubeConfig();
    if (!config) {
      logger::GetLogger().Errorf("get k8s config error: %s when new resource lock cluster",
                                 config.error());
      return;
    }
    config->QPS = 30;
    config->Burst = 40;
    // Zero is passed on too; a negative value keeps the loaded configuration's own Timeout.
    if (timeout.count() >= 0) config->Timeout = timeout;
    auto c = k8s::Client::New(*config);
    if (!c) {
      logger::GetLogger().Errorf("failed to create kubernetes clientset:%s", c.error());
      return;
    }
    *client = std::move(*c);
  });
  return *client;
}

}  // namespace taskweave::scheduler::globalscheduler
