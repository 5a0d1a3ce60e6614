/*
 * Checks the framing of protocol messages: a 14-byte header of little-endian length, count and
 * statement id plus a two-byte code that replies reuse as a signed status, followed by a body of
 * length-prefixed list items. Requests are built with NewMessage, filled with Set, AddRaw or
 * SetSQLText, and serialized with Dump, whose argument becomes the count; Header builds the
 * expected header bytes so whole frames can be compared. ReadMessage is driven by a MemoryStream
 * that serves the frame in chosen chunk sizes, or ends or fails early. The received body is then
 * read back with Get, GetAny and GetRaw, which advance one shared offset.
 */
#include "connection/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/codes.h"
#include "connection/counters.h"
#include "memory_stream.h"
#include "wire_bytes.h"

namespace quorvex {
namespace {

using testing::B;
using testing::Hex;
using testing::MemoryStream;

std::string Header(uint32_t length, uint32_t count, uint32_t id, int c0, int c1) {
  MessageHeader h;
  h.SetLength(length);
  h.SetCount(count);
  h.SetStatementId(id);
  h.SetCode({static_cast<uint8_t>(c0), static_cast<uint8_t>(c1)});
  return std::string(h.view());
}

TEST(MessageHeaderTest, LittleEndianFields) {
  MessageHeader h;
  h.SetLength(0x04030201);
  h.SetCount(0x08070605);
  h.SetStatementId(0x0C0B0A09);
  h.SetCode(codes::kDirectQuery);
  // Each field is written low byte first, so 0x04030201 becomes 01 02 03 04; the last two bytes
  // are the request code, 'D' 0x44 and 'Q' 0x51.
  EXPECT_EQ(Hex(h.view()), "01 02 03 04 05 06 07 08 09 0A 0B 0C 44 51");
  EXPECT_EQ(h.GetLength(), 0x04030201u);
  EXPECT_EQ(h.GetCount(), 0x08070605u);
  EXPECT_EQ(h.GetStatementId(), 0x0C0B0A09u);

  // The same two code bytes read back as a signed 16-bit status, low byte first: E2 FF is 0xFFE2,
  // which in two's complement is -30, and A1 01 is 0x01A1, 417.
  h.bytes()[12] = 0xE2;  // -30
  h.bytes()[13] = 0xFF;
  EXPECT_EQ(h.GetStatus(), -30);
  h.bytes()[12] = 0xA1;  // 417
  h.bytes()[13] = 0x01;
  EXPECT_EQ(h.GetStatus(), 417);
}

TEST(MessageTest, EmptyBodyRequestsAreFourteenBytes) {
  const struct {
    MessageCode code;
    const char* text;
  } cases[] = {{codes::kDisconnect, "DC"},
               {codes::kFetchData, "FD"},
               {codes::kCommit, "TC"},
               {codes::kRollback, "TR"}};
  for (const auto& c : cases) {
    std::string wire = NewMessage(c.code).Dump(7);
    EXPECT_EQ(Hex(wire), Hex(Header(0, 7, 0, c.text[0], c.text[1]))) << c.text;
  }
}

TEST(MessageTest, HandshakeCarriesRawVersion) {
  Message hs = NewMessage(codes::kHandshake);
  hs.AddRaw(B({0x45, 0x00}));
  EXPECT_EQ(Hex(hs.Dump(0)), Hex(Header(2, 0, 0, 'H', 'S') + B({0x45, 0x00})));
}

TEST(MessageTest, ErrorInfoRequestCarriesTheCodeAsInt16) {
  Message oe = NewMessage(codes::kGetErrorInfo);
  oe.Set(int16_t{-30});
  // The int16 becomes a list item: 03 is the item's total length, 05 its type, and -30 needs only
  // the single byte 0xE2.
  EXPECT_EQ(Hex(oe.Dump(3)), Hex(Header(3, 3, 0, 'O', 'E') + B({0x03, 0x05, 0xE2})));
}

TEST(MessageTest, StatementIdAndItemsInTheBody) {
  Message dq = NewMessage(codes::kDirectQuery);
  dq.header().SetStatementId(5);
  dq.Set(int64_t{1});
  dq.Set("x");
  // The body holds two items: 03 04 01 is the integer 1 under type 04, and 03 01 'x' is the text
  // under type 01. That makes six bytes, while the statement id 5 travels in the header.
  EXPECT_EQ(Hex(dq.Dump(2)), Hex(Header(6, 2, 5, 'D', 'Q') + B({0x03, 0x04, 0x01, 0x03, 0x01, 'x'})));
}

// One list item may carry at most 65534 bytes. That size passes, while 70000 leaves an error on
// the message that the later Set does not clear.
TEST(MessageTest, RecordsAnItemTooLongToFrame) {
  Message ok = NewMessage(codes::kDirectUpdate);
  ok.Set(std::string(65534, 'a'));
  EXPECT_FALSE(ok.Err());
  Message big = NewMessage(codes::kDirectUpdate);
  big.Set(std::string(70000, 'a'));
  big.Set(1);
  EXPECT_EQ(big.Err().message(), "list item of 70000 bytes exceeds the limit of 65534 bytes");
  // The frame itself stays consistent: the cut item, then the next one.
  size_t pos = 0;
  const std::string body = big.TakeBody();
  // The oversized item is written cut to the 65534-byte limit, so a reader stepping item by item
  // lands on the next item and not inside the text.
  EXPECT_EQ(GetListItem(body, pos).size(), 65534);
  int64_t one = 0;
  EXPECT_FALSE(GetListItem(body, pos).asInt(one));
  EXPECT_EQ(one, 1);
}

TEST(MessageTest, GlobalCodesEndInC2) {
  const MessageCode object_codes[] = {
      codes::kClassMethodValue, codes::kClassMethodVoid, codes::kMethodValue, codes::kMethodVoid,
      codes::kPropertyGet,      codes::kGlobalIsDefined, codes::kGlobalSet,   codes::kGlobalKill,
      codes::kGlobalGet,        codes::kGlobalOrder};
  for (MessageCode c : object_codes) {
    EXPECT_GE(c.first, 0x41);
    EXPECT_LE(c.first, 0x5D);
    EXPECT_EQ(c.second, 0xC2);
  }
}

// Splits a body of SQL items back into (count or -1, pieces).
std::pair<int64_t, std::vector<std::string>> ReadSQL(Message m) {
  std::string body = m.TakeBody();
  size_t pos = 0;
  std::vector<std::string> pieces;
  int64_t count = -1;
  ListItem first = GetListItem(body, pos);
  // A leading positive-integer item is the piece count; any other first item is already a piece,
  // and the count stays -1, as for empty SQL, whose whole body is the empty text item 02 01.
  if (first.itemType() == ListItemType::kPosInt) {
    EXPECT_FALSE(first.asInt(count));
  } else {
    pieces.push_back(first.getString());
  }
  while (pos < body.size()) pieces.push_back(GetListItem(body, pos).getString());
  return {count, pieces};
}

TEST(SetSQLTextTest, SplitsIntoPiecesWithACount) {
  auto sql = [](const std::string& text) {
    Message m = NewMessage(codes::kDirectQuery);
    m.SetSQLText(text);
    return m;
  };
  EXPECT_EQ(Hex(sql("").body()), "02 01");

  const std::string exact(31904, 'a');
  auto [c1, p1] = ReadSQL(sql(exact));
  EXPECT_EQ(c1, 1);
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0], exact);
  // After the count item 03 04 01, the long piece's prefix starts with 00 and then gives the
  // two-byte little-endian length 0x7CA1, which covers the 31904 text bytes plus one more byte.
  EXPECT_EQ(Hex(sql(exact).body().substr(0, 6)), "03 04 01 00 A1 7C");  // 31905 = 0x7CA1

