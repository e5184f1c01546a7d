#include "pkg/admin/fileutil/fileutil.h"

namespace taskweave::admin::fileutil {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, StreamInfo, std::less<>> fileStreamMap;
};

Registry& stream() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void OptionChannel::Send(Options options) {
  {
    std::lock_guard lock(mu_);
    value_ = std::move(options);
  }
  cv_.notify_all();
}

std::optional<Options> OptionChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || closed_; });
  std::optional<Options> out = std::move(value_);
  value_.reset();
  return out;
}

void OptionChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void SetFileStream(const std::string& id, StreamInfo info) {
  std::lock_guard lock(stream().mu);
  stream().fileStreamMap[id] = std::move(info);
}

Result<StreamInfo> PopFileStream(const std::string& id) {
  std::lock_guard lock(stream().mu);
  auto it = stream().fileStreamMap.find(id);
  if (it == stream().fileStreamMap.end()) return Fail("can not find this stream");
  StreamInfo info = std::move(it->second);
  stream().fileStreamMap.erase(it);
  return info;
}

bool DropFileStream(const std::string& id) {
  auto info = PopFileStream(id);
  if (!info) return false;
  if (info->Stream) info->Stream->Abort();
  if (info->Channel) info->Channel->Close();
  return true;
}

std::size_t StreamCount() {
  std::lock_guard lock(stream().mu);
  return stream().fileStreamMap.size();
}

}  // namespace taskweave::admin::fileutil
