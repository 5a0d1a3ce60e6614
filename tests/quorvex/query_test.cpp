// Queries and result sets against the test double: every column type, row
// batches, long texts, SQL errors, wire counts and broken replies.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection_impl.h"
#include "memory_stream.h"
#include "native_double.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "quorvex/sql_error.h"
#include "utc_seconds.h"
#include "wire_bytes.h"
#include "tools/iris_native/wire_codec.h"

namespace quorvex {
namespace {

using testing::B;
using testing::NativeDouble;

// Connects with fixed credentials and records any failure in the test; on failure the caller gets
// nullptr.
std::unique_ptr<Connection> Login(NativeDouble& db) {
  auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// All rows of a query, or the error that ended it (rows read so far kept).
struct Drained {
  std::vector<std::vector<Value>> rows;
  lorvane::Error error;
};
// Calls Next until it reports no more rows or an error. The 100000-step cap turns an iteration
// that never ends into a test failure instead of a hang.
Drained Drain(ResultSet& rs) {
  Drained d;
  for (int guard = 0; guard < 100000; ++guard) {
    auto more = rs.Next();
    if (!more.ok()) {
      d.error = more.error();
      return d;
    }
    if (!*more) return d;
    // Copies the current row's values before the next call to Next.
    d.rows.emplace_back(rs.values().begin(), rs.values().end());
  }
  ADD_FAILURE() << "iteration does not end";
  return d;
}

// For i = 1 the row is id 1, "person 1", 1971-01-02 12:00:00 UTC and the text "2024-01-11". The
// day comes from 1 + i % 9 and the order date from 10 + i.
std::vector<std::vector<Value>> PeopleRows() {
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 7; ++i)
    rows.push_back({Value::Int64(i), Value::Text("person " + std::to_string(i)),
                    Value::Time(Timestamp{testing::UTCSeconds(1970 + i, 1, 1 + i % 9, 12, 0, 0), 0}),
                    Value::Text("2024-01-" + std::to_string(10 + i))});
  return rows;
}

// Checks the column metadata and every value of AllTypes, then the JS requests that fetched its
// long texts.
TEST(QueryTest, SelectsEveryColumnType) {
  NativeDouble db;
  auto conn = Login(db);
  auto rs = conn->Query("SELECT * FROM SQLUser.AllTypes", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();

  const auto& cols = (*rs)->Columns();
  // AllTypes has 24 columns and three rows: one of values, one of nulls after column 0, and one of
  // edge values.
  ASSERT_EQ(cols.size(), 24u);
  EXPECT_EQ(cols[0].name, "Guid");
  EXPECT_TRUE(cols[0].is_auto_increment);
  EXPECT_TRUE(cols[0].is_case_sensitive);
  EXPECT_FALSE(cols[0].is_currency);
  EXPECT_TRUE(cols[0].is_read_only);
  EXPECT_TRUE(cols[0].is_row_id);
  EXPECT_FALSE(cols[1].is_case_sensitive);
  EXPECT_EQ(cols[0].table_name, "AllTypes");
  EXPECT_EQ(cols[0].schema, "SQLUser");
  EXPECT_EQ(cols[19].column_type, 91);  // DATE sent as 9
  EXPECT_EQ(cols[20].column_type, 92);  // TIME sent as 10
  EXPECT_EQ(cols[21].column_type, 93);  // TIMESTAMP sent as 11
  EXPECT_EQ(cols[12].precision, 10);
  EXPECT_EQ(cols[12].scale, 2);

  Drained d = Drain(**rs);
  ASSERT_FALSE(d.error) << d.error.message();
  ASSERT_EQ(d.rows.size(), 3u);

  // 428 characters: the 28-character prefix plus forty copies of ten letters.
  const std::string long_text = "Long text through a stream: " + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "abcdefghij";
    return s;
  }();
  const std::vector<Value> first = {
      Value::Text("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
      Value::Text("wide long \u2603"),
      Value::Text("wide \u20ac"),
      Value::Text("\u03a9"),
      Value::Bool(true),
      Value::Int64(7),
      Value::Int64(9007199254740993),
      Value::Text("lvb"),
      Value::Bytes(B({0x00, 0xFF, 0x80, 0x41})),  // VARBINARY, byte for byte
      Value::Text("bin"),
      Value::Text(long_text),
      Value::Text("c"),
      Value::Double(123.45),
      Value::Double(-0.5),
      Value::Int64(42),
      Value::Int64(-3),
      Value::Float(1.5f),
      Value::Float(0.25f),
      Value::Double(0.1),
      Value::Text("2024-03-05"),
      Value::Text("07:08:09"),
      Value::Time(Timestamp{testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 500000000}),
      Value::Text("h\u00e9llo"),
      Value::Time(Timestamp{1, 0}, Value::Zone::kLocal),
  };
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(d.rows[0][i], first[i]) << cols[i].name;

  // Column 0 is skipped; every other column of the second row must come back null.
  for (size_t i = 1; i < d.rows[1].size(); ++i)
    EXPECT_TRUE(d.rows[1][i].is_null()) << cols[i].name << " " << d.rows[1][i].DebugString();

  const auto& third = d.rows[2];
  EXPECT_EQ(third[4], Value::Bool(false));
  EXPECT_EQ(third[6], Value::Int64(-1));
  EXPECT_EQ(third[18], Value::Double(-2.5));
  EXPECT_EQ(third[22], Value::Text(""));  // VARCHAR sent as U+0000
  EXPECT_EQ(third[23], Value::Time(Timestamp{testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 123456789}));

  // Long texts came through "JS", each with a fresh statement id after the DQ's 0.
  std::vector<uint32_t> stream_ids;
  // Scans the requests the double logged; each JS body holds a handle text starting with "LV:" and
  // then the integer -1.
  for (const auto& r : db.server().received())
    if (r.code == "JS") {
      stream_ids.push_back(r.statement_id);
      size_t pos = 0;
      iris_native::Item handle, minus_one;
      ASSERT_TRUE(iris_native::ReadItem(r.body, pos, handle));
      ASSERT_TRUE(iris_native::ReadItem(r.body, pos, minus_one));
      EXPECT_EQ(iris_native::ItemText(handle).rfind("LV:", 0), 0u);
      EXPECT_EQ(iris_native::ItemInt(minus_one), -1);
    }
  EXPECT_EQ(stream_ids, (std::vector<uint32_t>{1, 2}));
}

// The double logs every request with its code, count and statement id, and the test compares that
// log after both queries.
TEST(QueryTest, FetchesInBatchesWithRunningCountsAndIds) {
  NativeDouble db;
  auto conn = Login(db);
  // Three rows per fetch and a timeout of 30; both show up in the DQ body checked below.
  conn->SetMaxRowsPerFetch(3);
  conn->SetQueryTimeout(30);
  auto rs = conn->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  Drained d = Drain(**rs);
  ASSERT_FALSE(d.error) << d.error.message();
  // Seven rows spread over three replies still read as PeopleRows, in order.
  EXPECT_EQ(d.rows, PeopleRows());

  // A second query on the same connection takes the next count and id.
  auto again = conn->Query("SELECT * FROM SQLUser.Empty", {});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(Drain(**again).rows.empty());

  auto got = db.server().received();
  struct Seen {
    std::string code;
    uint32_t count, id;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  seen.reserve(got.size());
  for (const auto& r : got) seen.push_back({r.code, r.count, r.statement_id});
  // 7 rows in batches of 3: DQ brings 3, two FD bring 3 and 1 (status 100),
  // and nothing more is asked; the empty table needs no FD at all.
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {"HS", 0, 0}, {"CN", 1, 0}, {"DQ", 2, 0}, {"FD", 3, 0}, {"FD", 4, 0}, {"DQ", 5, 1}}));
  EXPECT_EQ(got[3].body, "");