  auto [c2, p2] = ReadSQL(sql(exact + "b"));
  EXPECT_EQ(c2, 2);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0], exact);
  EXPECT_EQ(p2[1], "b");
  // Skipping the 3-byte count item, the 4-byte prefix of the long piece and its 31904 text bytes
  // lands on the second piece: 03 01 62, a short text item holding "b".
  EXPECT_EQ(Hex(sql(exact + "b").body().substr(31904 + 7)), "03 01 62");
}

TEST(SetSQLTextTest, PiecesAreEncodedOnTheirOwn) {
  // A wide character only in the second piece: the first stays 8-bit.
  const std::string text = std::string(31904, 'a') + "\u20ac";
  Message m = NewMessage(codes::kDirectQuery);
  m.SetSQLText(text);
  std::string body = m.TakeBody();
  size_t pos = 0;
  GetListItem(body, pos);
  EXPECT_EQ(GetListItem(body, pos).itemType(), ListItemType::kString8);
  EXPECT_EQ(GetListItem(body, pos).itemType(), ListItemType::kString16);
}

// Piece boundaries fall on character starts. Each case places a 2-, 3- or 4-byte UTF-8 character
// across the 31904-byte mark, for instance 31903 'a's followed by the two bytes of é, and the
// first piece must then stop just before that character.
TEST(SetSQLTextTest, NeverTearsACharacterBetweenPieces) {
  // Multi-byte characters placed across the 31,904-byte mark would be cut.
  const struct {
    size_t before;
    const char* character;
  } cases[] = {{31903, "\u00e9"},     {31902, "\u20ac"},     {31903, "\u20ac"},
               {31901, "\U0001F600"}, {31902, "\U0001F600"}, {31903, "\U0001F600"}};
  for (const auto& c : cases) {
    const std::string text = std::string(c.before, 'a') + c.character + "z";
    Message m = NewMessage(codes::kDirectQuery);
    m.SetSQLText(text);
    auto [count, pieces] = ReadSQL(std::move(m));
    EXPECT_EQ(count, 2) << c.before;
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(c.before, 'a')) << c.before;
    EXPECT_EQ(pieces[0] + pieces[1], text) << c.before;
  }
}

