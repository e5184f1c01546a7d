#include "test/standins/faasscheduler/etcd_view.h"

#include <fmt/format.h>

#include <optional>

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
  // Same defaults as Limits, so a record without these fields gives the same answer as no record.
  int64_t concurrentNum = 1;
};
TW_JSON_RECORD(InstanceMeta, Field("maxInstance", &InstanceMeta::maxInstance),
               Field("concurrentNum", &InstanceMeta::concurrentNum))
struct Extended {
  InstanceMeta instanceMeta;
};
TW_JSON_RECORD(Extended, Field("instance_meta_data", &Extended::instanceMeta))
struct ResourceMeta {
  int64_t cpu = 0;
  int64_t memory = 0;
};
TW_JSON_RECORD(ResourceMeta, Field("cpu", &ResourceMeta::cpu),
               Field("memory", &ResourceMeta::memory))
struct FuncMeta {
  int64_t timeout = 0;  // seconds
};
TW_JSON_RECORD(FuncMeta, Field("timeout", &FuncMeta::timeout))
struct FunctionRecord {
  FuncMeta funcMeta;
  Extended extended;
  ResourceMeta resources;
};
TW_JSON_RECORD(FunctionRecord, Field("funcMetaData", &FunctionRecord::funcMeta),
               Field("extendedMetaData", &FunctionRecord::extended),
               Field("resourceMetaData", &FunctionRecord::resources))

}  // namespace

struct EtcdView::Impl {
  etcd3::EtcdClient client;
  std::chrono::milliseconds callTimeout;

  // Made for each read, since the timeout is meant to cover one call and not the life of the view.
  etcd3::EtcdCtxInfo Ctx() const {
    return etcd3::EtcdCtxInfo{
        etcd3::Context::WithTimeout(etcd3::Context::Background(), callTimeout)};
  }
};

namespace {

// The metadata record of "tenant/name/version", of any business; none when etcd does not answer,
// the record is absent or unreadable.
std::optional<FunctionRecord> RecordOf(const EtcdView::Impl& impl, std::string_view funcKey) {
  // "tenant/name/version" names the record ".../tenant/T/function/N/version/V" of any business.
  const std::size_t a = funcKey.find('/');
  // A missing first slash passes npos on to `b`, so the one check below covers both missing
  // slashes.
  const std::size_t b = a == std::string_view::npos ? a : funcKey.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // For "t-view/0-s-fn/$latest", a is 6 and b is 13, which gives
  // "/tenant/t-view/function/0-s-fn/version/$latest". Further slashes would stay in the version.
  const std::string suffix = fmt::format("/tenant/{}/function/{}/version/{}", funcKey.substr(0, a),
                                         funcKey.substr(a + 1, b - a - 1), funcKey.substr(b + 1));
  // The business segment comes before the tenant in the key and funcKey does not name it, so no
  // exact key can be built and the whole prefix is read.
  auto rsp = impl.client.GetResponse(impl.Ctx(), kFunctionPrefix, {etcd3::WithPrefix()});
  if (!rsp) return std::nullopt;
  for (const auto& kv : rsp->kvs) {
    if (!kv.key.ends_with(suffix)) continue;
    auto rec = common::jsoncodec::Unmarshal<FunctionRecord>(kv.value);
    // The first matching key decides: if its value cannot be decoded, no record of another
    // business is tried.
    if (!rec) return std::nullopt;
    return *rec;
  }
  return std::nullopt;
}

}  // namespace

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
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<EtcdView>(new EtcdView(std::move(impl)));
}

// Values are passed on as the record has them; Acquire is what raises a concurrentNum below 1.
Limits EtcdView::LimitsOf(std::string_view funcKey) const {
  Limits out;
  if (auto rec = RecordOf(*impl_, funcKey)) {
    out.concurrentNum = rec->extended.instanceMeta.concurrentNum;
    out.maxInstance = rec->extended.instanceMeta.maxInstance;
    out.timeoutSeconds = rec->funcMeta.timeout;
  }
  return out;
}

Resources EtcdView::ResourcesOf(std::string_view funcKey) const {
  Resources out;
  if (auto rec = RecordOf(*impl_, funcKey)) {
    out.cpu = rec->resources.cpu;
    out.memory = rec->resources.memory;
  }
  return out;
}

bool EtcdView::Exists(std::string_view instanceID) const {
  auto keys = impl_->client.GetKeys(impl_->Ctx(), kInstancePrefix,
                                    {etcd3::WithPrefix(), etcd3::WithKeysOnly()});
  if (!keys) return true;  // no answer: nothing is known to be gone
  // The slash makes the whole last segment match: without it, "v1" would be found in a key ending
  // in "/ins-v1".
  const std::string tail = "/" + std::string(instanceID);
  for (const auto& k : *keys)
    if (k.ends_with(tail)) return true;
  return false;
}

void EtcdView::Attach(Options& options, std::shared_ptr<EtcdView> view) {
  // Each hook holds its own reference, so the view lives as long as the options or a copy of them.
  // The other options stay as the caller set them.
  options.limits = [view](std::string_view funcKey) { return view->LimitsOf(funcKey); };
  options.exists = [view](std::string_view id) { return view->Exists(id); };
}

}  // namespace taskweave::test::standins::faasscheduler
