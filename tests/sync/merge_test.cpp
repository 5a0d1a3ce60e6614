/*
 * Checks four things: the plan PlanMerge builds from a table entry and the destination's
 * TableInfo, the BigQuery MERGE text MergeStatement renders from the plan's names, the error for a
 * key or cursor the destination lacks, and the shape of StagingTableID's names.
 */
#include "sync/merge.h"

#include <gtest/gtest.h>

#include "sync/merge_statement.h"

namespace lorvane::sync {
namespace {

gcp::TableInfo Destination() {
  gcp::TableInfo t;
  // The last name holds a backtick and a backslash. The expected text shows each one escaped with
  // a backslash inside the backquotes.
  t.field_names = {"Order_No", "Line", "Changed_At", "Odd`Name\\"};
  t.field_types = {"INTEGER", "INTEGER", "TIMESTAMP", "STRING"};
  t.load_fields = R"([{"name":"Order_No","type":"INTEGER"}])";
  return t;
}

config::TableEntry Entry() {
  config::TableEntry e("SQLUser.Orders");
  e.destination = "Orders";
  // The cursor and key are spelled with spaces and in another case than the destination's columns.
  // The statement shows them resolved to Changed_At and Order_No.
  e.cursor = "Changed At";
  e.primary_key = {"order no", "Line"};
  return e;
}

TEST(MergeStatementTest, DedupesUpdatesUnlessNewerAndInsertsWithEveryNameQuoted) {
  Result<MergePlan> plan = PlanMerge(Entry(), Destination(), "p", "d", "stage");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  MergeNames names = plan->names;
  // StagingTableID differs on every call, so the staged name is pinned here to make the whole
  // statement comparable.
  names.staged = "p.stage.Orders_lorvane_merge_0f";
  // Staged rows are ranked per key by cursor, then by the other non-key columns, all descending,
  // and only rank 1 is kept. A match updates only when the target's cursor is NULL or not newer
  // than the staged one.
  EXPECT_EQ(MergeStatement(names),
            "MERGE `p.d.Orders` AS target\n"
            "USING (SELECT `Order_No`, `Line`, `Changed_At`, `Odd\\`Name\\\\` FROM (SELECT `Order_No`, `Line`, "
            "`Changed_At`, `Odd\\`Name\\\\`, ROW_NUMBER() OVER (PARTITION BY `Order_No`, `Line` ORDER BY "
            "`Changed_At` DESC, `Odd\\`Name\\\\` DESC) AS _lorvane_rank FROM `p.stage.Orders_lorvane_merge_0f`) "
            "WHERE _lorvane_rank = 1) AS staged\n"
            "ON target.`Order_No` = staged.`Order_No` AND target.`Line` = staged.`Line`\n"
            "WHEN MATCHED AND (target.`Changed_At` IS NULL OR target.`Changed_At` <= staged.`Changed_At`) THEN\n"
            "  UPDATE SET `Order_No` = staged.`Order_No`, `Line` = staged.`Line`, `Changed_At` = "
            "staged.`Changed_At`, `Odd\\`Name\\\\` = staged.`Odd\\`Name\\\\`\n"
            "WHEN NOT MATCHED THEN\n"
            "  INSERT (`Order_No`, `Line`, `Changed_At`, `Odd\\`Name\\\\`) VALUES (staged.`Order_No`, "
            "staged.`Line`, staged.`Changed_At`, staged.`Odd\\`Name\\\\`)");
}

TEST(MergeStatementTest, ARequiredPartitionFilterHoldsForEveryTargetRow) {
  gcp::TableInfo destination = Destination();
  // With a partition column and a required partition filter, the ON clause gains a test on
  // Changed_At that holds for NULL and non-NULL alike, so no target row is left out.
  destination.layout.time.emplace().field = "Changed_At";
  destination.layout.require_partition_filter = true;
  Result<MergePlan> plan = PlanMerge(Entry(), destination, "p", "d", "d");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_NE(MergeStatement(plan->names)
                .find("ON target.`Order_No` = staged.`Order_No` AND target.`Line` = staged.`Line` AND "
                      "(target.`Changed_At` IS NULL OR target.`Changed_At` IS NOT NULL)\n"),
            std::string::npos);
}

TEST(MergeStatementTest, AKeyOrCursorTheDestinationLacksFailsThePlan) {
  config::TableEntry entry = Entry();
  // "Order No" still resolves, so the error names only Customer, the key column with no match.
  entry.primary_key = {"Order No", "Customer"};
  Result<MergePlan> plan = PlanMerge(entry, Destination(), "p", "d", "d");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(),
            "table SQLUser.Orders: primary_key column Customer is not a column of BigQuery table Orders");
  entry = Entry();
  entry.cursor = "Version";
  plan = PlanMerge(entry, Destination(), "p", "d", "d");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "table SQLUser.Orders: cursor Version is not a column of BigQuery table Orders");
}

TEST(MergeStatementTest, StagingTablesNeverShareAName) {
  // Names are the table ID, then _lorvane_merge_, then a 32-character suffix. Even a
  // 2000-character table ID is cut to at most 1024 characters.
  const std::string a = StagingTableID("Orders"), b = StagingTableID("Orders");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("Orders_lorvane_merge_", 0), 0u) << a;
  EXPECT_EQ(a.size(), std::string("Orders_lorvane_merge_").size() + 32);
  EXPECT_LE(StagingTableID(std::string(2000, 'x')).size(), 1024u);
}

}  // namespace
}  // namespace lorvane::sync
