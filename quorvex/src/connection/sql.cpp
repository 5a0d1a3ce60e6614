// Queries: routing, the "DQ" exchange, statement descriptions, error texts
// ("OE"), long values ("JS") and value conversion in both directions.
#include "connection/sql.h"

#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "connection/odbc_time.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "quorvex/sql_error.h"

namespace quorvex {
namespace {

// Column descriptions take at least this many bytes each (ten one-byte items),
// so a count above remaining/kMinColumnBytes cannot be genuine.
constexpr size_t kMinColumnBytes = 10;
// A packed row is one item of at most 65,534 payload bytes.
constexpr int64_t kMaxRowItems = 65534;

int32_t MapColumnType(int64_t t) {
  switch (t) {
    case 9:
      return 91;
    case 10:
      return 92;
    case 11:
      return 93;
    default:
      return static_cast<int32_t>(t);
  }
}

bool EmptyPayload(const ListItem& item) { return item.data().empty(); }

// Every column's item must lie within a row of a sane number of items.
lorvane::Error CheckRowLayout(const StatementFeature& sf, const std::vector<Column>& columns) {
  const int64_t row_items = sf.featureOption == 1 ? sf.maxRowItemCount : static_cast<int64_t>(columns.size());
  if (row_items < 0 || row_items > kMaxRowItems)
    return lorvane::Errorf("invalid statement description: %d items per row",
                           {static_cast<long long>(row_items)});
  for (const Column& c : columns)
    if (c.slot_position < 0 || c.slot_position >= row_items)
      return lorvane::Errorf("invalid statement description: column %q at item %d of a %d-item row",
                             {c.name, c.slot_position, static_cast<long long>(row_items)});
  return {};
}

}  // namespace

HostValue toODBC(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kBool:
      return int64_t{arg.as_bool() ? 1 : 0};
    case Value::Kind::kInt64:
      return arg.as_int64();
    case Value::Kind::kFloat:
      return arg.as_float();
    case Value::Kind::kDouble:
      return arg.as_double();
    case Value::Kind::kText:
      if (arg.text().empty()) return std::string(1, '\0');
      return arg.text();
    case Value::Kind::kBytes:
      return Bytes(arg.text());
    case Value::Kind::kTime:
      return FormatTimestamp(arg.time());
  }
  return std::string();
}

void writeParameters(Message& req, std::span<const Value> args) {
  const auto m = static_cast<int64_t>(args.size());
  req.Set(m);
  for (size_t i = 0; i < args.size(); ++i) {
    req.Set(codes::kParameterDescriptor);
    req.Set(codes::kQueryParameterDescriptor2);
  }
  req.Set(codes::kQueryParametersItem);
  req.Set(m);
  for (const Value& arg : args) req.Set(toODBC(arg));
}

StatementFeature statementFeature(Message& reply) {
  StatementFeature sf;
  reply.Get(sf.featureOption);
  if (sf.featureOption == 2) reply.Get(sf.msgCount);
  if (sf.featureOption == 1 || sf.featureOption == 2) reply.Get(sf.maxRowItemCount);
  return sf;
}

lorvane::Result<std::vector<Column>> getColumns(Message& reply, int64_t feature_option) {
  int64_t n = 0;
  reply.Get(n);
  const size_t remaining = reply.body().size() - reply.offset();
  if (n < 0 || static_cast<uint64_t>(n) > remaining / kMinColumnBytes)
    return lorvane::Errorf("invalid statement description: %d columns in %d bytes",
                           {static_cast<long long>(n), static_cast<unsigned long long>(remaining)});
  std::vector<Column> columns(static_cast<size_t>(n));
  for (size_t i = 0; i < columns.size(); ++i) {
    Column& c = columns[i];
    reply.Get(c.name);
    int64_t type = 0;
    reply.Get(type);
    c.column_type = MapColumnType(type);
    reply.Get(c.precision);
    reply.Get(c.scale);
    reply.Get(c.nullable);
    reply.Get(c.label);
    reply.Get(c.table_name);
    reply.Get(c.schema);
    reply.Get(c.catalog);
    // The flags are raw bytes, one flag each; read the payload, not a text.
    const std::string_view flags = reply.GetAny().data();
    auto flag = [&](size_t k) { return flags.size() > k && flags[k] == 1; };
    c.is_auto_increment = flag(0);
    c.is_case_sensitive = flag(1);
    c.is_currency = flag(2);
    c.is_read_only = flag(3);
    c.is_row_id = flags.size() >= 12 && flag(11);
    if (feature_option & 1) {
      int64_t slot = 0;
      reply.Get(slot);
      c.slot_position = static_cast<int32_t>(slot - 1);
    } else {
      c.slot_position = static_cast<int32_t>(i);
    }
  }
  return columns;
}

