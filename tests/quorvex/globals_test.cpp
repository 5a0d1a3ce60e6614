// Globals and server code against the test double (its global store and
// classes), wire bytes from its record, and broken peers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/connection_impl.h"
#include "memory_stream.h"
#include "native_double.h"
#include "quorvex/connection.h"
#include "wire_bytes.h"
#include "tools/iris_native/wire_codec.h"

namespace quorvex {
namespace {

using iris_native::PutInt;
using iris_native::PutItem;
using iris_native::PutText;
using testing::Hex;
using testing::NativeDouble;

std::unique_ptr<Connection> Login(NativeDouble& db) {
  auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

std::string Reply(int16_t status, const std::string& body) {
  std::string out;
  iris_native::PutHeader(out, static_cast<uint32_t>(body.size()), 0, 0, static_cast<uint8_t>(status & 0xFF),
                         static_cast<uint8_t>((status >> 8) & 0xFF));
  return out + body;
}

// Replays `replies`, then the end of the stream.
using Replay = testing::MemoryStream;

TEST(GlobalsTest, WireBytesOfEveryRequest) {
  NativeDouble db;
  auto conn = Login(db);
  std::string s;
  int64_t i = 0;
  const Oref counter{"1@Test.Counter"};
  std::string cur = "b";
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    std::function<void(std::string&)> body;
  } cases[] = {
      // Each call is made for the request it sends; its outcome is not the point.
      {"GlobalGet", [&] { conn->GlobalGet("^G", s, 1, "x").IgnoreError(); }, 0x41,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 2);
         PutInt(b, 1);
         PutText(b, "x");
       }},
      {"GlobalSet: value after the subscripts, not counted",
       [&] { conn->GlobalSet("^G", "v", 1, "x").IgnoreError(); }, 0x42,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 2);
         PutInt(b, 1);
         PutText(b, "x");
         PutText(b, "v");
       }},
      {"GlobalKill", [&] { conn->GlobalKill("^G").IgnoreError(); }, 0x43,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 0);
       }},
      {"GlobalNext without subscripts: k + 1 = 1, then 3", [&] { conn->GlobalNext("^G", cur).IgnoreError(); },
       0x45,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 1);
         PutText(b, "b");
         PutInt(b, 3);
       }},
      {"GlobalPrev with one subscript: k + 1 = 2, then 7",
       [&] { conn->GlobalPrev("^G", cur, 4).IgnoreError(); }, 0x45,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 2);
         PutInt(b, 4);
         PutText(b, "");  // the previous call walked off the end
         PutInt(b, 7);
       }},
      {"GlobalIsDefined", [&] { conn->GlobalIsDefined("^G", -1); }, 0x49,
       [](std::string& b) {
         PutText(b, "^G");
         PutInt(b, 1);
         PutInt(b, -1);
         PutInt(b, 0);
       }},
      {"ClassMethod", [&] { conn->ClassMethod("Test.Math", "Add", i, 2, 3.5).IgnoreError(); }, 0x4B,
       [](std::string& b) {
         PutText(b, "Test.Math");
         PutText(b, "Add");
         PutInt(b, 2);
         PutInt(b, 2);
         iris_native::PutDouble(b, 3.5);
       }},
      {"ClassMethodVoid", [&] { conn->ClassMethodVoid("Test.Store", "Put", "k", 1).IgnoreError(); }, 0x4C,
       [](std::string& b) {
         PutText(b, "Test.Store");
         PutText(b, "Put");
         PutInt(b, 2);
         PutText(b, "k");
         PutInt(b, 1);
       }},
      {"Method: an object-reference item", [&] { conn->Method(counter, "Add", i, 5).IgnoreError(); }, 0x5B,
       [](std::string& b) {
         PutItem(b, 25, "1@Test.Counter");
         PutText(b, "Add");
         PutInt(b, 1);
         PutInt(b, 5);
       }},
      {"MethodVoid: the same object-reference item",
       [&] { conn->MethodVoid(counter, "Reset").IgnoreError(); }, 0x5C,
       [](std::string& b) {
         PutItem(b, 25, "1@Test.Counter");
         PutText(b, "Reset");
         PutInt(b, 0);
       }},
      {"PropertyGet", [&] { conn->PropertyGet(counter, "Value", i).IgnoreError(); }, 0x5D,
       [](std::string& b) {
         PutItem(b, 25, "1@Test.Counter");
         PutText(b, "Value");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = db.server().received().size();
    c.call();
    const auto got = db.server().received();
    ASSERT_EQ(got.size(), before + 1);
    const auto& r = got.back();
    EXPECT_EQ(static_cast<uint8_t>(r.code[0]), c.code);
    EXPECT_EQ(static_cast<uint8_t>(r.code[1]), 0xC2);
    EXPECT_EQ(r.statement_id, 0u);
    EXPECT_EQ(r.count, before);
    std::string want;
    c.body(want);
    EXPECT_EQ(Hex(r.body), Hex(want));
  }
}

