// The package store's five object-storage operations over the object storage client. Kept
// apart from pkgstore.h so that only what builds a client sees the client's headers.
#pragma once

#include <memory>

#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "strix/client.h"

namespace taskweave::function_repository::pkgstore {

std::shared_ptr<const ObjectStore> NewStrixObjectStore(::taskweave::strix::StrixClient cli);

}  // namespace taskweave::function_repository::pkgstore
