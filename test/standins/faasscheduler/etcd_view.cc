#include "test/standins/faasscheduler/etcd_view.h"

#include <fmt/format.h>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"

namespace taskweave::test::standins::faasscheduler {

namespace etcd3 = common::etcd3;

namespace {

constexpr std::string_view kFunctionPrefix = "/zd/functions/business/";
constexpr std::string_view kInstancePrefix = "/zd/instance/";

struct InstanceMeta {
  int64_t maxInstance = 0;
  int64_t concurrentNum = 1;
};
TW_JSON_RECORD(InstanceMeta, Field("maxInstance", &InstanceMeta::maxInstance),
               Field("concurrentNum", &InstanceMeta::concurrentNum))
struct Extended {
  InstanceMeta instanceMeta;
};
TW_JSON_RECORD(Extended, Field("instance_meta_data", &Extended::instanceMeta))
struct FunctionRecord {
  Extended extended;
};
TW_JSON_RECORD(FunctionRecord, Field("extendedMetaData", &FunctionRecord::extended))

}  // namespace

struct EtcdView::Impl {
  etcd3::EtcdClient client;
  std::chrono::milliseconds callTimeout;

  etcd3::EtcdCtxInfo Ctx() const {
    return etcd3::EtcdCtxInfo{
        etcd3::Context::WithTimeout(etcd3::Context::Background(), callTimeout)};
  }
};

EtcdView::EtcdView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdView::~EtcdView() = default;

Result<std::shared_ptr<EtcdView>> EtcdView::Connect(std::string endpoint,
                                                    std::chrono::milliseconds callTimeout) {
  if (endpoint.starts_with("http://")) endpoint.erase(0, 7);
  etcd3::EtcdConfig cfg;
  cfg.Servers = {endpoint};
  etcd3::EtcdOptions opts;
  opts.dialTimeout = callTimeout;
  opts.defaultCallTimeout = callTimeout;
  auto client = etcd3::NewEtcdWatcher(cfg, opts);
  if (!client) return Fail(client.error().Wrap("connect to etcd " + endpoint));
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(*client);
  impl->callTimeout = callTimeout;
  return std::shared_ptr<EtcdView>(new EtcdView(std::move(impl)));
}

Limits EtcdView::LimitsOf(std::string_view funcKey) const {
  // "tenant/name/version" names the record ".../tenant/T/function/N/version/V" of any business.
  const std::size_t a = funcKey.find('/');
  const std::size_t b = a == std::string_view::npos ? a : funcKey.find('/', a + 1);
  Limits out;
  if (b == std::string_view::npos) return out;
  const std::string suffix = fmt::format("/tenant/{}/function/{}/version/{}", funcKey.substr(0, a),
                                         funcKey.substr(a + 1, b - a - 1), funcKey.substr(b + 1));
  auto rsp = impl_->client.GetResponse(impl_->Ctx(), kFunctionPrefix, {etcd3::WithPrefix()});
  if (!rsp) return out;
  for (const auto& kv : rsp->kvs) {
    if (!kv.key.ends_with(suffix)) continue;
    auto rec = common::jsoncodec::Unmarshal<FunctionRecord>(kv.value);
    if (!rec) return out;
    out.concurrentNum = rec->extended.instanceMeta.concurrentNum;
    out.maxInstance = rec->extended.instanceMeta.maxInstance;
    return out;
  }
  return out;
}

bool EtcdView::Exists(std::string_view instanceID) const {
  auto keys = impl_->client.GetKeys(impl_->Ctx(), kInstancePrefix,
                                    {etcd3::WithPrefix(), etcd3::WithKeysOnly()});
  if (!keys) return true;  // no answer: nothing is known to be gone
  const std::string tail = "/" + std::string(instanceID);
  for (const auto& k : *keys)
    if (k.ends_with(tail)) return true;
  return false;
}

void EtcdView::Attach(Options& options, std::shared_ptr<EtcdView> view) {
  options.limits = [view](std::string_view funcKey) { return view->LimitsOf(funcKey); };
  options.exists = [view](std::string_view id) { return view->Exists(id); };
}

}  // namespace taskweave::test::standins::faasscheduler
