// ArenaMessage: a protobuf message built in an arena of its own, whose first block sits beside
// the arena in one allocation. The message and its fields' objects take that one allocation as
// long as they fit in the block (larger fields add blocks; the text of a string longer than the
// library's inline size still has an allocation of its own). It moves by pointer, so that a
// writer can serialise it in place; empty once moved from. Not safe for concurrent use.
#pragma once

#include <google/protobuf/arena.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace taskweave::common::grpcutil {

template <class M, std::size_t kBlockSize = 2048>
class ArenaMessage {
 public:
  // A new, empty message in an arena of its own.
  static ArenaMessage Make() {
    ArenaMessage m;
    m.block_ = std::make_unique<Block>();
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the headers give map fields members that the system's (plain)
    // protobuf library lacks, and the library's clean-up of an arena's map fields then misreads
    // them: the message lives on the heap there, beside the unused block.
    m.block_->heap = std::make_unique<M>();
    m.msg_ = m.block_->heap.get();
#else
    m.msg_ = google::protobuf::Arena::CreateMessage<M>(&m.block_->arena);
#endif
    return m;
  }
  ArenaMessage() = default;  // none: Get must not be called
  ArenaMessage(ArenaMessage&& other) noexcept
      : block_(std::move(other.block_)), msg_(std::exchange(other.msg_, nullptr)) {}
  ArenaMessage& operator=(ArenaMessage&& other) noexcept {
    block_ = std::move(other.block_);
    msg_ = std::exchange(other.msg_, nullptr);
    return *this;
  }
  explicit operator bool() const { return block_ != nullptr; }
  M& Get() const { return *msg_; }

 private:
  struct Block {
    alignas(std::max_align_t) char bytes[kBlockSize];
    google::protobuf::Arena arena{bytes, kBlockSize};  // after the bytes: destroyed first
#if defined(__SANITIZE_THREAD__)
    std::unique_ptr<M> heap;
#endif
  };
  std::unique_ptr<Block> block_;
  M* msg_ = nullptr;
};

}  // namespace taskweave::common::grpcutil
