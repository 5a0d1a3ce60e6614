// Updates, statement hints, statements, identities and transactions against
// the test double (wire bytes checked from its record), and broken peers
// through a scripted in-memory stream.
#include "quorvex/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connection/connection_impl.h"
#include "memory_stream.h"
#include "native_double.h"
#include "quorvex/connection.h"
#include "quorvex/sql_error.h"
#include "wire_bytes.h"
#include "tools/iris_native/wire_codec.h"

namespace quorvex {
namespace {

using iris_native::PutBytes;
using iris_native::PutInt;
using iris_native::PutNull;
using iris_native::PutText;
using testing::Hex;
using testing::NativeDouble;

// Leaves extra_integers at its default; the cases that need it set it after the call.
iris_native::UpdateBehaviour Behaviour(bool prepared, bool fast_insert = false, bool empty_head = false,
                                       std::vector<std::string> extra_values = {}) {
  iris_native::UpdateBehaviour b;
  b.prepared = prepared;
  b.fast_insert = fast_insert;
  b.empty_head = empty_head;
  b.extra_values = std::move(extra_values);
  return b;
}

// On a failed connect the EXPECT records the failure and the caller gets nullptr.
std::unique_ptr<Connection> Login(NativeDouble& db) {
  auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// The requests after the handshake and login.
std::vector<iris_native::Received> Requests(NativeDouble& db) {
  auto got = db.server().received();
  // Skips the first two recorded messages; min keeps the start in range, giving an empty list when
  // fewer than two were recorded.
  return {got.begin() + std::min<size_t>(2, got.size()), got.end()};
}

std::string Codes(const std::vector<iris_native::Received>& got) {
  std::string out;
  // Joins the codes with single spaces, for example "DU PU PU".
  for (const auto& r : got) out += (out.empty() ? "" : " ") + r.code;
  return out;
}

// The statement text of a recorded "DU" (piece count, then one piece here).
std::string DuText(const iris_native::Received& r) {
  size_t p = 0;
  iris_native::Item it;
  iris_native::ReadItem(r.body, p, it);
  // When the first item has type 4 it is taken as the count and the next item is read as the text.
  if (it.type == 4) iris_native::ReadItem(r.body, p, it);
  return iris_native::ItemText(it);
}

// Each case runs against a fresh double, and the hint sits after ";\n-- " at the end of the
// statement text.
TEST(ExecTest, StatementHints) {
  struct Case {
    const char* name;
    bool key_exists;  // the key 1 is in table T before the statement runs
    std::string sql;
    std::vector<Value> args;
    std::string sent;  // statement text of the DU
    int16_t sql_code;   // 0: success
    int64_t affected;
  } cases[] = {
      {"upsert rewrites INSERT INTO",
       true,
       "INSERT INTO T (A) VALUES (?);\n-- ON CONFLICT UPDATE",
       {Value::Int64(1)},
       "INSERT OR UPDATE T (A) VALUES ( :%qpar(1) )",
       0,
       1},
      {"do nothing swallows the violation",
       true,
       "INSERT INTO T (A) VALUES (1);\n-- ON CONFLICT DO NOTHING",
       {},
       "INSERT INTO T (A) VALUES (1)",
       0,
       0},
      {"do nothing with success",
       false,
       "INSERT INTO T (A) VALUES (1);\n-- ON CONFLICT DO NOTHING",
       {},
       "INSERT INTO T (A) VALUES (1)",
       0,
       1},
      {"no hint: the server's error",
       true,
       "INSERT INTO T (A) VALUES (1)",
       {},
       "INSERT INTO T (A) VALUES (1)",
       -119,
       0},
      {"hint only in the first -- piece",
       true,
       "INSERT INTO T (A) VALUES (1);\n-- nothing -- ON CONFLICT DO NOTHING",
       {},
       "INSERT INTO T (A) VALUES (1)",
       -119,
       0},
      {"matching is case-sensitive",
       true,
       "INSERT INTO T (A) VALUES (1);\n-- on conflict do nothing",
       {},
       "INSERT INTO T (A) VALUES (1)",
       -119,
       0},
      {"two separators: sent whole",
       false,
       "INSERT INTO T (A) VALUES (1);\n-- ON CONFLICT UPDATE;\n",
       {},
       "INSERT INTO T (A) VALUES (1);\n-- ON CONFLICT UPDATE;\n",
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeDouble db;
    // The key is put in through the double's store, so it adds no request to the record.
    if (c.key_exists) db.server().store().RunUpdate("INSERT INTO T (A) VALUES (1)", {}, {});
    auto conn = Login(db);
    // The upsert case rewrites INSERT INTO to INSERT OR UPDATE and ? to " :%qpar(1) "; with a
    // second separator the text is sent unchanged, and the hint is not applied.
    auto res = conn->Exec(c.sql, c.args);
    if (c.sql_code == 0) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->RowsAffected(), c.affected);
    } else {
      ASSERT_FALSE(res.ok());
      const auto* sql = res.error().As<SQLError>();
      ASSERT_NE(sql, nullptr) << res.error().message();
      EXPECT_EQ(sql->SQLCode, c.sql_code);
      // The -119 error must carry the server's unique-key message.
      EXPECT_NE(sql->Message.find("UNIQUE or PRIMARY KEY"), std::string::npos) << sql->Message;
    }
    const auto got = Requests(db);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].code, "DU");
    // The DU text shows whether the hint was cut off, rewritten, or left in place.
    EXPECT_EQ(DuText(got[0]), c.sent);
    // A violation is looked up ("OE") even when the hint then swallows it.
    EXPECT_EQ(Codes(got), c.key_exists && c.sent.find("OR UPDATE") == std::string::npos ? "DU OE" : "DU");
  }
}

