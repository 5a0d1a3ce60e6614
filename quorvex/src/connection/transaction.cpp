// Transactions: BeginTx ("START TRANSACTION"), "TC", "TR" and the Tx object.
#include <cstdio>
#include <cstdlib>

#include "connection/codes.h"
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
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "quorvex: assertion failed: misuse of driver: extra %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

lorvane::Result<Tx> Connection::BeginTx(int /*isolationLevel*/, bool readOnly) {
  if (tx_) return lorvane::Error::Join(kCouldNotBeginTransaction, kMultipleTransactions);
  if (readOnly) return lorvane::Error::Join(kCouldNotBeginTransaction, kReadOnlyTransactions);
  auto started = DirectUpdate("START TRANSACTION", {});
  if (!started.ok()) return lorvane::Error::Join(kCouldNotBeginTransaction, started.error());
  tx_ = true;
  return Tx(this);
}

namespace {

lorvane::Error endTransaction(Connection& c, MessageCode code) {
  Message req = NewMessage(code);
  Message reply;
  // The server's answer is not examined: only the exchange itself can fail.
  return c.exchange(req, reply);
}

}  // namespace

lorvane::Error Connection::Commit() { return endTransaction(*this, codes::kCommit); }

lorvane::Error Connection::Rollback() { return endTransaction(*this, codes::kRollback); }

lorvane::Error Tx::Commit() {
  if (!c_ || !c_->tx_) misuse("Commit");
  c_->tx_ = false;
  lorvane::Error err = c_->Commit();
  c_ = nullptr;
  return err;
}

void Tx::abandon() noexcept {
  if (c_ && c_->tx_) (void)Rollback();
  c_ = nullptr;
}

lorvane::Error Tx::Rollback() {
  if (!c_ || !c_->tx_) misuse("Rollback");
  c_->tx_ = false;
  lorvane::Error err = c_->Rollback();
  c_ = nullptr;
  return err;
}

}  // namespace quorvex
