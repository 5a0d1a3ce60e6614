#include "quorvex/driver/driver.h"

#include <mutex>
#include <vector>

#include "base/error.h"
#include "conn.h"
#include "quorvex/diagnostics.h"
#include "quorvex/driver/connector.h"
#include "quorvex/sql_error.h"
#include "quorvex/statement.h"
#include "sqldb/sql.h"

namespace quorvex::driver {

using lorvane::Error;
namespace sqldb = lorvane::sqldb;

namespace {

// The diagnostic line for an argument kind without a parameter form.
void WriteUnsupportedType(std::string_view type_name) {
  std::string line = "unsupported type: ";
  line.append(type_name);
  WriteDiagnosticLine(line);
}

void ToLayer(const Value& v, sqldb::Value& d) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      d.SetNull();
      break;
    case Value::Kind::kBool:
      d.SetBool(v.as_bool());
      break;
    case Value::Kind::kInt64:
      d.SetInt64(v.as_int64());
      break;
    case Value::Kind::kFloat:
      d.SetFloat(v.as_float());
      break;
    case Value::Kind::kDouble:
      d.SetDouble(v.as_double());
      break;
    // Views: the result set keeps the row's values until its next Next,
    // which is as long as the layer reads them.
    case Value::Kind::kText:
      d.SetTextView(v.text());
      break;
    case Value::Kind::kBytes:
      d.SetBytesView(v.text());
      break;
    case Value::Kind::kTime:
      d.SetTime(sqldb::TimePoint{v.time().seconds, v.time().nanos},
                v.zone() == Value::Zone::kUTC ? sqldb::Value::Zone::kUTC : sqldb::Value::Zone::kLocal);
      break;
  }
}

Value FromLayer(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Value::Kind::kNull:
      return Value::Null();
    case sqldb::Value::Kind::kBool:
      return Value::Bool(v.as_bool());
    case sqldb::Value::Kind::kInt64:
      return Value::Int64(v.as_int64());
    case sqldb::Value::Kind::kUint64:
      // No parameter form takes an unsigned integer: it goes as its text,
      // announced like any other kind the client has no form for.
      WriteUnsupportedType("uint64");
      return Value::Text(std::to_string(v.as_uint64()));
    case sqldb::Value::Kind::kFloat:
      return Value::Float(v.as_float());
    case sqldb::Value::Kind::kDouble:
      return Value::Double(v.as_double());
    case sqldb::Value::Kind::kText:
      return Value::Text(v.text());
    case sqldb::Value::Kind::kBytes:
      return Value::Bytes(v.text());
    case sqldb::Value::Kind::kTime:
      return Value::Time(Timestamp{v.time().seconds, v.time().nanos},
                         v.zone() == sqldb::Value::Zone::kUTC ? Value::Zone::kUTC : Value::Zone::kLocal);
  }
  return Value::Null();
}

std::vector<Value> FromLayer(std::span<const sqldb::Value> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(FromLayer(a));
  return out;
}

sqldb::Value::Kind LayerKind(ScanKind k) {
  switch (k) {
    case ScanKind::kText:
      return sqldb::Value::Kind::kText;
    case ScanKind::kInt64:
      return sqldb::Value::Kind::kInt64;
    case ScanKind::kDouble:
      return sqldb::Value::Kind::kDouble;
    case ScanKind::kBool:
      return sqldb::Value::Kind::kBool;
    case ScanKind::kBytes:
      return sqldb::Value::Kind::kBytes;
    case ScanKind::kTime:
      return sqldb::Value::Kind::kTime;
  }
  return sqldb::Value::Kind::kText;
}

class rows final : public sqldrv::RowSource {  // NOLINT(readability-identifier-naming): the design's name
 public:
  rows(conn* owner, ::quorvex::Rows r) : owner_(owner), rows_(std::move(r)) {}

  std::vector<std::string> Columns() override { return rows_.Columns(); }

  lorvane::Result<bool> Next(std::span<sqldb::Value> dest) override {
    ResultSet* rs = rows_.result_set();
    if (!rs) return false;
    // Converted straight from the result set's row buffer; texts stay in
    // it (see ToLayer).
    lorvane::Result<bool> more = rs->Next();
    if (!more.ok()) {
      owner_->NoteError(more.error());
      return more;
    }
    if (!*more) return false;
    std::span<const Value> values = rs->values();
    for (size_t i = 0; i < dest.size() && i < values.size(); ++i) ToLayer(values[i], dest[i]);
    return true;
  }

  Error Close() override { return rows_.Close(); }

