// The "/zd/workers" watch: finds the bus of this node and asks it for its stream.
#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/types/registrations.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"

namespace taskweave::frontend_invoke::frontend {

namespace etcd3 = common::etcd3;
using common::logger::GetLogger;

bool IsFunctionBus(std::string_view key) {
  common::etcdkey::WorkerInstanceKey k;
  if (auto st = k.ParseFrom(key); !st) {
    GetLogger().Errorf("invalid worker instance key: %s",
                       common::etcdkey::AnonymizeTenantCommonEtcdKey(key));
    return false;
  }
  return k.TenantID == "0" && k.Function == "function-task";
}

Status ProcessFunctionBusEvent(const etcd3::Event& ev) {
  auto& log = GetLogger();
  switch (ev.Type) {
    case etcd3::Event::PUT: {
      common::types::InnerInstanceData bus;
      if (auto st = common::jsoncodec::UnmarshalInto(ev.Value, bus); !st) {
        return Fail(common::gofmt::Sprintf("failed to parse the bus event: %#v", EventText(ev)));
      }
      log.Infof("bus %#v was founded", ev.Value);
      if (auto* n = notifybus::Get())
        n->DiscoverFrontendAsync(bus.NodeName, bus.NodeIP + ":" + bus.GrpcPort);
      return Ok();
    }
    case etcd3::Event::DELETE:
      log.Infof("function bus %s was removed",
                common::etcdkey::AnonymizeTenantCommonEtcdKey(ev.Key));
      return Ok();
    case etcd3::Event::ERROR:
      log.Warnf("etcd error event: %#v", EventText(ev));
      return Ok();
    default:
      log.Infof("unsupported event: %#v", EventText(ev));
      return Ok();
  }
}

}  // namespace taskweave::frontend_invoke::frontend
