// Transport settings that the system fixes for its gRPC clients and servers, in one place.
//
// Runtime stream (both ends): messages up to 500 MiB each way, 2 MiB stream flow-control window
// and 2 MiB read and write buffers; the dialling side reconnects with a back-off from 0.3 s up to
// 100 s and a minimum connect time-out of 0.3 s, and dials with a 30 s limit.
// Scheduler registration clients: the retry policy of RegisterRetryServiceConfig().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
class ServerBuilder;
}  // namespace grpc

namespace taskweave::common::grpcutil {

inline constexpr int kMaxMessageSize = 524288000;          // 500 MiB
inline constexpr int kStreamWindowSize = 2 * 1024 * 1024;  // flow-control window
inline constexpr int kStreamBufferSize = 2 * 1024 * 1024;  // read and write buffers
inline constexpr std::chrono::milliseconds kReconnectInitialBackoff{300};
inline constexpr std::chrono::milliseconds kReconnectMaxBackoff{100000};
inline constexpr std::chrono::milliseconds kMinConnectTimeout{300};
inline constexpr std::chrono::seconds kStreamDialTimeout{30};

// Message-size limits only (the bus's gRPC server and its peer-bus clients).
void ApplyMessageSizeLimits(::grpc::ChannelArguments& args);
void ApplyMessageSizeLimits(::grpc::ServerBuilder& builder);

// Everything the runtime stream fixes: sizes, window, buffers and, for a client, the reconnect
// back-off.
void ApplyStreamClientArgs(::grpc::ChannelArguments& args);
void ApplyStreamServerOptions(::grpc::ServerBuilder& builder);

// Service config of the scheduler registration clients: up to 5 attempts, only on status
// UNAVAILABLE, 0.9 s initial back-off (multiplier 1.0), waiting for the connection to be ready;
// RegisterLocalScheduler backs off up to 36 s, RegisterDomainScheduler and
// NotifySchedulerLineage up to 5 s.
std::string_view RegisterRetryServiceConfig();
// Installs RegisterRetryServiceConfig() on the arguments.
void ApplyRegisterRetry(::grpc::ChannelArguments& args);

// Opens a channel to target and waits until it is connected or timeout passes ("context deadline
// exceeded", the dial's own text for a dial that did not complete in time). While it waits, a
// refused connect is tried again after 1 ms, the pause doubling up to 5 ms, so a peer that starts
// listening during the dial is reached at once; the channel keeps the reconnect back-off of args
// for later breaks.
Result<std::shared_ptr<::grpc::Channel>> DialBlocking(
    const std::string& target, const std::shared_ptr<::grpc::ChannelCredentials>& creds,
    const ::grpc::ChannelArguments& args, std::chrono::milliseconds timeout);

}  // namespace taskweave::common::grpcutil