TEST(DirectUpdateTest, Batches) {
  // Arguments alternate by position: odd positions are integers and even positions are texts, for
  // example 1, "v2", 3, "v4".
  auto args = [](int n) {
    std::vector<Value> v;
    for (int i = 1; i <= n; ++i) v.push_back(i % 2 ? Value::Int64(i) : Value::Text("v" + std::to_string(i)));
    return v;
  };
  struct Case {
    const char* name;
    std::string sql;
    int nargs;
    iris_native::UpdateBehaviour updates;
    std::string codes;
    int64_t affected;
  } cases[] = {
      {"six arguments, two placeholders, not prepared", "INSERT INTO B (K, V) VALUES (?, ?)", 6,
       Behaviour(false), "DU DU DU", 3},
      {"prepared: DU then PU", "INSERT INTO B (K, V) VALUES (?, ?)", 6, Behaviour(true), "DU PU PU", 3},
      {"seventh argument never sent", "INSERT INTO B (K, V) VALUES (?, ?)", 7, Behaviour(true), "DU PU PU",
       3},
      {"prepared, fast insert", "INSERT INTO B (K, V) VALUES (?, ?)", 6,
       Behaviour(true, true, false, {"x1", "x2"}), "DU PU PU", 3},
      {"fast insert, extra values not texts", "INSERT INTO B (K, V) VALUES (?, ?)", 6,
       [] {
         auto b = Behaviour(true, true, false, {"x1"});
         b.extra_integers = {5, -12};
         return b;
       }(),
       "DU PU PU", 3},
      {"fast insert with an empty head", "INSERT INTO B (K, V) VALUES (?, ?)", 6, Behaviour(true, true, true),
       "DU PU PU", 3},
      {"no placeholder: one batch per argument", "INSERT INTO B (K) VALUES (0)", 3, Behaviour(false),
       "DU DU DU", 3},
      {"no placeholder, no argument: one batch", "CREATE TABLE X (A INT)", 0, Behaviour(false), "DU", 0},
  };
  // Six arguments for two placeholders give three batches, sent as DU DU DU or, when prepared, as
  // DU PU PU; a seventh argument cannot fill a batch and is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iris_native::Options options;
    options.updates = c.updates;
    NativeDouble db(options);
    auto conn = Login(db);
    const auto values = args(c.nargs);
    auto res = conn->DirectUpdate(c.sql, values);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->RowsAffected(), c.affected);
    const auto got = Requests(db);
    EXPECT_EQ(Codes(got), c.codes);
    for (size_t i = 0; i < got.size(); ++i) {
      // Each request of the call keeps statement id 0, and its message count follows the two login
      // messages, so the i-th request carries 2+i.
      EXPECT_EQ(got[i].statement_id, 0u) << "one fresh id for every batch of the call";
      EXPECT_EQ(got[i].count, 2 + i);
    }
    // The double checks each PU's values and extra values; its store shows what arrived.
    if (c.nargs == 7) {  // the last batch carries the fifth and sixth arguments, nothing more
      // The fields before the values follow the layout shown in
      // WireBytesOfDirectAndPreparedBatches, and the values are 5 and "v6".
      std::string last;
      PutText(last, "");
      PutInt(last, 0);
      PutInt(last, 1);
      PutInt(last, 2);
      PutInt(last, 5);
      PutText(last, "v6");
      EXPECT_EQ(Hex(got.back().body), Hex(last));
    }
    // With 7 arguments and two placeholders this is 7/2 = 3; with 3 arguments and no placeholder
    // it is 3; with no argument it is 1.
    const int batches = c.nargs == 0 ? 1 : c.nargs / (c.sql.find('?') == std::string::npos ? 1 : 2);
    if (c.nargs > 0) {
      // This UPDATE touches every row in B, so its count equals the number of rows the batches
      // inserted.
      auto again = conn->DirectUpdate("UPDATE B SET V = 0", {});
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->RowsAffected(), batches);
      EXPECT_EQ(db.server().received().back().statement_id, 1u) << "the next call takes the next id";
    }
  }
}

