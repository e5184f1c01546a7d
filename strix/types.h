// Small protocol value types shared by the object, bucket and ACL records.
#pragma once

#include <string>
#include <string_view>

namespace taskweave::strix {

// Canned access-control names ("private", "public-read", ...), passed through unchanged.
using AclType = std::string;
// "STANDARD", "WARM", "COLD" (answers may also say "STANDARD_IA" and "GLACIER").
using StorageClassType = std::string;

inline constexpr std::string_view StorageClassStandard = "STANDARD";
inline constexpr std::string_view StorageClassWarm = "WARM";
inline constexpr std::string_view StorageClassCold = "COLD";

// The value sent: under the S3 schemes "WARM" is "STANDARD_IA" and "COLD" is "GLACIER".
std::string storageClassForRequest(std::string_view storageClass, bool isStrix);
// The value read back: "STANDARD"; "WARM"/"STANDARD_IA" -> "WARM"; "COLD"/"GLACIER" -> "COLD";
// anything else -> "".
StorageClassType ParseStringToStorageClassType(std::string_view value);

}  // namespace taskweave::strix
