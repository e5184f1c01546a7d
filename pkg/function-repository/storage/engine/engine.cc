/*
 * Defines the engine's four shared error values, the tests that recognise them and the check of a
 * requested sort. Each error is one object per process, reached through its function, and the
 * Is... calls compare a given error with that object. CheckSort runs when a PrepareStmt is built,
 * and Execute returns its result before etcd is read.
 */
#include "pkg/function-repository/storage/engine/engine.h"

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::function_repository::storage::engine {
namespace {

// Codes no other error carries, so that a client error with the same text is not taken for one
// of these.
constexpr int kKeyNotFoundCode = -1220101;
constexpr int kTransactionFailedCode = -1220102;
constexpr int kEndOfStreamCode = -1220103;
constexpr int kTransactionTooLargeCode = -1220104;

}  // namespace

// Built on the first call, which C++ makes safe between threads, and never deleted, so the
// reference stays good even while the program is shutting down.
const Error& ErrKeyNotFound() {
  static const auto* const err = new Error(kKeyNotFoundCode, "key not found");
  return *err;
}

const Error& ErrTransactionFailed() {
  static const auto* const err =
      new Error(kTransactionFailedCode, "failed to execute a transaction");
  return *err;
}

const Error& ErrEndOfStream() {
  static const auto* const err = new Error(kEndOfStreamCode, "end of stream");
  return *err;
}

const Error& ErrTransactionTooLarge() {
  static const auto* const err =
      new Error(kTransactionTooLargeCode, "transaction exceeds the store's operation limit");
  return *err;
}

bool IsKeyNotFound(const Error& err) { return err == ErrKeyNotFound(); }
bool IsTransactionFailed(const Error& err) { return err == ErrTransactionFailed(); }
bool IsEndOfStream(const Error& err) { return err == ErrEndOfStream(); }
bool IsTransactionTooLarge(const Error& err) { return err == ErrTransactionTooLarge(); }

// The order is checked first, so SortBy{2, 3} reports only "invalid sort order: 2" and says
// nothing of the target.
Status CheckSort(SortBy by) {
  if (by.Order != kSortAscend && by.Order != kSortDescend) {
    return Fail(common::gofmt::Sprintf("invalid sort order: %v", by.Order));
  }
  if (by.Target != kSortByKey && by.Target != kSortByCreate && by.Target != kSortByMod) {
    return Fail(common::gofmt::Sprintf("invalid sort target: %v", by.Target));
  }
  return Ok();
}

}  // namespace taskweave::function_repository::storage::engine
