/*
 * Builds and parses slash-separated etcd keys and masks one part of them for logs. Keys start with
 * a slash, so part 0 is the empty text before it and the names count from 1. String and ParseFrom
 * must agree on these positions.
 */
#include "pkg/common/etcdkey/etcdkey.h"

#include <vector>

#include "pkg/common/utils/utils.h"

namespace taskweave::common::etcdkey {

namespace utils = taskweave::common::utils;

namespace {

std::string MaskPart(std::string_view key, std::size_t index, std::size_t minParts) {
  auto parts = utils::SplitView(key, "/");
  // Both callers pass index + 1 as minParts, so the part to mask exists from here on.
  if (parts.size() < minParts) return std::string(key);
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts are joined back too, so double and trailing slashes survive.
    if (i > 0) out += '/';
    if (i == index) {
      out += Anonymize(parts[i]);
    } else {
      out += parts[i];
    }
  }
  return out;
}

}  // namespace

std::string Anonymize(std::string_view part) {
  // At 6 bytes, the first and last three would show the whole id.
  if (part.size() <= 6) return "****";
  std::string out(part.substr(0, 3));
  out += "****";
  out += part.substr(part.size() - 3);
  return out;
}

std::string WorkerInstanceKey::String() const {
  std::string out;
  out.reserve(64 + TypeKey.size() + BusinessID.size() + TenantID.size() + Function.size() +
              Version.size() + Zone.size() + Instance.size());
  out += "/zd/";
  out += TypeKey;
  out += "/business/";
  out += BusinessID;
  out += "/tenant/";
  out += TenantID;
  out += "/function/";
  out += Function;
  out += "/version/";
  out += Version;
  out += '/';
  out += Zone;
  out += '/';
  out += Instance;
  return out;
}

Status WorkerInstanceKey::ParseFrom(std::string_view key) {
  auto parts = utils::SplitView(key, "/");
  // Checked before the first assignment, so a failure leaves the record as it was.
  if (parts.size() != 13) return Fail("failed to parse etcd key from " + std::string(key));
  TypeKey = parts[2];
  BusinessID = parts[4];
  TenantID = parts[6];
  Function = parts[8];
  Version = parts[10];
  Zone = parts[11];
  Instance = parts[12];
  return Ok();
}

std::string AnonymizeTenantCommonEtcdKey(std::string_view key) { return MaskPart(key, 6, 7); }

std::string AnonymizeTenantFunctionMetadataEtcdKey(std::string_view key) {
  return MaskPart(key, 4, 5);
}

}  // namespace taskweave::common::etcdkey
