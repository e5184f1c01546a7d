/*
 * Hands package streams from the layer that registers them to the one that takes them, and passes
 * the late form fields through a channel. Registry entries leave by Pop or Drop, both under one
 * mutex, so a single caller gets each entry. Channel callbacks run after the lock is released, so
 * they may use the channel again.
 */
#include "pkg/admin/fileutil/fileutil.h"

#include <utility>

namespace taskweave::admin::fileutil {

void OptionChannel::Send(Options options) {
  Receiver done;
  {
    std::lock_guard lock(mu_);
    // Taking the receiver out under the lock makes it run once, even if Close races with this
    // call.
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
      // Stored under the same lock as the test above, so no Send or Close can slip in between
      // unseen.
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
  // A moved-from optional still holds a value; without the reset a second Receive would return at
  // once.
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

void StreamRegistry::Set(const std::string& id, StreamInfo info) {
  std::lock_guard lock(mu_);
  streams_[id] = std::move(info);
}

Result<StreamInfo> StreamRegistry::Pop(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return Fail("can not find this stream");
  StreamInfo info = std::move(it->second);
  streams_.erase(it);
  return info;
}

bool StreamRegistry::Drop(const std::string& id) {
  auto info = Pop(id);
  if (!info) return false;
  if (info->Stream) info->Stream->Abort();
  if (info->Channel) info->Channel->Close();
  return true;
}

std::size_t StreamRegistry::Count() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

StreamRegistry& ProcessStreams() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* const r = new StreamRegistry();
  return *r;
}

void SetFileStream(const std::string& id, StreamInfo info) {
  ProcessStreams().Set(id, std::move(info));
}
Result<StreamInfo> PopFileStream(const std::string& id) { return ProcessStreams().Pop(id); }
bool DropFileStream(const std::string& id) { return ProcessStreams().Drop(id); }
std::size_t StreamCount() { return ProcessStreams().Count(); }

}  // namespace taskweave::admin::fileutil