  // The DQ body: SQL text (piece count, one piece), no parameters, timeout, rows per fetch.
  std::string want;
  iris_native::PutInt(want, 1);
  iris_native::PutText(want, "SELECT * FROM SQLUser.People");
  iris_native::PutInt(want, 0);
  iris_native::PutInt(want, 1);
  iris_native::PutInt(want, 0);
  iris_native::PutInt(want, 30);
  iris_native::PutInt(want, 3);
  EXPECT_EQ(testing::Hex(got[2].body), testing::Hex(want));
}

TEST(QueryTest, ConnectionsRunConcurrently) {
  NativeDouble db;
  // Each thread opens its own connection and writes only its own slot in rows and errors. The
  // joins finish those writes before the checks read them.
  constexpr int kConnections = 4;
  std::vector<size_t> rows(kConnections);
  std::vector<std::string> errors(kConnections);
  std::vector<std::thread> threads;
  threads.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i)
    threads.emplace_back([&, i] {
      auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
      if (!conn.ok()) {
        errors[i] = conn.error().message();
        return;
      }
      (*conn)->SetMaxRowsPerFetch(2);
      auto rs = (*conn)->Query("SELECT * FROM SQLUser.PackedPeople", {});
      if (!rs.ok()) {
        errors[i] = rs.error().message();
        return;
      }
      Drained d = Drain(**rs);
      rows[i] = d.rows.size();
      // An empty message means Drain ended without an error.
      errors[i] = d.error.message();
      (*conn)->Disconnect();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(rows[i], 7u) << i;
  }
}

TEST(QueryTest, PackedRowsFollowSlotPositions) {
  NativeDouble db;
  auto conn = Login(db);
  conn->SetMaxRowsPerFetch(2);
  auto rs = conn->Query("select * from sqluser.packedpeople", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  // featureOption 1 marks packed rows, where column 0 is read from slot 3. Decoded by slot, they
  // must equal the plain People rows.
  EXPECT_EQ((*rs)->feature().featureOption, 1);
  EXPECT_EQ((*rs)->Columns()[0].slot_position, 3);
  Drained d = Drain(**rs);
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(d.rows, PeopleRows());
}

TEST(QueryTest, UnknownTableIsAnSQLErrorAndTheConnectionGoesOn) {
  NativeDouble db;
  auto conn = Login(db);
  auto rs = conn->Query("SELECT * FROM SQLUser.Nope", {});
  ASSERT_FALSE(rs.ok());
  const auto* sql = rs.error().As<SQLError>();
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->SQLCode, -30);
  EXPECT_EQ(sql->Message, "Table 'SQLUSER.NOPE' not found");
  EXPECT_EQ(rs.error().message(), "Error Code: -30, Message: Table 'SQLUSER.NOPE' not found");

  auto got = db.server().received();
  // HS, CN, the failed DQ, and the OE request that fetched the error text, sent with count 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].code, "OE");
  EXPECT_EQ(got[3].count, 3u);
  // The error code -30 as an int16 item: length 03, type 05, byte E2.
  EXPECT_EQ(got[3].body, B({0x03, 0x05, 0xE2}));

  // The connection stays usable after an SQL error.
  auto next = conn->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(Drain(**next).rows.size(), 7u);
}

TEST(QueryTest, RoutesUpdatesAwayFromDirectQuery) {
  NativeDouble db;
  auto conn = Login(db);
  // Leading white space, mixed case, and a multi-statement text that opens with UPDATE all go out
  // as DU.
  for (const char* sql : {"  insert into T values (1)", "TrUnCaTe TABLE T",
                          "UPDATE T SET A = 1;\nSELECT * FROM SQLUser.People"}) {
    auto rs = conn->Query(sql, {});
    ASSERT_TRUE(rs.ok()) << sql << ": " << rs.error().message();
  }
  auto updates = db.server().received();
  ASSERT_EQ(updates.size(), 6u);  // HS, CN, DU, DU, DU, DQ
  for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(updates[i].code, "DU");
  EXPECT_EQ(updates[5].code, "DQ");
  // A common table expression is a query, whatever it does.
  auto rs = conn->Query("WITH x AS (SELECT 1) INSERT INTO T SELECT * FROM x", {});
  // The double refuses this statement, so an OE request follows its DQ.
  ASSERT_FALSE(rs.ok());
  ASSERT_NE(rs.error().As<SQLError>(), nullptr);
  auto got = db.server().received();
  ASSERT_EQ(got.size(), 8u);  // ..., DQ, OE
  EXPECT_EQ(got[6].code, "DQ");
}

// Five arguments of different kinds are rewritten into :%qpar placeholders. The double then
// refuses the WHERE clause, so only the body that was sent is checked.
TEST(QueryTest, SendsRewrittenPlaceholdersAndParameters) {
  NativeDouble db;
  auto conn = Login(db);
  const Value args[] = {Value::Int64(-129), Value::Null(), Value::Text(""), Value::Bool(true),
                        Value::Time(Timestamp{testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 5})};
  auto rs = conn->Query("SELECT * FROM T WHERE A=? AND B=? AND C=? AND D=? AND E=?", args);
  ASSERT_FALSE(rs.ok());  // the double runs no WHERE clauses

  std::string want;
  iris_native::PutInt(want, 1);
  iris_native::PutText(want,
                       "SELECT * FROM T WHERE A= :%qpar(1)  AND B= :%qpar(2)  AND C= :%qpar(3)  "
                       "AND D= :%qpar(4)  AND E= :%qpar(5) ");
  // After the text come the parameter count 5, the same pair of integers for each parameter, and
  // then 1 and 5 ahead of the five values.
  iris_native::PutInt(want, 5);
  for (int i = 0; i < 5; ++i) {
    iris_native::PutInt(want, 99);
    iris_native::PutInt(want, 4);
  }
  iris_native::PutInt(want, 1);
  iris_native::PutInt(want, 5);
  iris_native::PutInt(want, -129);
  want += B({0x02, 0x01});        // null: the empty text
  want += B({0x03, 0x01, 0x00});  // empty text: one U+0000
  // true is sent as the integer 1, and the timestamp as nine-digit UTC text.
  iris_native::PutInt(want, 1);
  iris_native::PutText(want, "2024-03-05 07:08:09.000000005");
  // The last two integers are 0 and 0, in the places where the batch test sent its timeout 30 and
  // rows per fetch 3.
  iris_native::PutInt(want, 0);
  iris_native::PutInt(want, 0);
  auto got = db.server().received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(testing::Hex(got[2].body), testing::Hex(want));
}

TEST(RowsTest, ColumnNamesAndTypes) {
  NativeDouble db;
  auto conn = Login(db);
  auto people = conn->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_TRUE(people.ok());
  // Rows wraps a result set for column metadata and for Next into a caller's vector sized to the
  // column count.
  Rows rows = ConnectionImpl::MakeRows(conn.get(), std::move(people).value());
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"ID", "Name", "Born", "Order.Date"}));
  std::vector<Value> dest(4);
  auto more = rows.Next(dest);
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ(dest, PeopleRows()[0]);
  // Close reports no error on a result set read only part-way.
  EXPECT_FALSE(rows.Close());

  auto all = conn->Query("SELECT * FROM SQLUser.AllTypes", {});
  ASSERT_TRUE(all.ok());
  Rows r = ConnectionImpl::MakeRows(conn.get(), std::move(all).value());
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(22), "");  // VARCHAR has no name
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(21), "TIMESTAMP");
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(23), "TIMESTAMP");  // 1093
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(99), "");
  EXPECT_EQ(r.ColumnTypeScanType(16), ScanKind::kDouble);  // FLOAT, though values are single
  EXPECT_EQ(r.ColumnTypeScanType(4), ScanKind::kBool);
  EXPECT_EQ(r.ColumnTypeScanType(21), ScanKind::kTime);
  EXPECT_EQ(r.ColumnTypeScanType(8), ScanKind::kBytes);
  // Index -1 is out of range and scans as text.
  EXPECT_EQ(r.ColumnTypeScanType(-1), ScanKind::kText);
  // The pair is (nullable, known): column 0 is not nullable, and index 24, past the 24 columns,
  // gives (true, false).
  EXPECT_EQ(r.ColumnTypeNullable(0), std::make_pair(false, true));
  EXPECT_EQ(r.ColumnTypeNullable(1), std::make_pair(true, true));
  EXPECT_EQ(r.ColumnTypeNullable(24), std::make_pair(true, false));
  auto ps = r.ColumnTypePrecisionScale(12);
  EXPECT_TRUE(ps.ok);
  EXPECT_EQ(ps.precision, 10);
  EXPECT_EQ(ps.scale, 2);
  EXPECT_FALSE(r.ColumnTypePrecisionScale(14).ok);  // INTEGER
  // VARCHAR column 22 has length 50; INTEGER and out-of-range columns report no length.
  EXPECT_EQ(r.ColumnTypeLength(22), std::make_pair(int64_t{50}, true));
  EXPECT_EQ(r.ColumnTypeLength(14), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(r.ColumnTypeLength(1000), std::make_pair(int64_t{0}, false));

  // A Rows made from no result set has no columns and answers as for an out-of-range index.
  Rows none = ConnectionImpl::MakeRows(conn.get(), nullptr);
  EXPECT_TRUE(none.Columns().empty());
  EXPECT_EQ(none.ColumnTypeNullable(0), std::make_pair(true, false));
}

