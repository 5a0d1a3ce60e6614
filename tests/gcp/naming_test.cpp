/*
 * Tests, through tables of cases, how staging object names are built. A prefix and a table name
 * are joined and cleaned like a slash path, and the part number and gzip flag choose the file
 * name. A folder name and a part matcher decide what the sweep may delete. The last test checks
 * how a dotted source table name becomes a BigQuery table name.
 */
#include "gcp/internal/naming.h"

#include <gtest/gtest.h>

#include "gcp/bigquery.h"

namespace lorvane::gcp {
namespace {

TEST(StagingObjectName, CleansLikeAPath) {
  struct Case {
    // Repeated slashes collapse and "." segments vanish. A ".." removes the segment before it,
    // even one that came from the prefix, so "staging" with "../Orders" gives
    // "Orders/data.json.gz". Dots inside a segment stay, as in "a.b..c".
    std::string_view prefix, table, want;
  } cases[] = {
      {"staging", "SQLUser.Orders", "staging/SQLUser.Orders/data.json.gz"},
      {"staging/", "Orders", "staging/Orders/data.json.gz"},
      {"", "Orders", "Orders/data.json.gz"},
      {"/tmp//x/", "Orders", "/tmp/x/Orders/data.json.gz"},
      {"staging", "Sales/2024", "staging/Sales/2024/data.json.gz"},
      {"staging", "./Orders", "staging/Orders/data.json.gz"},
      {"staging", "../Orders", "Orders/data.json.gz"},
      {"..", "Orders", "../Orders/data.json.gz"},
      // Beyond the documented table: climbing above a rooted start stops at "/",
      // and a relative climb keeps every "..".
      {"/", "../../Orders", "/Orders/data.json.gz"},
      {"a", "../../../Orders", "../../Orders/data.json.gz"},
      {"st..ag", "a.b..c", "st..ag/a.b..c/data.json.gz"},
      {"", "", "data.json.gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StagingObjectName(c.prefix, c.table), c.want) << "prefix=" << c.prefix << " table=" << c.table;
}

// Part 1 keeps the bare "data" name, so it equals StagingObjectName. From part 2 on, "-N" is
// added, and gzip=false drops ".gz".
TEST(StagingPartName, NumbersLaterPartsAndDropsGzSuffixWhenPlain) {
  struct Case {
    std::string_view prefix, table;
    int part;
    bool gzip;
    std::string_view want;
  } cases[] = {
      {"staging", "SQLUser.Orders", 1, true, "staging/SQLUser.Orders/data.json.gz"},
      {"staging", "SQLUser.Orders", 2, true, "staging/SQLUser.Orders/data-2.json.gz"},
      {"staging", "SQLUser.Orders", 12, true, "staging/SQLUser.Orders/data-12.json.gz"},
      {"staging", "SQLUser.Orders", 1, false, "staging/SQLUser.Orders/data.json"},
      {"staging", "SQLUser.Orders", 3, false, "staging/SQLUser.Orders/data-3.json"},
      {"/tmp//x/", "../Orders", 2, true, "/tmp/Orders/data-2.json.gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StagingPartName(c.prefix, c.table, c.part, c.gzip), c.want) << c.table << " part " << c.part;
}

// The sweep after a load deletes what these say is a part, and nothing else
// of the folder.
TEST(StagingFolder, HoldsEveryPartAndOnlyPartNamesMatch) {
  EXPECT_EQ(StagingFolder("staging", "SQLUser.Orders"), "staging/SQLUser.Orders/");
  EXPECT_EQ(StagingFolder("/tmp//x/", "../Orders"), "/tmp/Orders/");
  // Cleaning "" joined with "." leaves nothing, so the folder is "" and not "/".
  EXPECT_EQ(StagingFolder("", "."), "");
  for (int part : {1, 2, 10, 123})
    for (bool gzip : {true, false}) {
      const std::string name = StagingPartName("staging", "T", part, gzip);
      // Cutting the folder off each generated name must leave a name the matcher accepts, so the
      // two functions must agree on the format.
      EXPECT_TRUE(IsStagingPartFile(std::string_view(name).substr(StagingFolder("staging", "T").size())))
          << name;
    }
  // The matcher rejects "-1" (part 1 is never numbered), a leading zero, an empty or non-digit
  // number, extra suffixes, other stems and anything in a subfolder.
  for (std::string_view other :
       {"data-1.json.gz", "data-02.json", "data-.json", "data-2x.json", "data.json.gz.tmp", "data.csv",
        "mydata.json", "data-2.json.gzip", "", "data", "sub/data.json"})
    EXPECT_FALSE(IsStagingPartFile(other)) << other;
}

TEST(CleanBQTableName, KeepsLastPieceAndReplacesSeparators) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"SQLUser.Orders", "Orders"},
      {"My-Schema.Order Lines%", "Order_Lines"},
      {"a.b.c-d", "c_d"},
      {"Orders", "Orders"},
      {"Schema.", ""},
      {"%%", ""},
      {"MixedCase.TaBle", "TaBle"},
  };
  // Only the text after the last "." is kept. Dashes and spaces become "_" and "%" is dropped, so
  // "Schema." and "%%" both give "".
  for (const auto& c : cases) EXPECT_EQ(cleanBQTableName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lorvane::gcp
