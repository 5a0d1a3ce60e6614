/*
 * Builds an engine in dry-run mode, asks it for one table's schema and prints it, turning each
 * failure into a logged error and exit status 1.
 */
#include "cli/schema_command.h"

#include "core/log.h"

namespace lorvane::cli {

int PrintSchema(const RunOptions& options, config::Config cfg, const std::string& table) {
  // Nothing is staged or loaded, so no Google Cloud client is made.
  cfg.Sync.DryRun = true;
  const Context ctx = Context::Background();
  Result<std::unique_ptr<sync::Engine>> engine = options.new_engine(ctx, std::move(cfg));
  if (!engine.ok()) {
    log::LogError("Failed to initialize sync engine", {{"error", engine.error()}});
    return 1;
  }
  Result<std::string> schema = (*engine)->DescribeTable(ctx, table, /*one_field_per_line=*/true);
  (*engine)->Close();
  if (!schema.ok()) {
    log::LogError("Failed to derive BigQuery schema", {{"table", table}, {"error", schema.error()}});
    return 1;
  }
  options.out(*schema + "\n");
  return 0;
}

}  // namespace lorvane::cli