void parameterInfo(Message& reply) {
  int64_t ignored = 0;
  reply.Get(ignored);
  reply.Get(ignored);
}

lorvane::Error fromODBC(int32_t column_type, const ListItem& item, Value& out, bool exact) {
  if (item.IsNull() || item.IsEmpty()) {
    out.SetNull();
    return {};
  }
  if (exact) {
    switch (column_type) {
      case 2:  // NUMERIC
      case 3:  // DECIMAL
        return item.AsDecimal(out.ResetText());
      case -2:  // BINARY
      case -4:  // LONGVARBINARY
        out.SetBytes(item.data());
        return {};
      default:
        break;
    }
  }
  switch (column_type) {
    case -11:  // GUID
    case -1:   // LONGVARCHAR: the text is a stream handle, resolved by the caller
      if (EmptyPayload(item))
        out.SetNull();
      else
        item.asString(out.ResetText()).IgnoreError();  // any item has a text
      return {};
    case -7: {  // BIT
      int64_t v = 0;
      item.asInt(v).IgnoreError();  // not a number: 0, false
      out.SetBool(v != 0);
      return {};
    }
    case -6:    // TINYINT
    case 4:     // INTEGER
    case 5:     // SMALLINT
    case -5: {  // BIGINT
      // A text that is not a number yields 0, as the server's own drivers do.
      int64_t v = 0;
      item.asInt(v).IgnoreError();
      out.SetInt64(v);
      return {};
    }
    case -3:  // VARBINARY: the payload is the value, byte for byte (a text
              // reading would widen every byte above 0x7F to two)
      out.SetBytes(item.data());
      return {};
    case 2:    // NUMERIC
    case 3:    // DECIMAL
    case 8: {  // DOUBLE
      double v = 0;
      if (lorvane::Error err = item.Get(v)) return err;
      out.SetDouble(v);
      return {};
    }
    case 6:    // FLOAT
    case 7: {  // REAL
      float v = 0;
      if (lorvane::Error err = item.Get(v)) return err;
      out.SetFloat(v);
      return {};
    }
    case 12: {  // VARCHAR
      if (EmptyPayload(item)) {
        out.SetNull();
        return {};
      }
      std::string& text = out.ResetText();
      // Texts, nearly always, go straight to the conversion.
      if (item.itemType() == ListItemType::kString8 || item.itemType() == ListItemType::kString16)
        item.getString(text);
      else
        item.asString(text).IgnoreError();  // any item has a text
      // The server sends the empty text as one U+0000 (plain empty means NULL).
      if (text.size() == 1 && text[0] == '\0') text.clear();
      return {};
    }
    case 93: {  // TIMESTAMP
      // A one-byte-per-character text is parsed where it lies: a valid
      // timestamp is ASCII, which reads the same before and after the
      // conversion to UTF-8, and any other byte fails either way.
      std::optional<Timestamp> t;
      if (item.itemType() == ListItemType::kString8) t = ParseTimestamp(item.data());
      if (!t) {
        std::string& text = out.ResetText();
        item.asString(text).IgnoreError();  // a text that fails to parse is the error
        t = ParseTimestamp(text);
        if (!t) return lorvane::Errorf("parsing time %q: not a valid TIMESTAMP", {text});
      }
      out.SetTime(*t, Value::Zone::kUTC);
      return {};
    }
    case 1093: {
      if (EmptyPayload(item)) {
        out.SetNull();
        return {};
      }
      // Parsed where it lies, as for TIMESTAMP.
      if (item.itemType() == ListItemType::kString8) {
        if (auto t = ParseTimestamp(item.data(), /*exact_nine_fraction=*/true)) {
          out.SetTime(*t, Value::Zone::kUTC);
          return {};
        }
      }
      int64_t v = 0;
      if (item.asInt(v)) v = 0;
      out.SetTime(FromPackedMicros(v), Value::Zone::kLocal);
      return {};
    }
    default:  // CHAR, wide texts, binaries, DATE, TIME, unknown codes
      item.asString(out.ResetText()).IgnoreError();  // any item has a text
      return {};
  }
}

