// What the route handlers use of the running admin service: its back-end clients and its request
// rules. The service (or a test) owns them and hands them to the handlers as it registers them;
// they stay alive until every request has ended. A client is null when it is not configured,
// and once the service's stop has begun: an answer still on its way then finds no client.
// Every call may run on any thread.
#pragma once

#include <atomic>
#include <utility>

#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/admin/service/logger/logger.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/httpserver/http.h"

namespace taskweave::admin::router {

class Services {
 public:
  virtual ~Services() = default;
  virtual service::repo::Interface* Repo() const = 0;
  virtual service::accessor::Interface* Accessor() const = 0;
  virtual service::logger::Interface* Logs() const = 0;
  virtual service::metrics::Interface* Metrics() const = 0;
  virtual service::instancemanager::Interface* Instances() const = 0;
  virtual service::instancemanager::InstanceOwners* Owners() const = 0;
  // The rules of the requests' checks ("timeout" and "funcVersion" among them).
  virtual const validator::Validator& Rules() const = 0;
};

// Services over an owner's clients and rules. Clear drops the clients (the owner's stop, before
// they go); the rules stay.
class ServicesOf final : public Services {
 public:
  struct Clients {
    service::repo::Interface* repo = nullptr;
    service::accessor::Interface* accessor = nullptr;
    service::logger::Interface* logs = nullptr;
    service::metrics::Interface* metrics = nullptr;
    service::instancemanager::Interface* instances = nullptr;
    service::instancemanager::InstanceOwners* owners = nullptr;
  };
  ServicesOf(const Clients& clients, const validator::Validator& rules)
      : repo_(clients.repo),
        accessor_(clients.accessor),
        logs_(clients.logs),
        metrics_(clients.metrics),
        instances_(clients.instances),
        owners_(clients.owners),
        rules_(rules) {}

  void Clear() {
    repo_ = nullptr;
    accessor_ = nullptr;
    logs_ = nullptr;
    metrics_ = nullptr;
    instances_ = nullptr;
    owners_ = nullptr;
  }

  service::repo::Interface* Repo() const override { return repo_; }
  service::accessor::Interface* Accessor() const override { return accessor_; }
  service::logger::Interface* Logs() const override { return logs_; }
  service::metrics::Interface* Metrics() const override { return metrics_; }
  service::instancemanager::Interface* Instances() const override { return instances_; }
  service::instancemanager::InstanceOwners* Owners() const override { return owners_; }
  const validator::Validator& Rules() const override { return rules_; }

 private:
  std::atomic<service::repo::Interface*> repo_;
  std::atomic<service::accessor::Interface*> accessor_;
  std::atomic<service::logger::Interface*> logs_;
  std::atomic<service::metrics::Interface*> metrics_;
  std::atomic<service::instancemanager::Interface*> instances_;
  std::atomic<service::instancemanager::InstanceOwners*> owners_;
  const validator::Validator& rules_;
};

// A handler over services: fn(services, request, responder). services outlives the handler.
template <class Fn>
common::httpserver::AsyncHandler WithServices(const Services& services, Fn fn) {
  return [&services, fn](common::httpserver::Request& req, common::httpserver::Responder r) {
    fn(services, req, std::move(r));
  };
}

}  // namespace taskweave::admin::router