TEST(GlobalsTest, SetGetKillIntoTypedDestinations) {
  NativeDouble db;
  auto conn = Login(db);
  ASSERT_FALSE(conn->GlobalSet("^T", 42, "n"));
  ASSERT_FALSE(conn->GlobalSet("^T", "h\xC3\xA9llo", "s"));
  ASSERT_FALSE(conn->GlobalSet("^T", 2.5, "d"));

  int64_t n = 0;
  std::string text;
  double d = 0;
  int8_t small = 0;
  bool flag = false;
  Bytes raw;
  EXPECT_FALSE(conn->GlobalGet("^T", n, "n"));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(conn->GlobalGet("^T", text, "n"));
  EXPECT_EQ(text, "42");
  EXPECT_FALSE(conn->GlobalGet("^T", small, "n"));
  EXPECT_EQ(small, 42);
  EXPECT_FALSE(conn->GlobalGet("^T", flag, "n"));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(conn->GlobalGet("^T", text, "s"));
  EXPECT_EQ(text, "h\xC3\xA9llo");
  EXPECT_FALSE(conn->GlobalGet("^T", d, "d"));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(conn->GlobalGet("^T", raw, "s"));
  EXPECT_EQ(raw.bytes, "h\xE9llo") << "the payload itself, shared";

  // An undefined node: the server's error status is not examined, the
  // destination takes what the empty reply holds.
  text = "old";
  EXPECT_FALSE(conn->GlobalGet("^T", text, "missing"));
  EXPECT_EQ(text, "");
  ASSERT_FALSE(conn->GlobalKill("^T"));
  n = 7;
  EXPECT_FALSE(conn->GlobalGet("^T", n, "n"));
  EXPECT_EQ(n, 0);
}

TEST(GlobalsTest, WalkSubscriptsBothWays) {
  NativeDouble db;
  auto conn = Login(db);
  for (const HostValue& sub : {HostValue("b"), HostValue(10), HostValue(2), HostValue("a")})
    ASSERT_FALSE(conn->GlobalSet("^W", "x", 1, sub));
  ASSERT_FALSE(conn->GlobalSet("^W", "x", 1, 2, "deeper"));  // not a child of ^W(1)

  auto walk = [&](bool forward) {
    std::vector<std::string> seen;
    std::string sub;
    for (int guard = 0; guard < 10; ++guard) {
      auto more = forward ? conn->GlobalNext("^W", sub, 1) : conn->GlobalPrev("^W", sub, 1);
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) break;
      seen.push_back(sub);
    }
    EXPECT_EQ(sub, "") << "the walk ends on the empty subscript";
    return seen;
  };
  EXPECT_EQ(walk(true), (std::vector<std::string>{"2", "10", "a", "b"}));
  EXPECT_EQ(walk(false), (std::vector<std::string>{"b", "a", "10", "2"}));
}