// A broken peer ends the iteration with an error: never a crash, a hang, a
// read past a buffer, or endless rows of nulls.
TEST(QueryTest, BrokenRepliesEndIterationWithAnError) {
  using Kind = iris_native::Faults::Kind;
  struct Case {
    const char* name;
    const char* table;
    iris_native::Faults faults;
    size_t rows_before;  // rows delivered before the error
  } cases[] = {
      {"close mid-stream", "SQLUser.People", {Kind::kNone, 0, 4, 0, "", "", 0}, 3},
      {"truncated reply", "SQLUser.People", {Kind::kTruncateReply, 1, -1, 0, "", "", 0}, 3},
      {"truncated first batch", "SQLUser.People", {Kind::kTruncateReply, 0, -1, 0, "", "", 0}, 0},
      {"short body", "SQLUser.People", {Kind::kShortBody, 1, -1, 0, "", "", 0}, 5},
      {"short packed body", "SQLUser.PackedPeople", {Kind::kShortBody, 1, -1, 0, "", "", 0}, 5},
      {"garbage", "SQLUser.People", {Kind::kGarbage, 1, -1, 0, "", "", 0}, 3},
      {"garbage packed", "SQLUser.PackedPeople", {Kind::kGarbage, 0, -1, 0, "", "", 0}, 0},
  };
  // With three rows per batch, 3 means the first batch arrived whole and the next failed. 5 means
  // two rows of the damaged second batch were read before the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iris_native::Options options;
    options.faults = c.faults;
    // Each case gets a fresh double, because faults are set in the server's options.
    NativeDouble db(options);
    auto conn = Login(db);
    conn->SetMaxRowsPerFetch(3);
    auto rs = conn->Query(std::string("SELECT * FROM ") + c.table, {});
    if (!rs.ok()) {
      // The first batch comes with the query itself.
      EXPECT_EQ(c.rows_before, 0u);
      EXPECT_TRUE(rs.error().Is(kEndOfStream)) << rs.error().message();
      continue;
    }
    Drained d = Drain(**rs);
    EXPECT_TRUE(d.error) << "no error after " << d.rows.size() << " rows";
    EXPECT_EQ(d.rows.size(), c.rows_before) << d.error.message();
  }
}

