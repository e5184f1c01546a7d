// The management client library's process context: the trace id its transport puts on every
// request and the key that opens an enciphered client key file. Set by the embedding program
// before the library's client is first made; a test builds its own Context.
#pragma once

#include <string>

#include "pkg/common/utils/secret.h"

namespace taskweave::cli::pkg::context {

struct Context {
  std::string TraceID;
  // The bytes of an AES key (16, 24 or 32); empty: key files are plain PEM.
  common::utils::SecretBuffer KeyFileKey;
};

Context& ProcessContext();
const std::string& GetTraceID();

}  // namespace taskweave::cli::pkg::context