TEST(DirectUpdateTest, WireBytesOfDirectAndPreparedBatches) {
  iris_native::Options options;
  options.updates.prepared = true;
  NativeDouble db(options, /*feature_options=*/0);
  auto conn = Login(db);
  const Value args[] = {Value::Int64(1), Value::Text("a"), Value::Int64(2), Value::Null()};
  auto res = conn->DirectUpdate("INSERT INTO B (K, V) VALUES (?,?)", args);
  ASSERT_TRUE(res.ok()) << res.error().message();
  const auto got = Requests(db);
  ASSERT_EQ(Codes(got), "DU PU");

  // The DU carries the piece count, the rewritten text and 2, then the pair 99, 1 for each
  // placeholder, then the first batch: empty text, 0, 1, 2, then the values 1 and "a".
  std::string du;
  PutInt(du, 1);
  PutText(du, "INSERT INTO B (K, V) VALUES ( :%qpar(1) , :%qpar(2) )");
  PutInt(du, 2);
  for (int i = 0; i < 2; ++i) {
    PutInt(du, 99);
    PutInt(du, 1);
  }
  PutText(du, "");
  PutInt(du, 0);
  PutInt(du, 1);
  PutInt(du, 2);
  PutInt(du, 1);
  PutText(du, "a");
  EXPECT_EQ(Hex(got[0].body), Hex(du));

  std::string pu;  // items 4 to 8 of the DU; null goes as the empty text
  // The PU reuses the DU's statement id and sends only the second batch, 2 and null.
  PutText(pu, "");
  PutInt(pu, 0);
  PutInt(pu, 1);
  PutInt(pu, 2);
  PutInt(pu, 2);
  PutText(pu, "");
  EXPECT_EQ(Hex(got[1].body), Hex(pu));
  EXPECT_EQ(got[1].statement_id, got[0].statement_id);
}

TEST(DirectUpdateTest, WireBytesOfPackedBatch) {
  iris_native::Options options;
  options.updates = Behaviour(true, true, true, {"x"});
  options.updates.extra_integers = {5};  // an extra value that is no text goes back as its text
  NativeDouble db(options);
  auto conn = Login(db);
  // The connection reports fast insert because the double is configured for it.
  ASSERT_TRUE(conn->IsOptionFastInsert());
  const Value args[] = {Value::Int64(7), Value::Text("a"), Value::Int64(8), Value::Text("")};
  auto res = conn->DirectUpdate("INSERT INTO B (K, V) VALUES (?, ?)", args);
  ASSERT_TRUE(res.ok()) << res.error().message();
  const auto got = Requests(db);
  ASSERT_EQ(Codes(got), "DU PU");

  std::string packed;
  // The packed bytes hold the second batch, 8 and the empty text, then the extra text "x" and the
  // extra integer 5 sent back as "5".
  PutInt(packed, 8);
  PutText(packed, std::string(1, '\0'));  // the empty text goes as U+0000
  PutText(packed, "x");
  PutText(packed, "5");
  // Four raw bytes, which are not an encoded item, come before the PU's items.
  std::string pu("\x01\x00\x00\x00", 4);
  PutText(pu, "");
  PutInt(pu, 0);
  PutInt(pu, 2);
  PutText(pu, "");
  PutBytes(pu, packed);
  EXPECT_EQ(Hex(got[1].body), Hex(pu));
}