TEST(GlobalsTest, IsDefinedAgainstTheStore) {
  NativeDouble db;
  auto conn = Login(db);
  ASSERT_FALSE(conn->GlobalSet("^D", "v", 1));
  ASSERT_FALSE(conn->GlobalSet("^D", "v", 2, 1));
  ASSERT_FALSE(conn->GlobalSet("^D", "v", 3));
  ASSERT_FALSE(conn->GlobalSet("^D", "v", 3, 1));
  EXPECT_EQ(conn->GlobalIsDefined("^D", 0), std::make_pair(false, false));
  EXPECT_EQ(conn->GlobalIsDefined("^D", 1), std::make_pair(true, false));
  EXPECT_EQ(conn->GlobalIsDefined("^D", 2), std::make_pair(false, true));
  EXPECT_EQ(conn->GlobalIsDefined("^D", 3), std::make_pair(true, true));
}

TEST(GlobalsTest, IsDefinedMapsTheReplyValue) {
  const struct {
    int64_t d;
    bool value, descendants;
  } cases[] = {{0, false, false}, {1, true, false},  {10, false, true}, {11, true, true},
               {21, true, true},  {2, false, false}, {100, false, true}};
  for (const auto& c : cases) {
    std::string body;
    PutInt(body, c.d);
    Connection conn = ConnectionOver(std::make_unique<Replay>(Reply(0, body)));
    EXPECT_EQ(conn.GlobalIsDefined("^X"), std::make_pair(c.value, c.descendants)) << c.d;
  }
  Connection broken = ConnectionOver(std::make_unique<Replay>(""));
  EXPECT_EQ(broken.GlobalIsDefined("^X"), std::make_pair(false, false));
}

TEST(ServerCodeTest, ClassMethodsObjectsAndVersion) {
  NativeDouble db;
  auto conn = Login(db);
  auto version = conn->ServerVersion();
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, iris_native::kServerVersion);

  int64_t sum = 0;
  EXPECT_FALSE(conn->ClassMethod("Test.Math", "Add", sum, 2, 3, int8_t{-1}));
  EXPECT_EQ(sum, 4);

  // The destination converts the item the way ListItem::Get does.
  double d = 0;
  EXPECT_FALSE(conn->ClassMethod("Test.Echo", "First", d, "2.5e3"));
  EXPECT_EQ(d, 2500);
  std::string text;
  EXPECT_FALSE(conn->ClassMethod("Test.Echo", "First", text, -129));
  EXPECT_EQ(text, "-129");

  ASSERT_FALSE(conn->ClassMethodVoid("Test.Store", "Put", "k", "stored"));
  EXPECT_FALSE(conn->GlobalGet("^Store", text, "k"));
  EXPECT_EQ(text, "stored");

  Oref obj;
  EXPECT_FALSE(conn->ClassMethod("Test.Counter", "%New", obj));
  EXPECT_EQ(obj.value, "1@Test.Counter");
  int64_t value = 0;
  EXPECT_FALSE(conn->Method(obj, "Add", value, 5, 6));
  EXPECT_EQ(value, 11);
  EXPECT_FALSE(conn->PropertyGet(obj, "Value", value));
  EXPECT_EQ(value, 11);
  EXPECT_FALSE(conn->MethodVoid(obj, "Reset"));  // the server finds the object from the item
  EXPECT_FALSE(conn->PropertyGet(obj, "Value", value));
  EXPECT_EQ(value, 0);

  // A failure on the server side is not reported.
  text = "old";
  EXPECT_FALSE(conn->ClassMethod("No.Such", "Method", text));
  EXPECT_EQ(text, "");
}

TEST(ServerCodeTest, BrokenConnectionReportsTheTransportError) {
  Connection conn = ConnectionOver(std::make_unique<Replay>(""));
  auto version = conn.ServerVersion();
  ASSERT_FALSE(version.ok());
  EXPECT_TRUE(version.error().Is(kEndOfStream));

  std::string cur = "a";
  auto more = conn.GlobalNext("^G", cur);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(cur, "a") << "unchanged on failure";

  // Half a reply: the body ends early.
  std::string body;
  PutText(body, "IRIS");
  Connection cut = ConnectionOver(std::make_unique<Replay>(Reply(0, body).substr(0, 16)));
  auto partial = cut.ServerVersion();
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().Is(kEndOfStream));
}

}  // namespace
}  // namespace quorvex