TEST(ReadMessageTest, AssemblesHeaderAndBodyFromPieces) {
  const std::string body = B({0x03, 0x04, 0x07}) + B({0x05, 0x01}) + "abc";
  std::string wire = Header(static_cast<uint32_t>(body.size()), 9, 1, 0x64, 0x00) + body;
  // The chunkings of the 22-byte frame include many one-byte reads, a split exactly at the 14-byte
  // header boundary, and a split that cuts the header one byte short.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {5, 9, 2, 1}, {13, 2}};
  for (const auto& split : splits) {
    MemoryStream stream(wire, split);
    Message m;
    ASSERT_FALSE(ReadMessage(stream, m));
    EXPECT_EQ(m.GetStatus(), 100);
    EXPECT_EQ(m.body(), body);
    EXPECT_EQ(m.offset(), 0u);
    int64_t n = 0;
    std::string s;
    m.Get(n);
    m.Get(s);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(s, "abc");
  }
}

TEST(ReadMessageTest, ReportsTheEndOfTheStream) {
  const std::string full = Header(5, 0, 0, 0, 0) + "hello";
  {
    MemoryStream stream(full.substr(0, 10), {4});  // header cut short
    Message m;
    lorvane::Error err = ReadMessage(stream, m);
    EXPECT_TRUE(err.Is(kEndOfStream));
  }
  {
    MemoryStream stream(full.substr(0, 17), {14, 1});  // body cut short
    Message m;
    lorvane::Error err = ReadMessage(stream, m);
    EXPECT_TRUE(err.Is(kEndOfStream));
    EXPECT_EQ(m.body(), "hel");  // what arrived, no zero filler
  }
  {
    MemoryStream stream(full.substr(0, 16));
    const lorvane::Error reset = lorvane::Error::New("connection reset by peer");
    stream.FailAtEnd(reset);
    Message m;
    EXPECT_EQ(ReadMessage(stream, m), reset);
  }
}

TEST(ReadMessageTest, RefusesAbsurdLengthsBeforeAllocating) {
  MemoryStream stream(Header(0xFFFFFFFF, 0, 0, 0, 0));
  Message m;
  lorvane::Error err = ReadMessage(stream, m);
  // 0xFFFFFFFF exceeds the 2^30-byte cap. The refusal comes after a single read, the header alone.
  EXPECT_EQ(err.message(), "message body of 4294967295 bytes exceeds the limit of 1073741824 bytes");
  EXPECT_EQ(stream.reads(), 1u);
}

TEST(ReadMessageTest, MemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
  // 256 MiB announced, 10 bytes sent, then the peer is gone.
  MemoryStream stream(Header(256u << 20, 0, 0, 0, 0) + std::string(10, 'x'));
  Message m;
  EXPECT_TRUE(ReadMessage(stream, m).Is(kEndOfStream));
  EXPECT_EQ(m.body(), std::string(10, 'x'));
  // After only 10 arrived bytes, the buffer's capacity stays within 2 MiB, far below the 256 MiB
  // announced.
  EXPECT_LE(m.TakeBody().capacity(), size_t{2} << 20);

  // A body larger than the growth step still arrives whole, in any pieces.
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  MemoryStream pieces(Header(static_cast<uint32_t>(big.size()), 0, 0, 0, 0) + big, {14, 1000, 1u << 20, 5});
  ASSERT_FALSE(ReadMessage(pieces, m));
  EXPECT_TRUE(m.body() == big);
}