// A status of 100 counts as success with 0 rows, and no OE follows to look up an error.
TEST(DirectUpdateTest, StatusNoMoreDataIsSuccess) {
  NativeDouble db;
  auto conn = Login(db);
  auto none = conn->DirectUpdate("UPDATE Empty SET A = 1", {});  // the double answers 100
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->RowsAffected(), 0);
  EXPECT_EQ(Codes(Requests(db)), "DU");
}

// Key 3 is already stored, so batches 1 and 2 insert, batch 3 fails and its error is fetched with
// OE.
TEST(DirectUpdateTest, FailedLaterBatchReturnsOnlyItsError) {
  NativeDouble db;
  db.server().store().RunUpdate("INSERT INTO T (A) VALUES (3)", {}, {});
  auto conn = Login(db);
  const Value args[] = {Value::Int64(1), Value::Int64(2), Value::Int64(3), Value::Int64(4)};
  auto res = conn->DirectUpdate("INSERT INTO T (A) VALUES (?)", args);
  ASSERT_FALSE(res.ok());
  ASSERT_NE(res.error().As<SQLError>(), nullptr);
  EXPECT_EQ(res.error().As<SQLError>()->SQLCode, -119);
  EXPECT_EQ(Codes(Requests(db)), "DU DU DU OE") << "the fourth batch is not sent";
  // The first two batches stay done.
  auto count = conn->DirectUpdate("UPDATE T SET A = 0", {});
  ASSERT_TRUE(count.ok());
  // The three rows are the stored 3 plus the 1 and 2 inserted by the first two batches, so those
  // inserts were kept.
  EXPECT_EQ(count->RowsAffected(), 3);
}

TEST(QueryRoutingTest, UpdatesGoThroughDirectUpdate) {
  NativeDouble db;
  auto conn = Login(db);
  // Leading spaces and mixed case still mark these texts as updates.
  for (const char* sql : {"  insert into T values (1)", "TrUnCaTe TABLE T"}) {
    auto rs = conn->Query(sql, {});
    ASSERT_TRUE(rs.ok()) << sql << ": " << rs.error().message();
    auto more = (*rs)->Next();
    ASSERT_TRUE(more.ok());
    EXPECT_FALSE(*more) << "an update's result set ends at once";
  }
  const Value arg[] = {Value::Int64(5)};
  // The INSERT part is sent with its argument as a DU, and the SELECT part is then run as a query.
  auto rs = conn->Query("INSERT INTO T (A) VALUES (?);\nSELECT * FROM SQLUser.People", arg);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  int rows = 0;
  while (true) {
    auto more = (*rs)->Next();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    ++rows;
  }
  EXPECT_EQ(rows, 7);
  const auto got = Requests(db);
  // The first eleven characters cover the three DUs and the DQ, so any fetches that follow are not
  // checked.
  EXPECT_EQ(Codes(got).substr(0, 11), "DU DU DU DQ") << "no FD for the updates";
  // The third DU is the INSERT cut off at its separator, with ? rewritten.
  EXPECT_EQ(DuText(got[2]), "INSERT INTO T (A) VALUES ( :%qpar(1) )");
}