TEST(QueryTest, StalledServerThatGoesAwayEndsIterationWithAnError) {
  iris_native::Options options;
  options.faults.stall_ms = 600000;  // longer than any test: only Stop ends it
  NativeDouble db(options);
  auto conn = Login(db);
  conn->SetMaxRowsPerFetch(3);
  auto rs = conn->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  Drained d;
  // Drain runs on another thread because it blocks on the stalled fetch. Stop on this thread ends
  // that wait.
  std::thread reader([&] { d = Drain(**rs); });
  db.server().Stop();
  reader.join();
  // Only the first batch, delivered with the query, arrives before the stall.
  EXPECT_EQ(d.rows.size(), 3u);
  EXPECT_TRUE(d.error);
}

// A reply with `status` and `body`, as the server frames it.
std::string Reply(int16_t status, std::string_view body) {
  // Frames body like a server reply: count and statement id are 0, and the status is split into
  // its low and high byte, matching the little-endian code field.
  std::string out;
  iris_native::PutHeader(out, static_cast<uint32_t>(body.size()), 0, 0, static_cast<uint8_t>(status & 0xFF),
                         static_cast<uint8_t>(status >> 8));
  out.append(body);
  return out;
}

// Each case feeds a bad statement description and expects a specific error, then checks that the
// stream stays in step.
TEST(QueryTest, MalformedStatementDescriptionsAreRefused) {
  std::string huge_count, bad_slot, packed_no_items;
  // featureOption 0, a billion columns in a few bytes.
  iris_native::PutInt(huge_count, 0);
  // A billion columns are announced with nothing after them; the count is checked against the 0
  // bytes left.
  iris_native::PutInt(huge_count, 1000000000);
  // featureOption 1 with 1 item per row, but the column's slot is item 5.
  iris_native::PutInt(bad_slot, 1);
  iris_native::PutInt(bad_slot, 1);
  iris_native::PutInt(bad_slot, 1);
  for (const char* t : {"A"}) iris_native::PutText(bad_slot, t);
  for (int v : {12, 0, 0, 1}) iris_native::PutInt(bad_slot, v);
  for (int i = 0; i < 4; ++i) iris_native::PutText(bad_slot, "");
  iris_native::PutBytes(bad_slot, std::string(12, '\0'));
  iris_native::PutInt(bad_slot, 6);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"column count beyond the body", huge_count,
       "invalid statement description: 1000000000 columns in 0 bytes"},
      {"slot outside the row", bad_slot,
       "invalid statement description: column \"A\" at item 5 of a 1-item row"},
  };
  std::string next;
  iris_native::PutText(next, "in step");
  for (const auto& c : cases) {
    // ConnectionOver replays the canned replies from a MemoryStream: the description, an empty
    // rows reply with status 100, and the reply to the next exchange.
    Connection conn = ConnectionOver(
        std::make_unique<testing::MemoryStream>(Reply(0, c.body) + Reply(100, "") + Reply(0, next)));
    auto rs = conn.DirectQuery("SELECT 1", {});
    ASSERT_FALSE(rs.ok()) << c.name;
    EXPECT_EQ(rs.error().message(), c.error) << c.name;
    // The rows reply that follows the description is consumed with it, so
    // the next exchange reads its own reply.
    auto text = ConnectionImpl::Of(conn).getErrorInfo(-1);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, "in step") << c.name;
  }
}

