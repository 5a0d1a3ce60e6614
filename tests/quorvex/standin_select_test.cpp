// The native double's SELECT evaluator, which the split tests rely on to
// select rows as a database would.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tools/iris_native/select.h"

namespace iris_native {
namespace {

// The first query mixes extra spaces, quoted column names and the %ID column; with :%qpar(1) and
// :%qpar(2) in it, parameters() reports 2.
TEST(StandinSelectTest, ParsesWhatTheClientSends) {
  std::optional<Select> s = ParseSelect(
      R"(SELECT * FROM SQLUser.Orders WHERE "Row Version" >  :%qpar(1)  AND "Order No" >= :%qpar(2) AND %ID <= 7)");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->table, "SQLUser.Orders");
  // SELECT * is parsed to an empty item list.
  EXPECT_TRUE(s->items.empty());
  ASSERT_EQ(s->where.size(), 3u);
  EXPECT_EQ(s->where[0].left.column, "Row Version");
  EXPECT_EQ(s->where[2].left.column, "%ID");
  EXPECT_EQ(s->parameters(), 2);

  // Keywords are matched regardless of case, and aggregate names come back upper-cased, so "max"
  // is stored as "MAX".
  s = ParseSelect(R"(select MIN("Order No"), max(%ID) from S.T)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->aggregates());
  EXPECT_EQ(s->items[1].aggregate, "MAX");
  EXPECT_EQ(s->items[1].column, "%ID");

  // A constant 1=0 condition is flagged by ConstantFalse; 1=1 is not.
  EXPECT_TRUE(ParseSelect("SELECT a FROM T WHERE 1=0")->ConstantFalse());
  EXPECT_FALSE(ParseSelect("SELECT a FROM T WHERE 1=1")->ConstantFalse());
  const std::optional<Select> counted = ParseSelect("SELECT COUNT(*) FROM T WHERE \"c\" IS NULL");
  ASSERT_TRUE(counted);
  ASSERT_EQ(counted->items.size(), 1u);
  EXPECT_EQ(counted->items[0].aggregate, "COUNT");
  EXPECT_TRUE(counted->aggregates());
  // Each of these is refused: no select list, an aggregate mixed with a plain column, a cut-off
  // comparison, an unknown operator, OR, a statement other than SELECT, and COUNT over a column
  // instead of *.
  for (const char* bad :
       {"SELECT FROM T", "SELECT MIN(a), b FROM T", "SELECT * FROM T WHERE a >",
        "SELECT * FROM T WHERE a ? 1", "SELECT * FROM T WHERE a > 1 OR b < 2", "DELETE FROM T", "SELECT COUNT(a) FROM T"})
    EXPECT_FALSE(ParseSelect(bad)) << bad;
}

TEST(StandinSelectTest, ConditionsHoldAsInSQL) {
  const CellValue null{.null = true, .integer = std::nullopt, .text = std::nullopt};
  auto integer = [](int64_t v) { return CellValue{.null = false, .integer = v, .text = std::nullopt}; };
  auto text = [](const char* v) { return CellValue{.null = false, .integer = std::nullopt, .text = v}; };
  const std::map<std::string, CellValue> row = {
      {"k", integer(5)}, {"n", null}, {"t", text("abc")}, {"at", text("2024-03-05 07:08:09.000000000")}};
  // row.at throws on an unknown name, so every clause below names only k, n, t or at.
  const auto column = [&](const std::string& name) { return row.at(name); };
  // Placeholders are numbered from 1: :%qpar(1) is 5, :%qpar(2) is NULL, and :%qpar(3) is the same
  // time text as column at.
  const std::vector<CellValue> params = {integer(5), null, text("2024-03-05 07:08:09.000000000")};
  const struct {
    const char* where;
    bool holds;
  } cases[] = {
      {"k >= 5 AND k < 6", true},
      {"k >= :%qpar(1) AND k <= :%qpar(1)", true},
      {"k > 5", false},
      {"k <> 4", true},
      {"n IS NULL", true},
      {"n IS NOT NULL", false},
      {"k IS NULL", false},
      {"t IS NULL", false},
      // NULL and values that are no integers compare as nothing.
      {"n < 9", false},
      {"n >= (-9223372036854775807-1)", false},
      {"t = 0", false},
      // Values that are no integers compare as texts; times in one sortable form.
      {"at >= :%qpar(3)", true},
      {"at > :%qpar(3)", false},
      {"t > :%qpar(3)", true},
      {"k = :%qpar(2)", false},
      {"k >= (-9223372036854775807-1)", true},
      {"k < 9223372036854775807", true},
  };
  // Each clause is wrapped in a full SELECT and evaluated against the one row; for example "k =
  // :%qpar(2)" compares 5 with NULL and does not hold.
  for (const auto& c : cases) {
    std::optional<Select> s = ParseSelect(std::string("SELECT * FROM T WHERE ") + c.where);
    ASSERT_TRUE(s) << c.where;
    EXPECT_EQ(Matches(s->where, column, params), c.holds) << c.where;
  }
}

}  // namespace
}  // namespace iris_native
