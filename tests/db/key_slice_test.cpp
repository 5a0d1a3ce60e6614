#include "db/key_slice.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvane::db {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(KeySliceTest, BoundsStatementNamesTheKey) {
  EXPECT_EQ(KeyBoundsStatement(" Sales . Orders;", "%ID"), "SELECT MIN(%ID), MAX(%ID) FROM Sales.Orders");
  EXPECT_EQ(KeyBoundsStatement("S.T", "%id"), "SELECT MIN(%ID), MAX(%ID) FROM S.T");
  EXPECT_EQ(KeyBoundsStatement("S.T", "Order No"), "SELECT MIN(\"Order No\"), MAX(\"Order No\") FROM S.T");
  // A name holding a quote stays one identifier: it cannot end the statement.
  EXPECT_EQ(KeyBoundsStatement("S.T", "a\"), 1 --"),
            "SELECT MIN(\"a\"\"), 1 --\"), MAX(\"a\"\"), 1 --\") FROM S.T");
}

TEST(KeySliceTest, SliceStatements) {
  const std::vector<std::string> columns = {"ID", "Total"};
  TableRead some("S.T");
  some.columns = columns;
  TableRead appending("S.T");
  appending.after = RowsAfter{.column = "Version", .value = 30};
  struct Case {
    TableRead read;
    KeySlice slice;
    BoundStyle style;
    std::string sql;
    std::vector<int64_t> args;
  } cases[] = {
      {"S.T",
       {"ID", core::KeyRange{1, 6, false}},
       BoundStyle::kParameters,
       "SELECT * FROM S.T WHERE \"ID\" >= ? AND \"ID\" < ?",
       {1, 6}},
      {"S.T",
       {"ID", core::KeyRange{6, 10, true}},
       BoundStyle::kParameters,
       "SELECT * FROM S.T WHERE \"ID\" >= ? AND \"ID\" <= ?",
       {6, 10}},
      {some,
       {"%ID", core::KeyRange{kMin, 0, false}},
       BoundStyle::kParameters,
       "SELECT \"ID\", \"Total\" FROM S.T WHERE %ID >= ? AND %ID < ?",
       {kMin, 0}},
      {"S.T", {"ID", std::nullopt}, BoundStyle::kParameters, "SELECT * FROM S.T WHERE \"ID\" IS NULL", {}},
      {"S.T",
       {"ID", core::KeyRange{-5, 3, false}},
       BoundStyle::kLiterals,
       "SELECT * FROM S.T WHERE \"ID\" >= -5 AND \"ID\" < 3",
       {}},
      {"S.T",
       {"ID", core::KeyRange{0, kMax, true}},
       BoundStyle::kLiterals,
       "SELECT * FROM S.T WHERE \"ID\" >= 0 AND \"ID\" <= 9223372036854775807",
       {}},
      // The smallest int64 has no literal of its own.
      {"S.T",
       {"ID", core::KeyRange{kMin, kMin, true}},
       BoundStyle::kLiterals,
       "SELECT * FROM S.T WHERE \"ID\" >= (-9223372036854775807-1) AND \"ID\" <= (-9223372036854775807-1)",
       {}},
      {some,
       {"%Id", std::nullopt},
       BoundStyle::kLiterals,
       "SELECT \"ID\", \"Total\" FROM S.T WHERE %ID IS NULL",
       {}},
      // An appending read's watermark and the slice hold together.
      {appending,
       {"ID", core::KeyRange{1, 6, false}},
       BoundStyle::kParameters,
       "SELECT * FROM S.T WHERE \"Version\" > ? AND \"ID\" >= ? AND \"ID\" < ?",
       {30, 1, 6}},
      {appending,
       {"ID", std::nullopt},
       BoundStyle::kLiterals,
       "SELECT * FROM S.T WHERE \"Version\" > 30 AND \"ID\" IS NULL",
       {}},
  };
  for (const Case& c : cases) {
    const BoundStatement got = SliceStatement(c.read, c.slice, c.style);
    EXPECT_EQ(got.sql, c.sql);
    EXPECT_EQ(got.args, c.args) << c.sql;
  }
}

}  // namespace
}  // namespace lorvane::db