lorvane::Result<std::string> ConnectionImpl::getErrorInfo(int16_t sql_code) {
  Message req = NewMessage(codes::kGetErrorInfo);
  req.Set(sql_code);
  Message reply;
  if (lorvane::Error err = Exchange(req, reply)) return err;
  std::string text;
  reply.Get(text);
  return text;
}

lorvane::Error ConnectionImpl::StatusError(int16_t sql_code) {
  auto text = getErrorInfo(sql_code);
  if (!text.ok()) return text.error();
  return NewSQLError(sql_code, std::move(text).value());
}

lorvane::Error ConnectionImpl::FetchStreamInto(std::string_view handle, Value& out) {
  Message req = NewMessage(codes::kFetchStream);
  req.header().SetStatementId(statementId());
  req.Set(handle);
  req.Set(codes::kFetchStreamItem);
  Message reply;
  if (lorvane::Error err = Exchange(req, reply)) return err;
  // The body is the content itself, raw; hand its buffer over instead of copying.
  std::string body = reply.TakeBody();
  out.ResetText().swap(body);
  return {};
}

lorvane::Result<Value> ConnectionImpl::FetchStream(std::string_view handle, bool as_bytes) {
  Value v;
  if (lorvane::Error err = FetchStreamInto(handle, v)) return err;
  if (as_bytes) return Value::Bytes(v.text());
  return v;
}

lorvane::Result<std::unique_ptr<ResultSet>> Connection::Query(std::string_view sql,
                                                              std::span<const Value> args) {
  // "update;\nquery": exactly one separator splits the text in two.
  static constexpr std::string_view kSeparator = ";\n";
  if (size_t at = sql.find(kSeparator);
      at != std::string_view::npos &&
      sql.find(kSeparator, at + kSeparator.size()) == std::string_view::npos) {
    auto updated = DirectUpdate(sql.substr(0, at), args);
    if (!updated.ok()) return updated.error();
    sql = sql.substr(at + kSeparator.size());
    args = {};
  }
  if (isUpdateQuery(sql)) {
    auto updated = DirectUpdate(sql, args);
    if (!updated.ok()) return updated.error();
    return std::unique_ptr<ResultSet>(new ResultSet(impl_.get()));
  }
  return DirectQuery(sql, args);
}

lorvane::Result<std::unique_ptr<ResultSet>> Connection::DirectQuery(std::string_view sql,
                                                                    std::span<const Value> args) {
  FormattedQuery query = FormatQuery(sql, args);
  Message req = NewMessage(codes::kDirectQuery);
  ConnectionImpl& wire = *impl_;
  req.header().SetStatementId(wire.statementId());
  req.SetSQLText(query.text);
  writeParameters(req, args);
  req.Set(wire.query_timeout_);
  req.Set(wire.max_rows_per_fetch_);

  Message reply;
  if (lorvane::Error err = wire.Exchange(req, reply)) return err;
  int16_t status = reply.GetStatus();
  if (status != codes::kStatusOK && status != codes::kStatusNoMoreData) return wire.StatusError(status);

  StatementFeature sf = statementFeature(reply);
  auto columns = getColumns(reply, sf.featureOption);
  parameterInfo(reply);
  const lorvane::Error invalid = columns.ok() ? CheckRowLayout(sf, *columns) : columns.error();

  // The first rows follow unasked. They are read even after a description
  // that cannot be used: left on the socket, they would be taken as the
  // reply to the connection's next request.
  Message rows;
  if (lorvane::Error err = wire.Receive(rows)) return err;
  if (invalid) return invalid;
  auto rs = std::unique_ptr<ResultSet>(new ResultSet(&wire, std::move(columns).value(), sf));
  status = rows.GetStatus();
  // An error status here would otherwise read as an empty result: a table
  // that failed to read must not look like a table without rows.
  if (status != codes::kStatusOK && status != codes::kStatusNoMoreData) return wire.StatusError(status);
  rs->SetBatch(status, rows.TakeBody());
  return rs;
}

}  // namespace quorvex
