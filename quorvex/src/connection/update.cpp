// Updates: "DU" and "PU" batches, their replies, and the statement hints
// of Connection::Exec.
#include <string>

#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "connection/sql.h"
#include "quorvex/connection.h"
#include "quorvex/sql_error.h"

namespace quorvex {
namespace {

// A parameter description is at least four one-byte items.
constexpr size_t kMinParameterBytes = 4;
// The raw field that opens a packed "PU".
constexpr std::string_view kPackedHead("\x01\x00\x00\x00", 4);

constexpr std::string_view kSeparator = ";\n";
constexpr std::string_view kHintMark = "-- ";

// Items 4 to 8 of "DU": everything after the statement and its n pairs.
void WriteValues(Message& req, std::span<const Value> set) {
  req.Set("");
  req.Set(codes::kUpdateValuesItem1);
  req.Set(codes::kUpdateValuesItem2);
  req.Set(static_cast<int64_t>(set.size()));
  for (const Value& v : set) req.Set(toODBC(v));
}

void WriteDirectUpdate(Message& req, std::string_view sql, std::span<const Value> set) {
  req.SetSQLText(sql);
  req.Set(static_cast<int64_t>(set.size()));
  for (size_t i = 0; i < set.size(); ++i) {
    req.Set(codes::kParameterDescriptor);
    req.Set(codes::kUpdateParameterDescriptor2);
  }
  WriteValues(req, set);
}

// Fast insert: the values travel as one byte-string item of their wire forms.
void WritePackedUpdate(Message& req, std::span<const Value> set, const UpdateInfo& info,
                       std::string& packed) {
  req.AddRaw(kPackedHead);
  req.Set("");
  req.Set(codes::kUpdateValuesItem1);
  if (info.empty_head) {
    req.Set(codes::kPackedUpdateEmptyHeadItem);
    req.Set("");
  } else {
    req.Set(codes::kPackedUpdateItem);
  }
  packed.clear();
  for (const Value& v : set) NewListItem(toODBC(v)).Dump(packed);
  for (const std::string& extra : info.extra_values) NewListItem(toODBC(Value::Text(extra))).Dump(packed);
  req.Set(Bytes(packed));
}

}  // namespace

int64_t checkStatementFeature(Message& reply) {
  int64_t feature = 0;
  reply.Get(feature);
  int64_t ignored = 0;
  if (feature == 1 || feature == 2) reply.Get(ignored);
  if (feature == 2) reply.Get(ignored);
  return feature;
}

lorvane::Error getParameterInfo(Message& reply, UpdateInfo& info) {
  int64_t count = 0;
  reply.Get(count);
  const size_t remaining = reply.body().size() - reply.offset();
  if (count < 0 || static_cast<uint64_t>(count) > remaining / kMinParameterBytes)
    return lorvane::Errorf("invalid update reply: %d parameter descriptions in %d bytes",
                           {static_cast<long long>(count), static_cast<unsigned long long>(remaining)});
  for (int64_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) reply.GetAny();  // three integers and one further item
    if (info.fast_insert) {
      // A bool, an integer and two texts; the first parameter carries one text more; then one text.
      for (int k = 0; k < 4; ++k) reply.GetAny();
      if (i == 0) reply.GetAny();
      reply.GetAny();
    }
  }
  int64_t flags = 0;
  reply.Get(flags);
  info.prepared = (flags & 1) != 0;
  if (info.fast_insert) {
    const std::string_view list = reply.GetAny().data();
    size_t pos = 0;
    const ListItem head = GetListItem(list, pos);
    info.empty_head = head.IsEmpty();
    while (pos < list.size()) {
      const size_t before = pos;
      const ListItem item = GetListItem(list, pos);
      if (pos == before) break;  // a truncated item: nothing more to read
      // Read as text, like every other reply field: an integer 5 comes back as "5".
      if (!item.IsNull())
        item.asString(info.extra_values.emplace_back()).IgnoreError();  // any item has a text
    }
  }
  return {};
}

lorvane::Result<Result> Connection::DirectUpdate(std::string_view sql, std::span<const Value> args) {
  const FormattedQuery query = FormatQuery(sql, args);
  const size_t n = static_cast<size_t>(query.count);
  // n is 0 only without arguments; then one batch carries none.
  const size_t batches = n == 0 ? 1 : args.size() / n;
  ConnectionImpl& wire = *impl_;
  const uint32_t id = wire.statementId();
  int64_t total = 0;
  UpdateInfo info;
  std::string packed;

  for (size_t b = 0; b < batches; ++b) {
    const std::span<const Value> set = n == 0 ? std::span<const Value>() : args.subspan(b * n, n);
    const bool prepared = b > 0 && info.prepared;
    Message req = NewMessage(prepared ? codes::kPreparedUpdate : codes::kDirectUpdate);
    req.header().SetStatementId(id);
    if (!prepared)
      WriteDirectUpdate(req, query.text, set);
    else if (info.fast_insert)
      WritePackedUpdate(req, set, info, packed);
    else
      WriteValues(req, set);

    Message reply;
    if (lorvane::Error err = wire.Exchange(req, reply)) return err;
    const int16_t status = reply.GetStatus();
    if (status != codes::kStatusOK && status != codes::kStatusNoMoreData) return wire.StatusError(status);
    if (b == 0) {
      if (IsOptionFastInsert()) info.fast_insert = (checkStatementFeature(reply) & 2) != 0;
      if (lorvane::Error err = getParameterInfo(reply, info)) return err;
    }
    // Servers leave the count out of some replies ("START TRANSACTION"):
    // a missing or unreadable count reads as 0.
    int64_t affected = 0;
    reply.Get(affected);
    total += affected;
  }
  return Result(this, total);
}

lorvane::Result<Result> Connection::Exec(std::string_view sql, std::span<const Value> args) {
  std::string statement(sql);
  std::string_view hint;
  // Exactly one ";\n": the statement, then text that may carry a "-- " hint.
  if (size_t at = sql.find(kSeparator);
      at != std::string_view::npos &&
      sql.find(kSeparator, at + kSeparator.size()) == std::string_view::npos) {
    statement.assign(sql.substr(0, at));
    const std::string_view rest = sql.substr(at + kSeparator.size());
    if (size_t mark = rest.find(kHintMark); mark != std::string_view::npos) {
      hint = rest.substr(mark + kHintMark.size());
      hint = hint.substr(0, hint.find(kHintMark));
    }
    if (hint.find("ON CONFLICT UPDATE") != std::string_view::npos) {
      static constexpr std::string_view kInsertInto = "INSERT INTO";
      if (size_t ins = statement.find(kInsertInto); ins != std::string::npos)
        statement.replace(ins, kInsertInto.size(), "INSERT OR UPDATE");
      hint = {};
    }
  }
  auto result = DirectUpdate(statement, args);
  // The hint forgives what the server refused (a duplicate key...), not a
  // broken connection or reply: those would otherwise pass for a conflict.
  if (!result.ok() && result.error().As<SQLError>() != nullptr &&
      hint.find("ON CONFLICT DO NOTHING") != std::string_view::npos)
    return Result(this, 0);
  return result;
}

}  // namespace quorvex
