// Whether an existing Deployment's spec still matches the one wanted, compared over
// their JSON trees with the existing one as the base: every field set on the existing side must
// have the same value on the desired side, quantities compared by value and list lengths equal.
// Plain numbers and booleans of the cluster's types count as set even when absent (their zero);
// the optional ones (pointers in the cluster's types, kOptionalScalarFields) are ignored when
// the existing side lacks them. Pure functions.
#pragma once

#include <array>
#include <string_view>

#include "pkg/common/k8sclient/meta.h"

namespace taskweave::worker_manager::poolmanager {

// Number and boolean fields of a Deployment's desired state that are optional (pointers) in the
// cluster's types.
inline constexpr std::array<std::string_view, 21> kOptionalScalarFields = {
    "replicas",
    "revisionHistoryLimit",
    "progressDeadlineSeconds",
    "terminationGracePeriodSeconds",
    "activeDeadlineSeconds",
    "automountServiceAccountToken",
    "fsGroup",
    "runAsUser",
    "runAsGroup",
    "runAsNonRoot",
    "privileged",
    "allowPrivilegeEscalation",
    "readOnlyRootFilesystem",
    "defaultMode",
    "mode",
    "optional",
    "priority",
    "enableServiceLinks",
    "shareProcessNamespace",
    "setHostnameAsFQDN",
    "hostUsers"};

bool SpecUnchanged(const common::k8sclient::Object& existing,
                   const common::k8sclient::Object& desired);

}  // namespace taskweave::worker_manager::poolmanager
