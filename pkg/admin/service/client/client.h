// What the admin's back-end clients share: the HTTP client settings of a configuration section,
// the coded error of a failed reply, and the process-wide slot each client lives in (written at
// start or by a test before serving, then only read).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/admin/config/config.h"
#include "pkg/admin/model/relay.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::client {

// The section's time-out (0: the HTTP client's default) and, with mutual TLS on, its settings.
common::httpclient::Config HTTPConfig(const config::Config& cfg,
                                      const config::BaseAPIService& section);

// The error of a reply other than 200: its body's {"code", "message"}; 130500 with the
// decoder's text when the body is no such object, or with the message when the code is 0 or
// missing (a failure must not read as success).
Error CodedError(std::string_view body);

// A successful reply's body, which must be one JSON value (else 130500 with the decoder's text).
Result<model::RawResponse> RawBody(const common::httpclient::Response& reply);

template <class Interface>
class ProcessSlot {
 public:
  Interface* Get() const { return current_.load(std::memory_order_acquire); }
  std::shared_ptr<Interface> Set(std::shared_ptr<Interface> client) {
    current_.store(client.get(), std::memory_order_release);
    std::swap(holder_, client);
    return client;
  }

 private:
  std::shared_ptr<Interface> holder_;
  std::atomic<Interface*> current_{nullptr};
};

}  // namespace taskweave::admin::service::client