  std::string ColumnTypeDatabaseTypeName(int index) override {
    return std::string(rows_.ColumnTypeDatabaseTypeName(index));
  }
  sqldb::Value::Kind ColumnTypeScanType(int index) override {
    return LayerKind(rows_.ColumnTypeScanType(index));
  }
  std::pair<int64_t, bool> ColumnTypeLength(int index) override { return rows_.ColumnTypeLength(index); }
  std::pair<bool, bool> ColumnTypeNullable(int index) override { return rows_.ColumnTypeNullable(index); }
  PrecisionScale ColumnTypePrecisionScale(int index) override {
    ::quorvex::Rows::PrecisionScale ps = rows_.ColumnTypePrecisionScale(index);
    return {ps.precision, ps.scale, ps.ok};
  }
  std::pair<int32_t, bool> ColumnTypeSQLType(int index) override { return rows_.ColumnTypeSQLType(index); }
  bool SetExactValues() override {
    rows_.SetExactValues();
    return true;
  }

 private:
  conn* owner_;
  ::quorvex::Rows rows_;
};

class UpdateResult final : public sqldrv::ExecResult {
 public:
  explicit UpdateResult(quorvex::Result r) : r_(r) {}
  lorvane::Result<int64_t> LastInsertId() override { return r_.LastInsertId(); }
  lorvane::Result<int64_t> RowsAffected() override { return r_.RowsAffected(); }

 private:
  quorvex::Result r_;
};

class stmt final : public sqldrv::Statement {  // NOLINT(readability-identifier-naming): the design's name
 public:
  stmt(conn* owner, ::quorvex::Stmt s) : owner_(owner), s_(std::move(s)) {}

  int NumInput() override { return s_.NumInput(); }

  lorvane::Result<std::unique_ptr<sqldrv::RowSource>> Query(std::span<const sqldb::Value> args) override {
    std::vector<Value> a = FromLayer(args);
    lorvane::Result<::quorvex::Rows> r = s_.Query(a);
    if (!r.ok()) {
      owner_->NoteError(r.error());
      return r.error();
    }
    return std::unique_ptr<sqldrv::RowSource>(std::make_unique<rows>(owner_, std::move(*r)));
  }

  lorvane::Result<std::unique_ptr<sqldrv::ExecResult>> Exec(std::span<const sqldb::Value> args) override {
    std::vector<Value> a = FromLayer(args);
    lorvane::Result<quorvex::Result> r = s_.Exec(a);
    if (!r.ok()) {
      owner_->NoteError(r.error());
      return r.error();
    }
    return std::unique_ptr<sqldrv::ExecResult>(std::make_unique<UpdateResult>(*r));
  }

  Error Close() override { return s_.Close(); }

 private:
  conn* owner_;
  ::quorvex::Stmt s_;
};

class tx final : public sqldrv::Transaction {  // NOLINT(readability-identifier-naming): the design's name
 public:
  explicit tx(::quorvex::Tx t) : t_(std::move(t)) {}
  Error Commit() override { return t_.Commit(); }
  Error Rollback() override { return t_.Rollback(); }

 private:
  ::quorvex::Tx t_;
};

}  // namespace

void RegisterDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto d = std::make_shared<Driver>();
    // A name taken already means someone registered another driver under
    // it on purpose; that one stays.
    sqldb::Register("intersystems", d).IgnoreError();
    sqldb::Register("iris", d).IgnoreError();
  });
}

lorvane::Result<std::unique_ptr<sqldrv::Conn>> Open(std::string_view dsn, const lorvane::Context& ctx) {
  lorvane::Result<Connector> c = NewConnector(dsn);
  if (!c.ok()) return c.error();
  return c->open(ctx);
}

lorvane::Result<std::unique_ptr<sqldrv::Conn>> Driver::Open(const lorvane::Context& ctx,
                                                            std::string_view dsn) {
  return driver::Open(dsn, ctx);
}

conn::~conn() {
  if (c_) c_->Disconnect();
}

lorvane::Result<std::unique_ptr<sqldrv::Statement>> conn::Prepare(std::string_view query) {
  return std::unique_ptr<sqldrv::Statement>(std::make_unique<stmt>(this, c_->Prepare(query)));
}

Error conn::Close() {
  c_->Disconnect();
  return {};
}

lorvane::Result<std::unique_ptr<sqldrv::Transaction>> conn::Begin() {
  return BeginTx(lorvane::Context::Background(), sqldrv::TxOptions{});
}

lorvane::Result<std::unique_ptr<sqldrv::Transaction>> conn::BeginTx(const lorvane::Context&,
                                                                    sqldrv::TxOptions opts) {
  lorvane::Result<::quorvex::Tx> t = c_->BeginTx(opts.isolation, opts.read_only);
  if (!t.ok()) {
    NoteError(t.error());
    return t.error();
  }
  return std::unique_ptr<sqldrv::Transaction>(std::make_unique<tx>(std::move(*t)));
}

void conn::Interrupt() {
  broken_ = true;
  c_->Interrupt();
}

void conn::NoteError(const Error& err) {
  // The database's own refusal leaves the exchange in step; anything else
  // (a dropped socket, a malformed reply) may not.
  if (err && !err.As<SQLError>()) broken_ = true;
}

}  // namespace quorvex::driver
