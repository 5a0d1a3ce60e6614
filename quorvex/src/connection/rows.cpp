// Row iteration ("FD" refills), column metadata and the Rows adapter.
#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "connection/sql.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"

namespace quorvex {

ResultSet::ResultSet(ConnectionImpl* c) : c_(c) {
  // An update's result: nothing to fetch, so the first Next ends at once
  // instead of asking the server for rows of a statement that has none.
  sql_code_ = codes::kStatusNoMoreData;
}

// Each row holds row_items_ items. With featureOption 1 every row arrives as one packed list item
// holding maxRowItemCount items; otherwise a row is count_ items laid directly in the batch. For
// example, three columns without packing give three items per row. items_ keeps one row's items
// and values_ keeps one value per column; both are reused on every Next.
ResultSet::ResultSet(ConnectionImpl* c, std::vector<Column> columns, StatementFeature sf)
    : c_(c), columns_(std::move(columns)), sf_(sf) {
  count_ = static_cast<int64_t>(columns_.size());
  row_items_ = static_cast<size_t>(sf_.featureOption == 1 ? sf_.maxRowItemCount : count_);
  items_.resize(row_items_);
  values_.resize(columns_.size());
}

// Replaces the consumed batch and restarts reading at its first byte. Next uses the stored status
// to decide whether the server still has rows: kStatusNoMoreData marks this batch as the last one.
void ResultSet::SetBatch(int16_t status, std::string body) {
  sql_code_ = status;
  data_ = std::move(body);
  offset_ = 0;
}

// Sends an "FD" request and waits for its reply. Any status other than OK or no-more-data becomes
// the connection's status error, and the old batch is left in place. The result is true only when
// the new batch holds bytes.
lorvane::Result<bool> ResultSet::FetchMoreData() {
  Message req = NewMessage(codes::kFetchData);
  Message reply;
  if (lorvane::Error err = c_->Exchange(req, reply)) return err;
  const int16_t status = reply.GetStatus();
  if (status != codes::kStatusOK && status != codes::kStatusNoMoreData) return c_->StatusError(status);
  SetBatch(status, reply.TakeBody());
  return !data_.empty();
}

// Reads n consecutive list items from `from`, starting at pos, into items_[0..n) and advances pos
// past them. With strict set, running out of data fails even at the very end of `from`.
lorvane::Error ResultSet::DecodeItems(std::string_view from, size_t& pos, size_t n, bool strict) {
  for (size_t k = 0; k < n; ++k) {
    const size_t before = pos;
    items_[k] = GetListItem(from, pos);
    // Every real item, a null one included, takes at least one byte. Standing
    // still means the item runs past the data: a cut or garbled reply, which
    // would otherwise repeat as endless rows of nulls. A packed row may end
    // early (its remaining items read as null), but not inside an item.
    if (pos == before && (strict || before < from.size()))
      return lorvane::Errorf("malformed rows reply: item %d of a row runs past the data at byte %d",
                             {static_cast<unsigned long long>(k), static_cast<unsigned long long>(before)});
  }
  return {};
}

// A stored status other than OK or no-more-data ends iteration with false rather than an error.
lorvane::Result<bool> ResultSet::Next() {
  if (sql_code_ != codes::kStatusOK && sql_code_ != codes::kStatusNoMoreData) return false;
  // The batch is used up, so refill only if the server did not mark it as the last one. For
  // example, after two rows from an OK batch, the third call fetches again. An empty refill also
  // ends iteration.
  if (offset_ >= data_.size()) {
    if (sql_code_ == codes::kStatusNoMoreData) return false;
    auto more = FetchMoreData();
    if (!more.ok()) return more.error();
    if (!*more) return false;
  }

  // The packed item's own data is decoded from position 0 and not strictly, while offset_ has
  // already moved past the whole row.
  if (sf_.featureOption == 1) {
    const size_t before = offset_;
    const ListItem packed = GetListItem(data_, offset_);
    if (offset_ == before)
      return lorvane::Errorf("malformed rows reply: packed row runs past the data at byte %d",
                             {static_cast<unsigned long long>(before)});
    size_t pos = 0;
    if (lorvane::Error err = DecodeItems(packed.data(), pos, row_items_, /*strict=*/false)) return err;
  } else {
    // A row of no items would never move the offset: the same empty row
    // would come back forever.
    if (row_items_ == 0)
      return lorvane::Errorf("malformed rows reply: %d bytes of rows for a statement without columns",
                             {static_cast<unsigned long long>(data_.size() - offset_)});
    if (lorvane::Error err = DecodeItems(data_, offset_, row_items_, /*strict=*/true)) return err;
  }

  // Each column takes its item through slot_position, which indexes items_ rather than the column
  // order, and is converted by its type code into values_[i].
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& col = columns_[i];
    Value& v = values_[i];
    if (lorvane::Error err = fromODBC(col.column_type, items_[col.slot_position], v, exact_)) return err;
    if (col.column_type == -1 && !v.is_null()) {
      // The value is a stream handle; the handle text must survive while
      // the value's own buffer receives the content.
      handle_.assign(v.text());
      if (lorvane::Error err = c_->FetchStreamInto(handle_, v)) return err;
    }
  }
  return true;
}

