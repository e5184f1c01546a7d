// All shared inter-module records of this package.
#pragma once

#include "pkg/common/types/function_blocks.h"
#include "pkg/common/types/load.h"
#include "pkg/common/types/metrics.h"
#include "pkg/common/types/registrations.h"
#include "pkg/common/types/resource_group.h"
#include "pkg/common/types/schedule_config.h"
#include "pkg/common/types/worker_bodies.h"