TEST(StmtTest, PreparedStatementObject) {
  NativeDouble db;
  auto conn = Login(db);
  Stmt stmt = conn->Prepare("INSERT INTO S (K) VALUES (?)");
  // -1 reports that the input count is unknown, since nothing has been asked of the server.
  EXPECT_EQ(stmt.NumInput(), -1);
  EXPECT_FALSE(stmt.Close());
  EXPECT_TRUE(stmt.closed());
  EXPECT_EQ(db.server().received().size(), 2u) << "Prepare and Close send nothing";

  const Value args[] = {Value::Int64(1), Value::Int64(2)};
  // Two arguments for one placeholder give two batches, hence two rows.
  auto res = stmt.Exec(args);  // a closed statement still runs
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->RowsAffected(), 2);

  Stmt select = conn->Prepare("SELECT * FROM SQLUser.People");
  auto rows = select.Query({});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Columns().size(), 4u);
  std::vector<Value> dest(4);
  auto more = rows->Next(dest);
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  EXPECT_EQ(dest[0], Value::Int64(1));

  // The missing table shows up only when Query runs, as an SQLError.
  auto bad = conn->Prepare("SELECT * FROM Nowhere").Query({});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().As<SQLError>(), nullptr);
}

TEST(ResultTest, LastInsertId) {
  iris_native::Options options;
  // Only inserts into Auto generate an identity.
  options.updates.identity_tables = {"Auto"};
  NativeDouble db(options);
  auto conn = Login(db);

  auto plain = conn->Exec("INSERT INTO Plain (K) VALUES (1)", {});
  ASSERT_TRUE(plain.ok());
  auto none = plain->LastInsertId();
  ASSERT_FALSE(none.ok()) << "no identity was generated";
  EXPECT_EQ(none.error().message(), "no last insert id: the statement generated no identity");

  const Value args[] = {Value::Text("a"), Value::Text("b")};
  auto res = conn->Exec("INSERT INTO Auto (K) VALUES (?)", args);
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto id = res->LastInsertId();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 2);
  const auto got = Requests(db);
  // Each Exec ends with a DQ of SELECT LAST_IDENTITY(), even after the plain insert; the second
  // Exec sends one DU per argument before its DQ, and the id is 2.
  ASSERT_EQ(Codes(got), "DU DQ DU DU DQ");
  size_t p = 0;
  iris_native::Item it;
  // The first item of the DQ body is skipped, and the second one holds the statement text.
  ASSERT_TRUE(iris_native::ReadItem(got[1].body, p, it));
  ASSERT_TRUE(iris_native::ReadItem(got[1].body, p, it));
  EXPECT_EQ(iris_native::ItemText(it), "SELECT LAST_IDENTITY()");

  // A default-made Result has no id to give.
  EXPECT_FALSE(Result().LastInsertId().ok());
}

TEST(TransactionTest, BeginCommitRollback) {
  // Each isolation level tried begins the same way, with a START TRANSACTION DU.
  for (int isolation : {0, 1, 4, 8}) {
    SCOPED_TRACE(isolation);
    NativeDouble db;
    auto conn = Login(db);
    auto tx = conn->BeginTx(isolation, false);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    EXPECT_TRUE(conn->InTransaction());

    // The second begin fails without sending anything, and its error matches both kinds.
    auto twice = conn->BeginTx(isolation, false);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "could not begin transaction\nmultiple transactions");
    EXPECT_TRUE(twice.error().Is(kCouldNotBeginTransaction));
    EXPECT_TRUE(twice.error().Is(kMultipleTransactions));
    EXPECT_TRUE(conn->InTransaction()) << "the first transaction stays open";

    EXPECT_FALSE(tx->Commit());
    EXPECT_FALSE(conn->InTransaction());
    auto next = conn->BeginTx(isolation, false);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->Rollback());

    const auto got = Requests(db);
    ASSERT_EQ(Codes(got), "DU TC DU TR");
    EXPECT_EQ(DuText(got[0]), "START TRANSACTION");
    // TC and TR have an empty body and keep statement id 0, while still advancing the message
    // count; the second START TRANSACTION takes id 1.
    for (size_t i : {1u, 3u}) {
      EXPECT_EQ(got[i].statement_id, 0u);
      EXPECT_EQ(got[i].body, "");
      EXPECT_EQ(got[i].count, 2 + i);
    }
    EXPECT_EQ(got[2].statement_id, 1u);
  }
}

