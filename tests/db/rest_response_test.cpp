#include "db/rest_response.h"

#include <gtest/gtest.h>

#include <string>

#include "db/recording_sink.h"

namespace lorvane::db {
namespace {

using testing::RecordingSink;

// Decodes a response body and writes its rows; "ERROR: <text>" on failure.
std::string Lines(std::string_view body) {
  RESTResponse doc;
  if (Error err = doc.Parse(body)) return "ERROR: " + err.message();
  RESTRowWriter writer;
  RecordingSink sink;
  for (const auto& row : doc.rows()) {
    if (Error err = writer.WriteRow(row, sink)) return "ERROR: " + err.message();
  }
  return sink.All();
}

std::string Rows(std::string_view content) {
  return Lines(std::string(R"({"result":{"content":)") + std::string(content) + "}}");
}

TEST(RESTResponseTest, ReadsWhatALenientReaderWould) {
  struct Case {
    std::string body, want;
  } cases[] = {
      // Only the first value counts; what follows is never read.
      {"  \r\n{\"result\":{\"content\":[{\"a\":1}]}}{garbage", "{\"a\":1}\n"},
      {"null trailing", ""},
      {"", "ERROR: "},
      // Negative zero and integers beyond 64 bits are numbers like others.
      {R"({"result":{"content":[{"z":-0,"big":-123456789012345678901234567890,"u":18446744073709551615}]}})",
       "{\"big\":-1.2345678901234568e+29,\"u\":18446744073709552000,\"z\":-0}\n"},
      // Just past the signed 64-bit range on either side.
      {R"({"result":{"content":[{"n":-9223372036854775809,"p":9223372036854775808}]}})",
       "{\"n\":-9223372036854776000,\"p\":9223372036854776000}\n"},
      // Unpaired surrogate escapes become U+FFFD; a real pair stays.
      {R"({"result":{"content":[{"s":"a\ud800b\udc00c\ud800\u0041\ud83d\ude00"}]}})",
       "{\"s\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd"
       "A\xf0\x9f\x98\x80\"}\n"},
      // An invalid UTF-8 byte in the body is read as U+FFFD.
      {"{\"result\":{\"content\":[{\"k\\u00e9\":\"\xc3\"}]}}", "{\"k\xc3\xa9\":\"\xef\xbf\xbd\"}\n"},
      // A string holding a quote and brackets does not end the value early.
      {R"({"result":{"content":[{"t":"}]\"{["}]}} x)", "{\"t\":\"}]\\\"{[\"}\n"},
      // "result" in another case, with a long s; a member "Content" too.
      {"{\"re\xc5\xbfult\":{\"Content\":[{\"a\":true}]}}", "{\"a\":true}\n"},
      {R"({"resultx":{"content":[{"a":1}]}})", ""},
  };
  for (const auto& c : cases) {
    const std::string got = Lines(c.body);
    if (c.want == "ERROR: ") {
      EXPECT_EQ(got.rfind("ERROR: ", 0), 0u) << c.body;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
  }
}

TEST(RESTResponseTest, WritesNestedValuesWithSortedUncleanedKeys) {
  EXPECT_EQ(
      Rows(R"([{"o":{"b b":1,"B":{"y":[],"x":{}},"a-a":null,"b b":2},"e":[[],[null,"<"],{"k":1.50}]}])"),
      "{\"e\":[[],[null,\"\\u003c\"],{\"k\":1.5}],\"o\":{\"B\":{\"x\":{},\"y\":[]},\"a-a\":null,\"b "
      "b\":2}}\n");
  // Nesting deep enough to need a scratch list per level.
  std::string deep = "[{\"d\":";
  for (int i = 0; i < 200; ++i) deep += "{\"z\":1,\"a\":";
  deep += "0";
  for (int i = 0; i < 200; ++i) deep += "}";
  deep += "}]";
  std::string want = "{\"d\":";
  for (int i = 0; i < 200; ++i) want += "{\"a\":";
  want += "0";
  for (int i = 0; i < 200; ++i) want += ",\"z\":1}";
  want += "}\n";
  EXPECT_EQ(Rows(deep), want);
}

TEST(RESTResponseTest, RejectsShapesThatDoNotFit) {
  for (const char* content : {R"({"a":1})", R"("rows")", "[1]", R"([{"a":1},[]])", R"([true])"}) {
    EXPECT_EQ(Rows(content).rfind("ERROR: ", 0), 0u) << content;
  }
  EXPECT_EQ(Lines(R"({"result":[]})").rfind("ERROR: ", 0), 0u);
  EXPECT_EQ(Lines("7").rfind("ERROR: ", 0), 0u);
  EXPECT_EQ(Lines(R"({"result":{"content":[{"a":1}]})").rfind("ERROR: ", 0), 0u);  // unterminated
}

}  // namespace
}  // namespace lorvane::db
