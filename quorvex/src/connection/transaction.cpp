// Transactions: BeginTx ("START TRANSACTION"), "TC", "TR" and the Tx object.
#include <cstdio>
#include <cstdlib>

#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "quorvex/connection.h"
#include "quorvex/statement.h"

namespace quorvex {

const lorvane::Error kCouldNotBeginTransaction = lorvane::Error::New("could not begin transaction");
const lorvane::Error kMultipleTransactions = lorvane::Error::New("multiple transactions");
const lorvane::Error kReadOnlyTransactions = lorvane::Error::New("read-only transactions are not supported");

namespace {

// A caller that ends one transaction twice has lost track of its state;
// going on could commit or roll back work that belongs to someone else.
// Checked in every build type, not with assert().
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "quorvex: assertion failed: misuse of driver: extra %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

lorvane::Result<Tx> Connection::BeginTx(int /*isolation_level*/, bool read_only) {
  if (impl_->InTransaction()) return lorvane::Error::Join(kCouldNotBeginTransaction, kMultipleTransactions);
  if (read_only) return lorvane::Error::Join(kCouldNotBeginTransaction, kReadOnlyTransactions);
  auto started = DirectUpdate("START TRANSACTION", {});
  if (!started.ok()) return lorvane::Error::Join(kCouldNotBeginTransaction, started.error());
  return Tx(impl_.get(), impl_->BeginTransaction());
}

lorvane::Error ConnectionImpl::EndTransaction(MessageCode code) {
  in_transaction_ = false;
  Message req = NewMessage(code);
  Message reply;
  // The server's answer is not examined: only the exchange itself can fail.
  return Exchange(req, reply);
}

lorvane::Error Connection::Commit() { return impl_->EndTransaction(codes::kCommit); }

lorvane::Error Connection::Rollback() { return impl_->EndTransaction(codes::kRollback); }

bool Connection::InTransaction() const { return impl_->InTransaction(); }

bool Tx::IsOpen() const { return c_ && c_->InTransaction(serial_); }

lorvane::Error Tx::Commit() {
  if (!IsOpen()) Misuse("Commit");
  lorvane::Error err = c_->EndTransaction(codes::kCommit);
  c_ = nullptr;
  return err;
}

void Tx::Abandon() noexcept {
  if (IsOpen()) Rollback().IgnoreError();  // abandoning has nobody to tell
  c_ = nullptr;
}

lorvane::Error Tx::Rollback() {
  if (!IsOpen()) Misuse("Rollback");
  lorvane::Error err = c_->EndTransaction(codes::kRollback);
  c_ = nullptr;
  return err;
}

}  // namespace quorvex