TEST(QueryTest, ErrorStatusOnTheFirstRowsIsAnSQLError) {
  // Description of no columns, then a rows reply with SQLCODE -114, then the "OE" text.
  std::string describe, text;
  iris_native::PutInt(describe, 0);
  iris_native::PutInt(describe, 0);
  iris_native::PutText(text, "row lock timeout");
  // The -114 status on the rows reply makes the query fetch the error text, which the third reply
  // supplies.
  Connection conn = ConnectionOver(
      std::make_unique<testing::MemoryStream>(Reply(0, describe) + Reply(-114, "") + Reply(0, text)));
  auto rs = conn.DirectQuery("SELECT * FROM T", {});
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().message(), "Error Code: -114, Message: row lock timeout");
}

TEST(QueryTest, RowsForAStatementWithoutColumnsEndIterationWithAnError) {
  // A description of no columns followed by a non-empty rows reply: each
  // row would take no bytes, so without a check it repeats forever.
  std::string describe, rows;
  iris_native::PutInt(describe, 0);
  iris_native::PutInt(describe, 0);
  // The single row item 7 is encoded in 3 bytes, the count the error reports.
  iris_native::PutInt(rows, 7);
  Connection conn =
      ConnectionOver(std::make_unique<testing::MemoryStream>(Reply(0, describe) + Reply(100, rows)));
  auto rs = conn.DirectQuery("SELECT * FROM T", {});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  Drained d = Drain(**rs);
  EXPECT_TRUE(d.rows.empty());
  // The check turns that endless loop into one error and no rows.
  EXPECT_EQ(d.error.message(), "malformed rows reply: 3 bytes of rows for a statement without columns");
}

}  // namespace
}  // namespace quorvex
