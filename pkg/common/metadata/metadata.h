// The function metadata record and the function key.
#pragma once

#include "pkg/common/metadata/function.h"
#include "pkg/common/metadata/function_key.h"
