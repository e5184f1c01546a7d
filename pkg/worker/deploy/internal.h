// Steps shared by the deployers of this package.
#pragma once

#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::worker::deploy {

// depDir must be absolute and clean ("invalid deploy path: %s") and an existing directory.
Status CheckPath(const std::string& dir);

}  // namespace taskweave::worker::deploy