// Maps the ODBC SQL type codes to names; the ODBC 2 and ODBC 3 codes for date, time and timestamp
// share a name, and 1093 is the packed-microsecond timestamp. Unknown codes give an empty name.
std::string_view databaseTypeName(int32_t t) {
  switch (t) {
    case -11:
      return "GUID";
    case -10:
      return "WLONGVARCHAR";
    case -9:
      return "WVARCHAR";
    case -8:
      return "WCHAR";
    case -7:
      return "BIT";
    case -6:
      return "TINYINT";
    case -5:
      return "BIGINT";
    case -4:
      return "LONGVARBINARY";
    case -3:
      return "VARBINARY";
    case -2:
      return "BINARY";
    case -1:
      return "LONGVARCHAR";
    case 1:
      return "CHAR";
    case 2:
      return "NUMERIC";
    case 3:
      return "DECIMAL";
    case 4:
      return "INTEGER";
    case 5:
      return "SMALLINT";
    case 6:
      return "FLOAT";
    case 7:
      return "REAL";
    case 8:
      return "DOUBLE";
    case 9:
    case 91:
      return "DATE";
    case 10:
    case 92:
      return "TIME";
    case 11:
    case 93:
    case 1093:
      return "TIMESTAMP";
    default:
      return "";  // VARCHAR (12) included
  }
}

// DATE and TIME codes are not time kinds here: like character and unknown types, they scan as
// text.
ScanKind scanType(int32_t t) {
  switch (t) {
    case -7:
      return ScanKind::kBool;
    case -6:
    case -5:
    case 4:
    case 5:
      return ScanKind::kInt64;
    case -4:
    case -3:
    case -2:
      return ScanKind::kBytes;
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
      return ScanKind::kDouble;
    case 11:
    case 93:
    case 1093:
      return ScanKind::kTime;
    default:
      return ScanKind::kText;
  }
}

// Rebuilds each name with every U+FE52 replaced by '.', so "t﹒x" becomes "t.x". A Rows without a
// result set has no columns.
std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (!rs_) return names;
  static constexpr std::string_view kSmallFullStop = "\xEF\xB9\x92";  // U+FE52
  names.reserve(rs_->Columns().size());
  for (const Column& c : rs_->Columns()) {
    std::string name;
    std::string_view rest = c.name;
    for (size_t at; (at = rest.find(kSmallFullStop)) != std::string_view::npos;) {
      name.append(rest.substr(0, at)).push_back('.');
      rest.remove_prefix(at + kSmallFullStop.size());
    }
    name.append(rest);
    names.push_back(std::move(name));
  }
  return names;
}

// Copies as many values as both spans hold, leaving any extra dest entries untouched. An error or
// the end of the rows passes through unchanged.
lorvane::Result<bool> Rows::Next(std::span<Value> dest) {
  if (!rs_) return false;
  auto more = rs_->Next();
  if (!more.ok() || !*more) return more;
  auto values = rs_->values();
  for (size_t i = 0; i < dest.size() && i < values.size(); ++i) dest[i] = values[i];
  return true;
}

// A null result here, for a missing result set or an index out of range, is what makes each
// ColumnType* accessor give its "unknown" answer.
const Column* Rows::column(int index) const {
  if (!rs_ || index < 0 || static_cast<size_t>(index) >= rs_->Columns().size()) return nullptr;
  return &rs_->Columns()[static_cast<size_t>(index)];
}

std::string_view Rows::ColumnTypeDatabaseTypeName(int index) const {
  const Column* c = column(index);
  return c ? databaseTypeName(c->column_type) : std::string_view();
}

ScanKind Rows::ColumnTypeScanType(int index) const {
  const Column* c = column(index);
  return c ? scanType(c->column_type) : ScanKind::kText;
}

// The pair is (nullable, known): code 0 gives (false, true), code 1 gives (true, true), and any
// other code or a bad index gives (true, false).
std::pair<bool, bool> Rows::ColumnTypeNullable(int index) const {
  const Column* c = column(index);
  if (!c) return {true, false};
  if (c->nullable == 0) return {false, true};
  if (c->nullable == 1) return {true, true};
  return {true, false};
}

// Precision and scale are reported only for the numeric and floating types 2, 3, 6, 7 and 8. Every
// other type gets an empty PrecisionScale.
Rows::PrecisionScale Rows::ColumnTypePrecisionScale(int index) const {
  const Column* c = column(index);
  if (!c) return {};
  switch (c->column_type) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
      return {c->precision, c->scale, true};
    default:
      return {};
  }
}

// A length is given only for character, binary and GUID types with a positive precision; for
// example, code 12 with precision 40 gives {40, true}.
std::pair<int64_t, bool> Rows::ColumnTypeLength(int index) const {
  const Column* c = column(index);
  if (!c || c->precision <= 0) return {0, false};
  switch (c->column_type) {
    case 1:
    case 12:
    case -1:
    case -2:
    case -3:
    case -4:
    case -8:
    case -9:
    case -10:
    case -11:
      return {c->precision, true};
    default:
      return {0, false};
  }
}

// Returns the column's raw type code, with true whenever the index is valid.
std::pair<int32_t, bool> Rows::ColumnTypeSQLType(int index) const {
  const Column* c = column(index);
  if (!c) return {0, false};
  return {c->column_type, true};
}

}  // namespace quorvex