// A Tx dropped unfinished, or assigned over, rolls its transaction back so
// the connection can begin the next one; a finished or moved-from Tx sends
// nothing when it goes.
TEST(TransactionTest, DroppedOrOverwrittenTxRollsBack) {
  NativeDouble db;
  auto conn = Login(db);
  // A second connection on the same double; its requests are recorded under connection 2.
  auto other = Login(db);
  {
    auto dropped = conn->BeginTx(0, false);
    ASSERT_TRUE(dropped.ok());
  }
  EXPECT_FALSE(conn->InTransaction());
  auto next = conn->BeginTx(0, false);
  ASSERT_TRUE(next.ok()) << next.error().message();

  auto theirs = other->BeginTx(0, false);
  ASSERT_TRUE(theirs.ok());
  *next = std::move(*theirs);  // conn's transaction ends; next now owns other's
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_TRUE(other->InTransaction());
  EXPECT_FALSE(next->Commit());
  EXPECT_FALSE(other->InTransaction());
  {
    Tx moved = std::move(*next);  // finished: nothing more to send
    auto moving = conn->BeginTx(0, false);
    ASSERT_TRUE(moving.ok());
    Tx keeper = std::move(*moving);  // the moved-from one must not roll back
    EXPECT_TRUE(conn->InTransaction());
    EXPECT_FALSE(keeper.Commit());
  }
  // Requests of one connection, leaving out HS and CN.
  auto codes_of = [&](int connection) {
    std::string out;
    for (const auto& r : db.server().received())
      if (r.connection == connection && r.code != "HS" && r.code != "CN")
        out += (out.empty() ? "" : " ") + r.code;
    return out;
  };
  // Connection 1 sends DU TR for the dropped Tx, DU TR for the one assigned over, and DU TC for
  // keeper; moved and the moved-from Tx add nothing.
  EXPECT_EQ(codes_of(1), "DU TR DU TR DU TC");
  // Connection 2's transaction is ended by next->Commit after the move assignment.
  EXPECT_EQ(codes_of(2), "DU TC");
}

TEST(TransactionTest, ReadOnlyRefusedWithoutSending) {
  NativeDouble db;
  auto conn = Login(db);
  auto tx = conn->BeginTx(0, true);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "could not begin transaction\nread-only transactions are not supported");
  EXPECT_TRUE(tx.error().Is(kReadOnlyTransactions));
  EXPECT_FALSE(conn->InTransaction());
  // The refusal is made locally, so no request reaches the double.
  EXPECT_EQ(Requests(db).size(), 0u);
}

TEST(TransactionTest, RefusedCommitIsNotDetected) {
  iris_native::Options options;
  options.updates.refuse_commit = true;
  NativeDouble db(options);
  auto conn = Login(db);
  auto tx = conn->BeginTx(0, false);
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(tx->Commit()) << "the server's status on TC is not examined";
  EXPECT_FALSE(conn->InTransaction());
  // With no transaction open, Rollback still sends TR, and its result is no error.
  EXPECT_FALSE(conn->Rollback());
  EXPECT_EQ(Codes(Requests(db)), "DU TC TR");
}

// Connection::Commit or Rollback called directly ends the open transaction:
// the connection can begin the next one, and a Tx whose transaction ended
// that way sends nothing when it goes (it must not roll back a later one).
TEST(TransactionTest, DirectCommitOrRollbackEndsTheTransaction) {
  NativeDouble db;
  auto conn = Login(db);
  {
    auto first = conn->BeginTx(0, false);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(conn->Commit());
    EXPECT_FALSE(conn->InTransaction());
    auto second = conn->BeginTx(0, false);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_FALSE(conn->Rollback());
    EXPECT_FALSE(conn->InTransaction());
    auto third = conn->BeginTx(0, false);
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_TRUE(conn->InTransaction());
    // first and second leave scope after the connection ended them, and the expected codes show no
    // TR from either.
    EXPECT_FALSE(third->Commit());
  }
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(Codes(Requests(db)), "DU TC DU TR DU TC");
}

// A stream that replays scripted replies and fails its Nth write.
class ScriptedStream final : public testing::MemoryStream {
 public:
  // The replies are replayed in order as the connection reads; the write at index fail_write gets
  // the broken-pipe error.
  explicit ScriptedStream(std::string replies, int fail_write = -1) : MemoryStream(std::move(replies)) {
    FailWrite(fail_write, lorvane::Error::New("write tcp: broken pipe"));
  }
};

