#include "pkg/admin/fileutil/fileutil.h"

#include <utility>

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
  Receiver done;
  {
    std::lock_guard lock(mu_);
    done = std::exchange(receiver_, nullptr);
    if (!done) value_ = std::move(options);
  }
  cv_.notify_all();
  if (done) done(std::move(options));
}

void OptionChannel::OnReceive(Receiver done) {
  std::optional<Options> out;
  {
    std::lock_guard lock(mu_);
    if (!value_ && !closed_) {
      receiver_ = std::move(done);
      return;
    }
    out = std::exchange(value_, std::nullopt);
  }
  done(std::move(out));
}

std::optional<Options> OptionChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || closed_; });
  std::optional<Options> out = std::move(value_);
  value_.reset();
  return out;
}

void OptionChannel::Close() {
  Receiver done;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    done = std::exchange(receiver_, nullptr);
  }
  cv_.notify_all();
  if (done) done(std::nullopt);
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
