/*
 * Packs capacity and slots in use into one atomic word, so the test for a free slot and the change
 * that follows succeed or fail together. Acquire loops over TryAcquire and sleeps on the epoch;
 * Release and UpdateCapacity change the word first and then call Wake, so a woken caller finds the
 * new state.
 */
#include "pkg/frontend-invoke/instancepool/throttler.h"

namespace taskweave::frontend_invoke::instancepool {

bool SlotThrottler::TryAcquire() {
  uint64_t s = state_.load(std::memory_order_acquire);
  while (Used(s) < Cap(s)) {
    // A failed exchange reloads s, so the loop tests the fresh count before trying again.
    if (state_.compare_exchange_weak(s, s + kOne, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void SlotThrottler::Acquire() {
  for (;;) {
    // The epoch is read before the state: a Release between the two changes the epoch, and the
    // wait below then returns at once.
    const uint32_t e = epoch_.load(std::memory_order_acquire);
    if (TryAcquire()) return;
    epoch_.wait(e, std::memory_order_acquire);
  }
}

int64_t SlotThrottler::Capacity() const { return Cap(state_.load(std::memory_order_acquire)); }
int64_t SlotThrottler::Length() const { return Used(state_.load(std::memory_order_acquire)); }

void SlotThrottler::Release() {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (Used(s) == 0) return;  // nothing taken: a stray release changes nothing
    if (state_.compare_exchange_weak(s, s - kOne, std::memory_order_acq_rel)) break;
  }
  // s still holds the word from before the exchange. With 5 slots used and capacity cut to 3, this
  // release leaves 4 and wakes nobody.
  if (Used(s) - 1 < Cap(s)) Wake();
}

void SlotThrottler::UpdateCapacity(int64_t capacity) {
  const uint32_t c = capacity <= 0           ? 0
                     : capacity > UINT32_MAX ? UINT32_MAX
                                             : static_cast<uint32_t>(capacity);
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (Cap(s) == c) return;
    const uint64_t next = (s & ~uint64_t{0xffffffff}) | c;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) break;
  }
  if (c > Cap(s)) Wake();
}

void SlotThrottler::Wake() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.notify_all();
  if (hook_) hook_();
}

}  // namespace taskweave::frontend_invoke::instancepool