std::string ReplyMsg(int16_t status, const std::string& body) {
  std::string out;
  // The status is split into a low byte and a high byte: -119 (0xFF89) gives 0x89 and 0xFF, and
  // 100 gives 0x64 and 0x00.
  iris_native::PutHeader(out, static_cast<uint32_t>(body.size()), 0, 0, static_cast<uint8_t>(status & 0xFF),
                         static_cast<uint8_t>((status >> 8) & 0xFF));
  return out + body;
}

// A first DU reply without fast insert: no parameters, not prepared, `affected` rows.
std::string FirstReply(int64_t affected) {
  std::string b;
  PutInt(b, 0);
  PutInt(b, 0);
  PutInt(b, affected);
  return ReplyMsg(0, b);
}

// ConnectionOver works on the scripted stream, so the first reply answers the first DU directly.
TEST(DirectUpdateTest, BrokenPeers) {
  std::string later;
  PutInt(later, 1);
  std::string huge_count;
  PutInt(huge_count, 1000000);
  struct Case {
    const char* name;
    std::string replies;
    int fail_write;
    int nargs;
    std::string want_error;
  } cases[] = {
      {"parameter count the body cannot hold", ReplyMsg(0, huge_count), -1, 0,
       "invalid update reply: 1000000 parameter descriptions in 0 bytes"},
      {"failed write in the second batch", FirstReply(1), 1, 2, "write tcp: broken pipe"},
      {"end of stream in the second batch", FirstReply(1), -1, 2, "EOF"},
      {"header cut short", FirstReply(1).substr(0, 9), -1, 0, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_unique<ScriptedStream>(c.replies, c.fail_write);
    Connection conn = ConnectionOver(std::move(stream));
    // Two arguments for one placeholder make two batches, and only the first one has a scripted
    // reply.
    std::vector<Value> args(static_cast<size_t>(c.nargs), Value::Int64(1));
    auto res = conn.DirectUpdate("INSERT INTO T (A) VALUES (?)", args);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want_error);
  }
}

// The first reply holds one parameter description (three zeros and an empty text), 0, then the
// count 5; the later reply holds only 2, so the total is 7.
TEST(DirectUpdateTest, ScriptedReplies) {
  // Status 100 is success and its count is added; later replies hold only the count.
  std::string first;
  PutInt(first, 1);  // one parameter description
  for (int k = 0; k < 3; ++k) PutInt(first, 0);
  PutText(first, "");
  PutInt(first, 0);  // not prepared
  PutInt(first, 5);
  std::string later;
  PutInt(later, 2);
  const Value args[] = {Value::Int64(1), Value::Int64(2)};
  Connection conn =
      ConnectionOver(std::make_unique<ScriptedStream>(ReplyMsg(100, first) + ReplyMsg(100, later)));
  auto res = conn.DirectUpdate("UPDATE T SET A = ?", args);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->RowsAffected(), 7);

  // ON CONFLICT DO NOTHING forgives SQL errors only: a dead peer is still an error.
  Connection dead = ConnectionOver(std::make_unique<ScriptedStream>(""));
  auto swallowed = dead.Exec("INSERT INTO T (A) VALUES (1);\n-- ON CONFLICT DO NOTHING", {});
  ASSERT_FALSE(swallowed.ok());
  EXPECT_TRUE(swallowed.error().Is(kEndOfStream));
}

// The count is read like every other reply field: missing or unreadable,
// it counts 0, and the statement succeeds.
TEST(DirectUpdateTest, RowsAffectedMissingOrUnreadableCountsZero) {
  std::string not_int;
  PutInt(not_int, 0);
  PutInt(not_int, 0);
  // A double, 1.5, sits where the count is read; the empty body has no count at all.
  iris_native::PutDouble(not_int, 1.5);
  for (const std::string& reply : {ReplyMsg(0, ""), ReplyMsg(0, not_int)}) {
    Connection conn = ConnectionOver(std::make_unique<ScriptedStream>(reply));
    auto res = conn.DirectUpdate("DELETE FROM T", {});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->RowsAffected(), 0);
  }
  // A transaction begins against a server whose reply carries no count.
  Connection conn = ConnectionOver(std::make_unique<ScriptedStream>(ReplyMsg(0, "")));
  auto tx = conn.BeginTx(0, false);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_TRUE(conn.InTransaction());
}

