// Throttler: the concurrency limit of one leased instance. The whole state is one 64-bit word
// changed by compare-and-swap only: the low 32 bits hold the capacity, the high 32 bits the
// slots in use. A new throttler has capacity 1 and no slot in use.
//
// Two ways to wait for a slot: Acquire() blocks the caller (any number of callers at once; a
// wake-up epoch counter with atomic wait, so no wake-up is lost), and the slot hook, which the
// instance cache's worker uses instead of a thread: it is called (outside any lock of the
// throttler) whenever a slot may have become free. All calls are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace taskweave::frontend_invoke::instancepool {

class Throttler {
 public:
  virtual ~Throttler() = default;
  virtual void Acquire() = 0;
  virtual int64_t Capacity() const = 0;
  virtual int64_t Length() const = 0;
  virtual void Release() = 0;
  virtual void UpdateCapacity(int64_t capacity) = 0;
};

class SlotThrottler final : public Throttler {
 public:
  // Blocks while every slot is in use, then takes one.
  void Acquire() override;
  // Takes a slot when one is free; never waits.
  bool TryAcquire();
  int64_t Capacity() const override;
  int64_t Length() const override;
  // Gives a slot back; wakes a waiter when a slot is then free.
  void Release() override;
  // Sets the capacity (negative counts as 0); raising it wakes waiters.
  void UpdateCapacity(int64_t capacity) override;
  // The hook run after a slot may have become free; set once, before the throttler is shared.
  void SetSlotHook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  static constexpr uint64_t kOne = uint64_t{1} << 32;
  static uint32_t Cap(uint64_t s) { return static_cast<uint32_t>(s); }
  static uint32_t Used(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
  void Wake();

  std::atomic<uint64_t> state_{1};
  std::atomic<uint32_t> epoch_{0};
  std::function<void()> hook_;
};

}  // namespace taskweave::frontend_invoke::instancepool