TEST(ReadMessageTest, EmptyBodyYieldsNullItemsAndRawErrors) {
  MemoryStream stream(Header(0, 0, 0, 0, 0));
  Message m;
  ASSERT_FALSE(ReadMessage(stream, m));
  EXPECT_TRUE(m.body().empty());
  std::string s = "x";
  int64_t i = 5;
  m.Get(s);
  m.Get(i);
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(m.GetAny().IsNull());
  uint16_t u = 3;
  bool b = true;
  // GetRaw, unlike Get, reports the shortage and leaves its target untouched, as u still holding 3
  // shows.
  EXPECT_EQ(m.GetRaw(u).message(), "insufficient data for uint16");
  EXPECT_EQ(m.GetRaw(b).message(), "insufficient data for bool");
  EXPECT_EQ(u, 3);
}

TEST(ReadMessageTest, ItemViewsSurviveMovingTheMessage) {
  MemoryStream stream(Header(4, 0, 0, 0, 0) + B({0x04, 0x01, 'h', 'i'}));
  Message m;
  ASSERT_FALSE(ReadMessage(stream, m));
  ListItem item = m.GetAny();
  Message moved = std::move(m);
  std::string body = moved.TakeBody();
  // Moving the message and then taking its body keeps the same buffer. The item's view therefore
  // still points past the two prefix bytes 04 01.
  EXPECT_EQ(item.data().data(), body.data() + 2);
  EXPECT_EQ(item.getString(), "hi");
}

Message WithBody(const std::string& body) {
  MemoryStream stream(Header(static_cast<uint32_t>(body.size()), 0, 0, 0, 0) + body);
  Message m;
  EXPECT_FALSE(ReadMessage(stream, m));
  return m;
}

TEST(GetRawTest, ReadsRawFieldsAndTheRest) {
  // Raw fields: 45 00 is the uint16 69, and each bool takes two bytes here, 01 00 and then 02 00.
  // What follows is the text item 05 01 "en".
  Message m = WithBody(B({0x45, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05, 0x01}) + "en");
  uint16_t version = 0;
  bool unicode = false;
  bool other = true;
  EXPECT_FALSE(m.GetRaw(version));
  EXPECT_FALSE(m.GetRaw(unicode));
  EXPECT_FALSE(m.GetRaw(other));
  EXPECT_EQ(version, 69);
  EXPECT_TRUE(unicode);
  EXPECT_FALSE(other);  // only exactly 1 is true
  Bytes rest;
  // Bytes takes everything from the offset to the end as a view into the body, starting at byte 6
  // after the three raw fields, and moves the offset to the end; a second call therefore yields
  // nothing.
  EXPECT_FALSE(m.GetRaw(rest));
  EXPECT_EQ(rest.bytes, B({0x05, 0x01}) + "en");
  EXPECT_EQ(rest.bytes.data(), m.body().data() + 6);
  EXPECT_EQ(m.offset(), m.body().size());
  EXPECT_FALSE(m.GetRaw(rest));
  EXPECT_TRUE(rest.bytes.empty());
}

TEST(GetRawTest, ShortDataLeavesTheOffsetAndOtherTypesAreRefused) {
  Message m = WithBody(B({0x01}));
  uint16_t u = 0;
  EXPECT_EQ(m.GetRaw(u).message(), "insufficient data for uint16");
  EXPECT_EQ(m.offset(), 0u);
  int32_t i = 0;
  EXPECT_EQ(m.GetRaw(i).message(), "unknown type: int");
  std::string s;
  EXPECT_EQ(m.GetRaw(s).message(), "unknown type: " + TypeName<std::string>());
  EXPECT_EQ(m.offset(), 0u);
}

TEST(GetTest, DropsConversionErrorsAndMovesOn) {
  Message m = WithBody(B({0x05, 0x01}) + "abc" + B({0x03, 0x04, 0x09}));
  int64_t n = 7;
  m.Get(n);  // not a number: 0 stored, no error surfaced
  EXPECT_EQ(n, 0);
  // The failed conversion still consumed its item, so this Get reads the 9 that follows.
  m.Get(n);
  EXPECT_EQ(n, 9);
}

// count() returns the current message number and then increments it. statementId() does the same
// with its own number, and the two advance independently.
TEST(CountersTest, ReturnThenIncrementAndWrap) {
  MessageCounters c;
  // Handshake, login, first query: counts 0, 1, 2; the query's statement id 0.
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.count(), 1u);
  EXPECT_EQ(c.statementId(), 0u);
  EXPECT_EQ(c.count(), 2u);
  EXPECT_EQ(c.count(), 3u);
  EXPECT_EQ(c.statementId(), 1u);
  c.message_count = 0xFFFFFFFF;
  EXPECT_EQ(c.count(), 0xFFFFFFFFu);
  EXPECT_EQ(c.count(), 0u);
}

}  // namespace
}  // namespace quorvex