TEST(TransactionTest, FailedStartTransactionIsJoinedIn) {
  std::string oe;
  PutText(oe, "Cannot start");
  // The -400 status on START TRANSACTION is followed by the OE reply holding its message text.
  Connection conn = ConnectionOver(std::make_unique<ScriptedStream>(ReplyMsg(-400, "") + ReplyMsg(0, oe)));
  auto tx = conn.BeginTx(0, false);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "could not begin transaction\nError Code: -400, Message: Cannot start");
  EXPECT_TRUE(tx.error().Is(kCouldNotBeginTransaction));
  EXPECT_NE(tx.error().As<SQLError>(), nullptr);
  EXPECT_FALSE(conn.InTransaction());
  Connection broken = ConnectionOver(std::make_unique<ScriptedStream>(""));
  // With an empty stream, Commit returns the end-of-stream error.
  EXPECT_TRUE(broken.Commit().Is(kEndOfStream)) << "transport errors of TC are returned";
}

TEST(TransactionDeathTest, ExtraCommitOrRollbackAborts) {
  // With the threadsafe style, gtest runs each death statement in a freshly executed child
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first end by the Tx, or (by_connection) by Connection::Commit: a
  // transaction the connection ended is no longer the Tx's to end.
  auto twice = [](bool commit_second, bool by_connection = false) {
    // FirstReply(0) answers START TRANSACTION, and the empty status-0 reply answers the first end.
    Connection conn = ConnectionOver(std::make_unique<ScriptedStream>(FirstReply(0) + ReplyMsg(0, "")));
    auto tx = conn.BeginTx(0, false);
    // If the begin fails the lambda returns normally, and the death expectation then fails.
    if (!tx.ok()) return;
    // The calls matter for the abort they cause, not for their outcome.
    if (by_connection)
      conn.Commit().IgnoreError();
    else
      tx->Commit().IgnoreError();
    if (commit_second)
      tx->Commit().IgnoreError();
    else
      tx->Rollback().IgnoreError();
  };
  EXPECT_DEATH(twice(true), "misuse of driver: extra Commit");
  EXPECT_DEATH(twice(false), "misuse of driver: extra Rollback");
  EXPECT_DEATH(twice(true, /*by_connection=*/true), "misuse of driver: extra Commit");
  EXPECT_DEATH(twice(false, /*by_connection=*/true), "misuse of driver: extra Rollback");
  // A default-made Tx never began anything, so even its first Commit aborts.
  EXPECT_DEATH(Tx().Commit().IgnoreError(), "misuse of driver: extra Commit");
  // After a move, the moved-from Tx has no transaction left, so its Rollback aborts.
  EXPECT_DEATH(
      {
        Connection conn = ConnectionOver(std::make_unique<ScriptedStream>(FirstReply(0)));
        auto tx = conn.BeginTx(0, false);
        [[maybe_unused]] Tx moved = std::move(*tx);
        tx->Rollback().IgnoreError();
      },
      "misuse of driver: extra Rollback");
}

TEST(InterruptTest, UnblocksAReadFromAnotherThread) {
  iris_native::Options options;
  options.faults.stall_ms = 600000;  // "FD" would hang until the server stops
  NativeDouble db(options);
  auto conn = Login(db);
  // One row per fetch means a further FD is needed after the first row, and the double stalls on
  // it.
  conn->SetMaxRowsPerFetch(1);
  auto rs = conn->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_TRUE(rs.ok());
  lorvane::Error err;
  std::thread reader([&] {
    for (;;) {
      auto more = (*rs)->Next();
      if (!more.ok()) {
        err = more.error();
        return;
      }
      if (!*more) return;
    }
  });
  // Interrupt is called from the main thread while the reader may still be starting or already
  // blocked.
  conn->Interrupt();  // before or during the blocked read: either way it fails
  reader.join();
  EXPECT_TRUE(err) << "the iteration ended with an error, not as complete";
  // Once interrupted, the connection fails any later exchange.
  EXPECT_FALSE(conn->DirectUpdate("DELETE FROM T", {}).ok()) << "later exchanges fail too";
}

}  // namespace
}  // namespace quorvex
