#include "pkg/common/grpcutil/presets.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>

namespace taskweave::common::grpcutil {

namespace {

// The pauses of a blocking dial between failed connects (see DialBlocking). A runtime is dialled
// while it starts, which takes about 10 ms: the pause bounds how late it is reached once it
// listens, and a refused connect on loopback costs microseconds.
constexpr std::chrono::milliseconds kDialRetryInitial{1};
constexpr std::chrono::milliseconds kDialRetryMax{5};

// Durations in service configs are written with a leading digit ("0.9s"): gRPC 1.51 rejects
// ".9s".
constexpr std::string_view kRegisterRetryServiceConfig = R"({
  "methodConfig": [{
    "name": [
      {"service": "scheduler.GlobalSchedulerService", "method": "RegisterLocalScheduler"}
    ],
    "waitForReady": true,
    "retryPolicy": {
      "maxAttempts": 5,
      "initialBackoff": "0.9s",
      "maxBackoff": "36s",
      "backoffMultiplier": 1.0,
      "retryableStatusCodes": ["UNAVAILABLE"]
    }
  }, {
    "name": [
      {"service": "scheduler.GlobalSchedulerService", "method": "RegisterDomainScheduler"},
      {"service": "scheduler.GlobalSchedulerService", "method": "NotifySchedulerLineage"}
    ],
    "waitForReady": true,
    "retryPolicy": {
      "maxAttempts": 5,
      "initialBackoff": "0.9s",
      "maxBackoff": "5s",
      "backoffMultiplier": 1.0,
      "retryableStatusCodes": ["UNAVAILABLE"]
    }
  }]
})";

}  // namespace

void ApplyMessageSizeLimits(::grpc::ChannelArguments& args) {
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
}

void ApplyMessageSizeLimits(::grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
}

void ApplyStreamClientArgs(::grpc::ChannelArguments& args) {
  ApplyMessageSizeLimits(args);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowSize);
  args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, kStreamBufferSize);
  args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, kStreamBufferSize);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(kReconnectInitialBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kReconnectMaxBackoff.count()));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kMinConnectTimeout.count()));
}

void ApplyStreamServerOptions(::grpc::ServerBuilder& builder) {
  ApplyMessageSizeLimits(builder);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowSize);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, kStreamBufferSize);
  builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, kStreamBufferSize);
}

std::string_view RegisterRetryServiceConfig() { return kRegisterRetryServiceConfig; }

void ApplyRegisterRetry(::grpc::ChannelArguments& args) {
  args.SetServiceConfigJSON(std::string(kRegisterRetryServiceConfig));
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
}

Result<std::shared_ptr<::grpc::Channel>> DialBlocking(
    const std::string& target, const std::shared_ptr<::grpc::ChannelCredentials>& creds,
    const ::grpc::ChannelArguments& args, std::chrono::milliseconds timeout) {
  auto channel = ::grpc::CreateCustomChannel(target, creds, args);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  // A peer started a moment ago may not listen yet: its first connect is refused and the channel
  // would wait out its reconnect back-off (1 s by default) before the next. While the dial
  // waits, a failed connect is tried again after a short pause instead; the channel's own
  // back-off stays as configured for the reconnects after a break.
  auto pause = kDialRetryInitial;
  for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel->GetState(true)) {
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return Fail("context deadline exceeded");
    if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      channel->WaitForStateChange(state, deadline);
      continue;
    }
    if (!channel->WaitForStateChange(state, std::min(deadline, now + pause))) {
      ::grpc::experimental::ChannelResetConnectionBackoff(channel.get());
      pause = std::min(pause * 2, kDialRetryMax);
    }
  }
  return channel;
}

}  // namespace taskweave::common::grpcutil
