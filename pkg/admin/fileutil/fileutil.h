// The registry of code package streams: an upload layer registers the stream of a request's
// package under a new id; the repository client takes it out to send it. A stream is the pipe
// its upload layer writes a multipart body into, the channel on which the consumer hands
// over the fields that follow the file part, and the body's content type.
//
// The admin service owns one registry and hands it to its upload layer, its built-in
// deployment and its repository client; the process's own (ProcessStreams) serves tests. One
// mutex over a registry's map. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::fileutil {

using Options = std::map<std::string, std::string>;

// A channel of one map: Send never waits (a second map replaces the first), Receive waits for
// the map or the close, OnReceive is told of it.
class OptionChannel {
 public:
  using Receiver = std::function<void(std::optional<Options>)>;
  void Send(Options options);
  // The map; none once closed without one.
  std::optional<Options> Receive();
  // As Receive, without waiting: `done` runs once with the map or none, at once when either is
  // there, else on the thread that sends or closes. One receiver at a time.
  void OnReceive(Receiver done);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Options> value_;
  bool closed_ = false;
  Receiver receiver_;
};

struct StreamInfo {
  std::shared_ptr<common::httpclient::BodyPipe> Stream;
  std::shared_ptr<OptionChannel> Channel;
  std::string DataContentType;  // "multipart/form-data; boundary=..."
};

class StreamRegistry {
 public:
  // Stores the entry, replacing one with the same id.
  void Set(const std::string& id, StreamInfo info);
  // Removes and returns the entry; "can not find this stream" when there is none.
  Result<StreamInfo> Pop(const std::string& id);
  // Removes the entry if it is still there and ends it: its pipe aborted and its channel
  // closed, so that its reading ends. True when there was one.
  bool Drop(const std::string& id);
  // The entries registered and not taken.
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StreamInfo, std::less<>> streams_;
};

// The process's registry (tests), and its operations.
StreamRegistry& ProcessStreams();
void SetFileStream(const std::string& id, StreamInfo info);
Result<StreamInfo> PopFileStream(const std::string& id);
bool DropFileStream(const std::string& id);
std::size_t StreamCount();

}  // namespace taskweave::admin::fileutil
