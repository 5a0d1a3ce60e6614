// Connection strings of the native driver: iris:// URLs, connection-info
// text, the connector's options and integer options.
#include <gtest/gtest.h>

#include <string>

#include "quorvex/driver/connector.h"
#include "quorvex/driver/scanner.h"
#include "quorvex/driver/url.h"

namespace quorvex::driver {
namespace {

TEST(ParseURLTest, BuildsSortedEscapedConnectionInfo) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"iris://app@db1:1972/user", "host='db1' namespace='USER' port='1972' user='app'"},
      {"iris://db1/USER?max_rows=500&query_timeout=30",
       "host='db1' max_rows='500' namespace='USER' query_timeout='30'"},
      {"IRIS://u:p@db1/ns", "host='db1' namespace='NS' password='p' user='u'"},
      // Escapes decoded; quotes and backslashes escaped for parseOpts.
      {"iris://O%27Br%5Cen:p%40ss%3Aw%2Fd%25@h/%25SYS",
       "host='h' namespace='%SYS' password='p@ss:w/d%' user='O\\'Br\\\\en'"},
      {"iris://[::1]:1972/USER", "host='::1' namespace='USER' port='1972'"},
      {"iris://[::1]/USER", "host='::1' namespace='USER'"},
      {"iris://fe80::1/USER", "host='fe80::1' namespace='USER'"},  // several colons: all host
      {"iris://h:/USER", "host='h' namespace='USER'"},
      {"iris://h/s\xC3\xA9rvice\xC3\x9F", "host='h' namespace='S\xC3\x89RVICE\xC3\x9F'"},
      {"iris://h/ns?x=1&x=2&a=b+c%21&empty=&&;bad=1", "a='b c!' host='h' namespace='NS' x='1'"},
      {"iris://h", "host='h'"},
      {"iris://h/", "host='h'"},
      {"iris://h/ns#fragment", "host='h' namespace='NS'"},
      // Both a URL part and a parameter: the pair sorting later wins in parseOpts.
      {"iris://db1/ns?host=other", "host='db1' host='other' namespace='NS'"},
  };
  for (const Case& c : cases) {
    auto got = ParseURL(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(ParseURLTest, ErrorsNameTheProblemButNeverThePassword) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://u:hunter2@h/ns", "invalid connection protocol: http"},
      {"iris://u:hunter2@h:12ab/ns", "invalid connection URL: invalid port \":12ab\" after host"},
      {"iris://u:hunter2%zz@h/ns", "invalid connection URL: invalid URL escape in password"},
      {"iris://u%zz:hunter2@h/ns", "invalid connection URL: invalid URL escape in user name"},
      {"iris://u:hunter2@[::1/ns", "invalid connection URL: missing ']' in host"},
      {"iris://h/bad%2", "invalid connection URL: invalid URL escape \"%2\" in path"},
      {"://h", "invalid connection URL: missing protocol scheme"},
  };
  for (const Case& c : cases) {
    auto got = ParseURL(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

// A "/", "?" or "#" left unescaped in the user information ends the
// authority early, so the password's pieces land where the host, port or
// path is read: no error may echo any of them, nor the user name.
TEST(ParseURLTest, UnescapedDelimiterInUserInformationIsNamedNotEchoed) {
  const char* const urls[] = {
      "iris://Ux8:Pw9/Qz7@db1:1972/USER",   "iris://Ux8:Pw9?Qz7@db1:1972/USER",
      "iris://Ux8:Pw9#Qz7@db1:1972/USER",   "iris://Ux8:Pw9/Qz7@db1/USER?max_rows=5",
      "iris://Ux8@Pw9:Qz7/x@db1:1972/USER", "iris://Ux8:Pw9/%zzQz7@db1/USER",
      "iris://Ux8:1972/Qz7@db1/USER",  // the head would read as a valid host:port
  };
  for (const char* url : urls) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg,
              "invalid connection URL: \"@\" after the host; a \"/\", \"?\" or \"#\" in the user name or "
              "password must be percent-encoded")
        << url;
    for (const char* piece : {"Ux8", "Pw9", "Qz7", "1972"})
      EXPECT_EQ(msg.find(piece), std::string::npos) << url;
  }
}

TEST(ParseOptsTest, ReadsKeysAndPlainOrQuotedValues) {
  struct Case {
    const char* text;
    values want;
  } cases[] = {
      {"host = db1 port=1972", {{"host", "db1"}, {"port", "1972"}}},
      {"  host=db1\t\nport=1  ", {{"host", "db1"}, {"port", "1"}}},
      {"host=", {{"host", ""}}},
      {"host=   ", {{"host", ""}}},
      {"namespace='A B'", {{"namespace", "A B"}}},
      {"namespace=A\\ B", {{"namespace", "A B"}}},
      {"user='O\\'Brien'", {{"user", "O'Brien"}}},
      {"a='x'b=y", {{"a", "x"}, {"b", "y"}}},
      {"a=1 a=2", {{"a", "2"}}},
      {"a=''", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"k=\xFF", {{"k", "\xEF\xBF\xBD"}}},  // an invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    values got;
    EXPECT_FALSE(parseOpts(c.text, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseOptsTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"host", "missing \"=\" after \"host\" in connection info string\""},
      {"host db1", "missing \"=\" after \"host\" in connection info string\""},
      {"a=1 say\"hi\"", "missing \"=\" after \"say\\\"hi\\\"\" in connection info string\""},
      {"a='open", "unterminated quoted string literal in connection string"},
      {"a='open\\", "unterminated quoted string literal in connection string"},
      {"a=x\\", "missing character after backslash"},
  };
  for (const Case& c : cases) {
    values got;
    EXPECT_EQ(parseOpts(c.text, got).message(), c.want) << c.text;
  }
}

// Connection strings a user can get wrong, each holding the user name
// Ux8 and a password with the pieces Pw9 and Qz7: whatever the parser
// stumbles on, its error shows none of them.
TEST(NewConnectorTest, MalformedConnectionStringErrorsHoldNoUserInformation) {
  const char* const dsns[] = {
      "Ux8:Pw9Qz7@db1:1972/USER",
      "//Ux8:Pw9Qz7@db1:1972/USER",
      "iris:Ux8:Pw9Qz7@db1:1972/USER",
      "iris:/Ux8:Pw9Qz7@db1:1972/USER",
      "iris:Ux8:Pw9%zzQz7@db1/USER",
      "Iris://Ux8:Pw9Qz7@db1:1972/USER",
      "jdbc:IRIS://Ux8:Pw9Qz7@db1:1972/USER",
      "Ux8:Pw9 Qz7@db1:1972/USER",
      "Ux8:Pw9@Qz7 x@db1:1972/USER",
      "Ux8:Pw9 @db1:1972/USER",
      "Iris://Ux8:Pw9 Qz7@db1/USER?max_rows=5",
      "Ux8 Pw9Qz7@db1",
      "Ux8:Pw9Qz7@x://db1@db2/USER",
      "host=db1 user=Ux8 password=Pw9 Qz7",
      "host=db1 password=Pw9 Qz7 user=Ux8",
      "host=db1 user=Ux8 Pw9Qz7 password=x",
      "password=Pw9\\ Qz7 Ux8",
      "Iris://db1/USER?user=Ux8&password=Pw9 Qz7",
      "iris://Ux8:Pw9Qz7@db1:12ab/USER",
      "iris://Ux8:Pw9/Qz7@db1:1972/USER",
      "iris://Ux8:Pw9%zzQz7@db1/USER",
      "iris://Ux8:Pw9Qz7@[::1/USER",
      "iris://Ux8:Pw9Qz7@db 1/USER",
      "host=db1 password='Pw9 Qz7",
      "host=db1 password=Pw9Qz7\\",
  };
  for (const char* dsn : dsns) {
    auto got = NewConnector(dsn);
    ASSERT_FALSE(got.ok()) << dsn;
    const std::string& msg = got.error().message();
    for (const char* piece : {"Ux8", "Pw9", "Qz7"}) EXPECT_EQ(msg.find(piece), std::string::npos) << dsn << ": " << msg;
  }
  // What may be shown still is.
  EXPECT_EQ(NewConnector("Ux8:Pw9@db1:1972/USER").error().message(),
            "missing \"=\" after \"xxxxx@db1:1972/USER\" in connection info string\"");
  EXPECT_EQ(NewConnector("host=db1 password=Pw9 Qz7").error().message(),
            "missing \"=\" after \"xxxxx\" in connection info string\"");
  EXPECT_EQ(NewConnector("host=db1 port").error().message(),
            "missing \"=\" after \"port\" in connection info string\"");
}

TEST(NewConnectorTest, DefaultsURLsAndClientEncoding) {
  auto empty = NewConnector("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->opts(), (values{{"client_encoding", "UTF8"}, {"host", "localhost"}, {"port", "1972"}}));
  EXPECT_EQ(empty->address(), "localhost:1972");

  auto url = NewConnector("IRIS://O%27Br%5Cen:pw@db1/user");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->opts().at("user"), "O'Br\\en");  // comes through both parsers unchanged
  EXPECT_EQ(url->opts().at("namespace"), "USER");
  EXPECT_EQ(url->opts().at("port"), "1972");

  auto later = NewConnector("iris://db1/ns?host=other");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->opts().at("host"), "other");

  EXPECT_EQ(NewConnector("Iris://db1/USER").error().message(),
            "missing \"=\" after \"Iris://db1/USER\" in connection info string\"");
  // A URL of another letter case or scheme is no URL here: its user
  // information never reaches the error.
  EXPECT_EQ(NewConnector("Iris://u:S3c/ret@db1:1972/USER").error().message(),
            "missing \"=\" after \"Iris://xxxxx@db1:1972/USER\" in connection info string\"");
  EXPECT_EQ(NewConnector("http://db1/USER").error().message(),
            "missing \"=\" after \"http://db1/USER\" in connection info string\"");
  EXPECT_EQ(NewConnector("host=fe80::1")->address(), "[fe80::1]:1972");
  EXPECT_EQ(NewConnector("iris://[::1]:1972/USER")->address(), "[::1]:1972");

  for (const char* enc : {"UTF8", "UTF-8", "utf_8", "Unicode"}) {
    auto c = NewConnector(std::string("client_encoding=") + enc);
    ASSERT_TRUE(c.ok()) << enc;
    EXPECT_EQ(c->opts().at("client_encoding"), "UTF8");
  }
  for (const char* enc : {"latin1", "''", "utf16"}) {
    auto c = NewConnector(std::string("client_encoding=") + enc);
    ASSERT_FALSE(c.ok()) << enc;
    EXPECT_EQ(c.error().message(), "client_encoding must be absent or 'UTF8'");
  }
}

TEST(IntOptionTest, ReadsALeadingDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"500", 500},
      {" \t+7", 7},
      {"-5", -5},
      {"100abc", 100},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {"\n5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadIntOption(c.text), c.want) << c.text;
}

TEST(AlnumLowerASCIITest, LowersLettersKeepsDigitsDropsTheRest) {
  EXPECT_EQ(alnumLowerASCII('U'), U'u');
  EXPECT_EQ(alnumLowerASCII('8'), U'8');
  EXPECT_EQ(alnumLowerASCII('-'), std::nullopt);
  EXPECT_EQ(alnumLowerASCII(U'\u00C9'), std::nullopt);
}

}  // namespace
}  // namespace quorvex::driver
