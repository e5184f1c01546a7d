/*
 * Maps runtime IDs to parsed function URNs under one mutex. Adding looks for the ID first, parses
 * the text with the lock released, then locks again to store the result.
 */
#include "pkg/worker/urn/urn.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker::urn {

namespace gofmt = common::gofmt;

Status URNTable::AddRuntimeURN(const std::string& runtimeID, std::string_view urn) {
  auto& log = common::logger::GetLogger();
  // Parsing fills a local, so a URN that fails to parse leaves the table unchanged.
  common::urnutils::BaseURN parsed;
  {
    std::lock_guard lock(mu_);
    if (urns_.contains(runtimeID)) {
      log.Errorf("runtime ID %s exists", runtimeID);
      return Fail(gofmt::Sprintf("runtime ID %s exists", runtimeID));
    }
  }
  if (auto st = parsed.ParseFrom(urn); !st) {
    log.Errorf("failed to parse function urn, error: %s", st.error().Text());
    return st;
  }
  std::lock_guard lock(mu_);
  urns_[runtimeID] = std::move(parsed);
  return Ok();
}

Result<common::urnutils::BaseURN> URNTable::GetRuntimeURN(const std::string& runtimeID) const {
  std::lock_guard lock(mu_);
  auto it = urns_.find(runtimeID);
  if (it == urns_.end()) return Fail(gofmt::Sprintf("not found runtime ID %s", runtimeID));
  // The URN is copied while the lock is held, so the caller's value survives a later
  // DeleteRuntimeURN.
  return it->second;
}

void URNTable::DeleteRuntimeURN(const std::string& runtimeID) {
  std::lock_guard lock(mu_);
  urns_.erase(runtimeID);
}

URNTable& FuncURNMgr() {
  static URNTable* table = new URNTable();  // lives as long as the process
  return *table;
}

}  // namespace taskweave::worker::urn
