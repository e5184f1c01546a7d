// Every record kind of the metadata store, for callers that use several.
#pragma once

#include "pkg/function-repository/storage/alias.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/layer.h"
#include "pkg/function-repository/storage/layer_count_index.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/trigger.h"
