// MemStore: a StoreProvider over a map in memory, for tests of the bus and the local scheduler.
// A missing key is an error ("key not found: <key>"); a test can make the next operations fail
// and read what was written. All calls are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

namespace taskweave::test::support::memstore {

class MemStore final : public functionbus::proxy::instancemanager::storage::StoreProvider {
 public:
  Status Close() override;
  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Status Put(std::string_view key, std::string_view value) override;
  std::string String() const override { return "memory"; }

  // Every Put (Get, Delete) fails with the text while set; empty: they work.
  void FailPuts(std::string text);
  void FailGets(std::string text);
  void FailDeletes(std::string text);

  // The stored value, if any, without counting as a Get.
  std::optional<std::string> Value(const std::string& key) const;
  std::size_t Size() const;
  int Puts() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  std::string failPut_, failGet_, failDelete_;
  int puts_ = 0;
};

}  // namespace taskweave::test::support::memstore
