// libFuzzer's entry for one target, chosen at build time by TW_FUZZ_TARGET_NAME.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

namespace {

const taskweave::fuzz::Target& Chosen() {
  static const taskweave::fuzz::Target* target = [] {
    const auto* t = taskweave::fuzz::FindTarget(TW_FUZZ_TARGET_NAME);
    if (t == nullptr) {
      std::fprintf(stderr, "unknown fuzz target %s\n", TW_FUZZ_TARGET_NAME);
      std::abort();
    }
    return t;
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Chosen().run(data, size);
}
