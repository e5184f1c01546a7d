// gRPC client connections of the modules: a pool of named connections (Connections), blocking
// dials under deadlines, a lazily dialled pooled connection with bounded retries, a quick dial
// that is not pooled, the choice between TLS and plain transport, and the settings of one call.
//
// A pool is used by any number of threads. Lookups take its read lock, stores and removals its
// write lock; dials run outside the lock, so two gets of one name may both dial and the later
// store replaces the earlier entry (whose stop signal is then closed, ending its probe).
// Connections are shared handles: dropping the pool's entry closes the connection once no
// caller holds it any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace taskweave::common::gofmt {
class Fields;
}

namespace taskweave::common::grpcconn {

struct Address {
  std::string IP;
  std::string Port;
};

// TLS settings of a dial; the key file's content is enciphered with the configuration work key.
struct TLSConfOptions {
  static constexpr std::string_view kGoTypeName = "grpcconn.TLSConfOptions";
  std::string RootCAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
  void FormatFields(gofmt::Fields& f) const;
};

using ClientConn = std::shared_ptr<grpc::Channel>;
// Watches a pooled connection until its stop signal is closed; runs on a thread of its own.
using HeartbeatProbe = std::function<void(ClientConn, concurrency::StopSignal)>;

// The transport security of a dial: credentials and the name the server's certificate must
// carry (set through the channel arguments; empty: the dialled host).
struct DialOption {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string serverName;
  bool secure = false;
  void ApplyTo(grpc::ChannelArguments& args) const;
};

// Deadlines and retries of a pool's dials.
struct DialSettings {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds quickDialTimeout{2000};
  int maxRetries = 60;
  std::chrono::milliseconds retryPause{3000};
};

class Connections {
 public:
  virtual ~Connections() = default;
  // Dials and stores the connection under the name; starts the probe when one is given.
  virtual Result<ClientConn> BuildConnection(const std::string& name, const Address& addr,
                                             HeartbeatProbe probe, const TLSConfOptions& tls) = 0;
  // Closes the entry's stop signal and drops it; an unknown name changes nothing.
  virtual void DisConnection(const std::string& name) = 0;
  // The pooled connection, or null.
  virtual ClientConn GetConnection(const std::string& name) = 0;
  // The pooled connection of the name (address and TLS settings are not compared), else a
  // pooled dial: once, or with retry up to maxRetries times, retryPause apart.
  virtual Result<ClientConn> LazyGetConnection(const std::string& name, const Address& addr,
                                               const TLSConfOptions& tls, bool retry) = 0;
  // A dial under quickDialTimeout; the result is not pooled.
  virtual Result<ClientConn> QuickDialConnection(const Address& addr,
                                                 const TLSConfOptions& tls) = 0;
};

// An empty pool.
std::unique_ptr<Connections> NewConnections(DialSettings settings = {});

// Dials and blocks until the connection is ready; "context deadline exceeded" after deadline.
Result<ClientConn> NewClientConnection(std::chrono::system_clock::time_point deadline,
                                       const std::string& address, const TLSConfOptions& tls);
// The same, polling `cancelled` while it waits: "context canceled" once it answers true.
Result<ClientConn> NewClientConnection(std::chrono::system_clock::time_point deadline,
                                       const std::string& address, const TLSConfOptions& tls,
                                       const std::function<bool()>& cancelled);

// Plain when all four settings are empty (logged at info level); TLS when all four are set;
// an incomplete set, a CA file that gives no certificate and a client key that cannot be read
// or deciphered fail.
Result<DialOption> TransportCredentials(const TLSConfOptions& tls);
// Plain when TLS is off; with TLS on, all four TLS settings must be given.
Result<DialOption> BuildSecurityDialOption(const tls::MutualTLSConfig& config);
// The TLS settings of the configuration when TLS is on, else four empty texts.
TLSConfOptions BuildTLSConfOptions(const tls::MutualTLSConfig& config);

// Settings of one call.
struct Option {
  std::optional<Address> addr;
  std::chrono::nanoseconds TimeOut = std::chrono::seconds(900);
  std::string returnObjID;
  std::string srcInstanceID;
};
using OptFunc = std::function<void(Option&)>;
// The defaults with the functions applied in order.
Option GetOption(const std::vector<OptFunc>& funcs = {});

}  // namespace taskweave::common::grpcconn
