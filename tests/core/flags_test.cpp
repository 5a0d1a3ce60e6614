/*
 * Exercises FlagSet, a command-line parser. String, Bool and Int bind flag names to variables.
 * Parse fills those variables from an argument vector and returns a status with a message; Args
 * then holds the arguments left after parsing. Usage renders the help text, and IsSet reports
 * which flags appeared. Every case builds a fresh ToolFlags, because Parse writes straight into
 * its fields.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvane::flags {
namespace {

// The tool's own five flags, so the cases read like real command lines.
struct ToolFlags {
  // Each bound field keeps its initial value when its flag is absent from the arguments.
  std::string config;
  bool dry_run = false;
  int64_t concurrency = 0;
  bool verbose = false;
  bool version = false;
  // The program path given here is what Usage prints after "Usage of".
  FlagSet fs{"/usr/local/bin/lorvane"};

  // fs keeps pointers to this object's fields, so the values Parse writes land in this same
  // ToolFlags.
  ToolFlags() {
    fs.String("config", &config, "Path to YAML configuration file");
    fs.Bool("dry-run", &dry_run, "Simulate execution without loading into GCP");
    fs.Int("concurrency", &concurrency, "Number of concurrent table extraction threads");
    fs.Bool("verbose", &verbose, "Enable debug log level");
    fs.Bool("version", &version, "Show version information");
  }
};

// Usage sorts flags by name, not by registration order. A non-boolean flag shows its type after
// the name, and each help text follows on its own line after four spaces and a tab.
TEST(FlagsTest, UsageListsFlagsAlphabeticallyWithProgramPath) {
  ToolFlags f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of /usr/local/bin/lorvane:\n"
            "  -concurrency int\n"
            "    \tNumber of concurrent table extraction threads\n"
            "  -config string\n"
            "    \tPath to YAML configuration file\n"
            "  -dry-run\n"
            "    \tSimulate execution without loading into GCP\n"
            "  -verbose\n"
            "    \tEnable debug log level\n"
            "  -version\n"
            "    \tShow version information\n");
}

// A boolean with a one-letter name keeps its help on the same line after a tab. A typed flag, even
// a one-letter one, still uses the separate line.
TEST(FlagsTest, OneLetterBooleanKeepsHelpOnItsLine) {
  bool q = false;
  std::string s;
  FlagSet fs("p");
  fs.Bool("q", &q, "quiet");
  fs.String("s", &s, "text");
  EXPECT_EQ(fs.Usage(), "Usage of p:\n  -q\tquiet\n  -s string\n    \ttext\n");
}

// One or two leading dashes are alike, and a non-boolean value follows either = or the next
// argument. Integers accept sign, 0x, 0o, 0b and leading-zero octal prefixes, with single
// underscores between digits. Parsing stops at the first non-flag or a lone "-", or just after
// "--", which is itself dropped.
TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool dry_run;
    int64_t concurrency;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, 0, {}},
      {{"-config", "x.yaml"}, "x.yaml", false, 0, {}},
      {{"--config=x.yaml"}, "x.yaml", false, 0, {}},
      {{"-config="}, "", false, 0, {}},
      {{"-config", "-dry-run"}, "-dry-run", false, 0, {}},  // value taken as is
      {{"-config=a=b"}, "a=b", false, 0, {}},
      {{"-dry-run"}, "", true, 0, {}},
      {{"--dry-run", "false"}, "", true, 0, {"false"}},  // bare bool takes no value
      {{"-dry-run=false"}, "", false, 0, {}},
      {{"-dry-run", "-dry-run=F"}, "", false, 0, {}},  // last one wins
      {{"-concurrency", "8", "-concurrency=3"}, "", false, 3, {}},
      {{"-concurrency=-3"}, "", false, -3, {}},
      {{"-concurrency=+7"}, "", false, 7, {}},
      {{"-concurrency=0x1F"}, "", false, 31, {}},
      {{"-concurrency=0X1f"}, "", false, 31, {}},
      {{"-concurrency=0o17"}, "", false, 15, {}},
      {{"-concurrency=017"}, "", false, 15, {}},
      {{"-concurrency=0b101"}, "", false, 5, {}},
      {{"-concurrency=1_000"}, "", false, 1000, {}},
      {{"-concurrency=0x_ff"}, "", false, 255, {}},
      {{"-concurrency=0"}, "", false, 0, {}},
      {{"-concurrency=9223372036854775807"}, "", false, std::numeric_limits<int64_t>::max(), {}},
      {{"-concurrency=-9223372036854775808"}, "", false, std::numeric_limits<int64_t>::min(), {}},
      {{"table", "-dry-run"}, "", false, 0, {"table", "-dry-run"}},
      {{"-dry-run", "--", "-config", "x"}, "", true, 0, {"-config", "x"}},
      {{"-", "-dry-run"}, "", false, 0, {"-", "-dry-run"}},
  };
  // Every row gets a fresh ToolFlags so values from one parse cannot carry into the next.
  for (const auto& c : cases) {
    ToolFlags f;
    ParseOutcome out = f.fs.Parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments label every failure reported for this row.
    SCOPED_TRACE(joined);
    ASSERT_EQ(out.status, ParseStatus::kOk) << out.message;
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.dry_run, c.dry_run);
    EXPECT_EQ(f.concurrency, c.concurrency);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

// These six spellings per value are the cases checked. In the second loop verbose starts true, so
// a false result proves the parse wrote it.
TEST(FlagsTest, EveryBooleanSpelling) {
  for (const char* v : {"1", "t", "T", "true", "TRUE", "True"}) {
    ToolFlags f;
    ASSERT_EQ(f.fs.Parse({std::string("-verbose=") + v}).status, ParseStatus::kOk) << v;
    EXPECT_TRUE(f.verbose) << v;
  }
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    ToolFlags f;
    f.verbose = true;
    ASSERT_EQ(f.fs.Parse({std::string("-verbose=") + v}).status, ParseStatus::kOk) << v;
    EXPECT_FALSE(f.verbose) << v;
  }
}

// Help in any of these forms yields kHelp even though a flag precedes it and an undefined flag
// follows it, which would otherwise be an error.
TEST(FlagsTest, HelpInEveryForm) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=1"}) {
    ToolFlags f;
    EXPECT_EQ(f.fs.Parse({"-dry-run", h, "-undefined"}).status, ParseStatus::kHelp) << h;
  }
}

// Messages must match exactly. An unknown flag is named with one dash whatever was typed, and its
// value is left out. Integer failures say either parse error or value out of range, and three
// dashes or an empty name is bad syntax.
TEST(FlagsTest, ErrorMessageLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-version", "-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--concurrency"}, "flag needs an argument: -concurrency"},
      {{"-concurrency=abc"}, R"(invalid value "abc" for flag -concurrency: parse error)"},
      {{"-concurrency", ""}, R"(invalid value "" for flag -concurrency: parse error)"},
      {{"-concurrency=1.5"}, R"(invalid value "1.5" for flag -concurrency: parse error)"},
      {{"-concurrency=08"}, R"(invalid value "08" for flag -concurrency: parse error)"},
      {{"-concurrency=0x"}, R"(invalid value "0x" for flag -concurrency: parse error)"},
      {{"-concurrency=1__0"}, R"(invalid value "1__0" for flag -concurrency: parse error)"},
      {{"-concurrency=_1"}, R"(invalid value "_1" for flag -concurrency: parse error)"},
      {{"-concurrency=1_"}, R"(invalid value "1_" for flag -concurrency: parse error)"},
      {{"-concurrency=--1"}, R"(invalid value "--1" for flag -concurrency: parse error)"},
      {{"-concurrency=\t1"}, R"(invalid value "\t1" for flag -concurrency: parse error)"},
      {{"-concurrency=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -concurrency: value out of range)"},
      {{"-concurrency=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -concurrency: value out of range)"},
      {{"-concurrency=0x1_0000_0000_0000_0000"},
       R"(invalid value "0x1_0000_0000_0000_0000" for flag -concurrency: value out of range)"},
      {{"-dry-run=yes"}, R"(invalid boolean value "yes" for -dry-run: parse error)"},
      {{"-dry-run="}, R"(invalid boolean value "" for -dry-run: parse error)"},
      // An unassigned code point is quoted, not printed raw.
      {{"-dry-run=\xCD\xB8"}, R"(invalid boolean value "\u0378" for -dry-run: parse error)"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    ToolFlags f;
    ParseOutcome out = f.fs.Parse(c.args);
    EXPECT_EQ(out.status, ParseStatus::kError) << c.message;
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
}  // namespace lorvane::flags

namespace lorvane::flags {
namespace {

// A flag given with its zero value is told apart from one not given.
TEST(FlagsTest, IsSetOnlyForFlagsOnTheCommandLine) {
  ToolFlags f;
  // "-config=" with an empty value and "--dry-run=false" both count as set even though they leave
  // zero values. Parsing stops at "rest".
  ASSERT_EQ(f.fs.Parse({"-config=", "--dry-run=false", "rest", "-verbose"}).status, ParseStatus::kOk);
  EXPECT_TRUE(f.fs.IsSet("config"));
  EXPECT_TRUE(f.fs.IsSet("dry-run"));
  EXPECT_FALSE(f.fs.IsSet("verbose"));  // after the first non-flag argument
  EXPECT_FALSE(f.fs.IsSet("concurrency"));
  ASSERT_EQ(f.fs.Parse({}).status, ParseStatus::kOk);
  EXPECT_FALSE(f.fs.IsSet("config"));  // each Parse starts afresh
}

}  // namespace
}  // namespace lorvane::flags
