// EtcdView: what the faas scheduler stand-in reads of the platform in its etcd: a function's
// instance limits from its metadata record ("/zd/functions/...", "extendedMetaData"
// "instance_meta_data" "concurrentNum" and "maxInstance", and "funcMetaData" "timeout"), its
// sizes ("resourceMetaData" "cpu" and "memory") and whether an instance still exists (its route
// key under "/zd/instance/"). Each question is one short etcd read. All calls are safe from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "test/standins/faasscheduler/faasscheduler.h"
#include "test/standins/faasscheduler/wm_creator.h"

namespace taskweave::test::standins::faasscheduler {

class EtcdView {
 public:
  // `endpoint` is host:port (an "http://" prefix is dropped).
  static Result<std::shared_ptr<EtcdView>> Connect(std::string endpoint,
                                                   std::chrono::milliseconds callTimeout);
  ~EtcdView();

  // The limits of "tenant/name/version"; the defaults when the record or its fields are absent.
  Limits LimitsOf(std::string_view funcKey) const;
  // The sizes of "tenant/name/version"; zeros when the record or its fields are absent.
  Resources ResourcesOf(std::string_view funcKey) const;
  // False only when etcd answered and no route key of the instance is there.
  bool Exists(std::string_view instanceID) const;

  // Options whose limits and exists hooks ask this view.
  static void Attach(Options& options, std::shared_ptr<EtcdView> view);

  struct Impl;

 private:
  explicit EtcdView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::faasscheduler
