// Stmt and Result: the statement object and what an update reports.
#include "quorvex/statement.h"

#include "connection/connection_impl.h"
#include "quorvex/connection.h"

namespace quorvex {

lorvane::Result<Rows> Stmt::Query(std::span<const Value> args) const {
  // Goes through Connection::Query, so a text with exactly one ";\n" or an update verb is routed
  // there first; the result set is then wrapped as Rows.
  auto rs = cn_->Query(sql_, args);
  if (!rs.ok()) return rs.error();
  return ConnectionImpl::MakeRows(cn_, std::move(rs).value());
}

// Runs through Connection::Exec, so its "-- " hint handling applies here too.
lorvane::Result<Result> Stmt::Exec(std::span<const Value> args) const { return cn_->Exec(sql_, args); }

lorvane::Result<int64_t> Result::LastInsertId() const {
  if (!cn_) return lorvane::Error::New("no last insert id: the result has no connection");
  // Sent straight to DirectQuery, skipping the routing in Connection::Query.
  auto rs = cn_->DirectQuery("SELECT LAST_IDENTITY()", {});
  if (!rs.ok()) return rs.error();
  auto more = (*rs)->Next();
  if (!more.ok()) return more.error();
  // No row, no column, or a first value that is not an int64 (a NULL becomes kNull) all mean no
  // identity.
  if (!*more || (*rs)->values().empty() || (*rs)->values()[0].kind() != Value::Kind::kInt64)
    return lorvane::Error::New("no last insert id: the statement generated no identity");
  return (*rs)->values()[0].as_int64();
}

}  // namespace quorvex
