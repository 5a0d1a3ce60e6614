/*
 * Coordinates the shards of one run over a split table through Cloud Storage objects that are
 * created only when absent. SharePlan fixes the key's bounds and watermark once per run.
 * StageAcrossShards stages this shard's unpublished slices under a folder of its own attempt, then
 * publishes one manifest per slice, deleting its parts when an earlier manifest already holds the
 * slice. Shard 0 then polls with Await until every slice has a manifest, and gathers every part,
 * the row total and the schema fields for the load. Plans and manifests are one-line JSON written
 * by the Format functions and checked by the Parse functions.
 */
#include "sync/split_manifest.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "core/json.h"
#include "core/log.h"
#include "sync/engine.h"

namespace lorvane::sync {

namespace {

constexpr std::string_view kJSONType = "application/json";

// The run's folder, a prefix for plan.json, the manifests and the attempt folders: staging "t1"
// and run "r9" give "t1/split-r9/".
std::string Folder(std::string_view staging_name, std::string_view run_id) {
  return std::string(staging_name) + "/split-" + std::string(run_id) + "/";
}

// Random, so that two attempts of one shard never share a folder.
std::string AttemptFolder() {
  std::random_device random;
  char hex[20];
  // "attempt-" and eight zero-padded hex digits of one draw, e.g. a draw of 255 gives
  // "attempt-000000ff"; with the terminator that is 17 bytes, inside the 20-byte buffer. No
  // trailing slash: SliceStagingName appends "/range-NNN".
  std::snprintf(hex, sizeof hex, "attempt-%08x", random());
  return hex;
}

Error Invalid(std::string_view what, std::string_view why) {
  return Errorf("invalid %s: %s", {what, why});
}

// An integer member, which JSON may hold as a signed or unsigned number.
bool GetInt(simdjson::dom::element doc, std::string_view key, int64_t& out) {
  // simdjson's get returns a nonzero error for a missing key, a non-object document, a non-integer
  // or null member, or a number outside int64_t, so a JSON null reads as absent.
  return !doc[key].get(out);
}

}  // namespace

// E.g. 4 parts, bounds {1, 100} and no watermark give {"parts":4,"min":1,"max":100,"after":null}
// and a newline; ParsePlan reads each null back as absent.
std::string FormatPlan(const SplitPlan& plan) {
  std::string out = "{\"parts\":";
  json::AppendInt(out, plan.parts);
  if (plan.bounds) {
    out += ",\"min\":";
    json::AppendInt(out, plan.bounds->min);
    out += ",\"max\":";
    json::AppendInt(out, plan.bounds->max);
  } else {
    out += ",\"min\":null,\"max\":null";
  }
  out += ",\"after\":";
  if (plan.after)
    json::AppendInt(out, *plan.after);
  else
    out += "null";
  out += "}\n";
  return out;
}

Result<SplitPlan> ParsePlan(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc)) return Invalid("split plan", "not JSON");
  SplitPlan plan;
  // A plan needs at least one part; zero, negative or missing parts are rejected.
  if (!GetInt(doc, "parts", plan.parts) || plan.parts < 1) return Invalid("split plan", "no parts");
  db::KeyBounds bounds;
  const bool has_min = GetInt(doc, "min", bounds.min), has_max = GetInt(doc, "max", bounds.max);
  // Min and max must be both present or both absent (null), and min must not exceed max; a single
  // bound is rejected.
  if (has_min != has_max || (has_min && bounds.min > bounds.max)) return Invalid("split plan", "bad bounds");
  if (has_min) plan.bounds = bounds;
  // A missing, null or non-integer "after" leaves the plan without a watermark rather than
  // failing.
  if (int64_t after = 0; GetInt(doc, "after", after)) plan.after = after;
  return plan;
}

// schema_fields is stored as one JSON string, escaped by AppendString, and not as nested JSON.
std::string FormatManifest(const SliceManifest& m) {
  std::string out = "{\"slice\":";
  json::AppendInt(out, m.slice);
  out += ",\"range\":";
  json::AppendString(out, m.range);
  out += ",\"rows\":";
  json::AppendInt(out, m.rows);
  out += ",\"shard\":";
  json::AppendInt(out, m.shard);
  out += ",\"parts\":[";
  for (size_t i = 0; i < m.parts.size(); ++i) {
    if (i) out.push_back(',');
    json::AppendString(out, m.parts[i]);
  }
  out += "],\"schemaFields\":";
  json::AppendString(out, m.schema_fields);
  out += "}\n";
  return out;
}

Result<SliceManifest> ParseManifest(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc)) return Invalid("manifest", "not JSON");
  SliceManifest m;
  int64_t slice = 0;
  std::string_view range, schema;
  simdjson::dom::array parts;
  // The slice must fit an int for the cast below; rows must be non-negative, while the shard may
  // be any integer.
  if (!GetInt(doc, "slice", slice) || slice < 0 || slice > INT32_MAX) return Invalid("manifest", "no slice");
  if (!GetInt(doc, "rows", m.rows) || m.rows < 0) return Invalid("manifest", "no row count");
  if (!GetInt(doc, "shard", m.shard)) return Invalid("manifest", "no shard");
  // range and schemaFields must be strings and parts an array; an empty parts array is accepted,
  // but any non-string element fails below.
  if (doc["range"].get(range) || doc["parts"].get(parts) || doc["schemaFields"].get(schema))
    return Invalid("manifest", "missing members");
  m.slice = static_cast<int>(slice);
  m.range = range;
  m.schema_fields = schema;
  for (simdjson::dom::element part : parts) {
    std::string_view uri;
    if (part.get(uri)) return Invalid("manifest", "a part that is no text");
    m.parts.emplace_back(uri);
  }
  return m;
}

// E.g. slices 0 to 4 (four ranges and NULL) and count 2: shard 0 gets 0, 2 and 4, shard 1 gets 1
// and 3. count must be nonzero for the modulo; an index outside 0 to count-1 gets nothing.
std::vector<SplitSlice> ShardSlices(std::span<const SplitSlice> slices, int64_t index, int64_t count) {
  std::vector<SplitSlice> mine;
  for (const SplitSlice& s : slices)
    if (s.index % count == index) mine.push_back(s);
  return mine;
}

RunFolder::RunFolder(gcp::GCSClient& gcs, std::string_view staging_name, std::string_view run_id)
    : gcs_(gcs), folder_(Folder(staging_name, run_id)), attempt_(folder_ + AttemptFolder()) {}

std::string RunFolder::ManifestName(int slice) const {
  char file[24];
  // At least three digits: slice 7 gives folder_ + "range-007.json".
  std::snprintf(file, sizeof file, "range-%03d.json", slice);
  return folder_ + file;
}

// Read first, so `make` (which reads the key's bounds) runs only while no plan is stored; errors
// other than a missing object are returned as they are.
Result<SplitPlan> RunFolder::SharePlan(const Context& ctx, const std::function<Result<SplitPlan>()>& make) {
  const std::string name = folder_ + "plan.json";
  Result<std::string> stored = gcs_.ReadStagingObject(ctx, name);
  if (stored.ok()) return ParsePlan(*stored);
  if (!gcp::ObjectMissing(stored.error())) return stored.error();
  Result<SplitPlan> plan = make();
  if (!plan.ok()) return plan.error();
  Result<std::string> created = gcs_.CreateStagingObject(ctx, name, FormatPlan(*plan), kJSONType);
  if (created.ok()) return plan;
  // Only a create that lost to an existing object falls back to rereading; any other create error
  // ends the call.
  if (!gcp::ObjectExisted(created.error())) return created.error();
  // Another shard's bounds came first: everyone cuts the same slices.
  stored = gcs_.ReadStagingObject(ctx, name);
  if (!stored.ok()) return stored.error();
  return ParsePlan(*stored);
}

Result<std::optional<SliceManifest>> RunFolder::Find(const Context& ctx, int slice) {
  Result<std::string> stored = gcs_.ReadStagingObject(ctx, ManifestName(slice));
  if (!stored.ok()) {
    // A missing manifest is a result (empty optional), not an error; a manifest that does not
    // parse fails, prefixed with its object name.
    if (gcp::ObjectMissing(stored.error())) return std::optional<SliceManifest>();
    return stored.error();
  }
  Result<SliceManifest> m = ParseManifest(*stored);
  if (!m.ok()) return Errorf("%s: %w", {ManifestName(slice), m.error()});
  return std::optional<SliceManifest>(std::move(*m));
}

Result<bool> RunFolder::Publish(const Context& ctx, const SliceManifest& manifest) {
  Result<std::string> created =
      gcs_.CreateStagingObject(ctx, ManifestName(manifest.slice), FormatManifest(manifest), kJSONType);
  if (created.ok()) return true;
  // The slice already has a manifest: it counts as ours only when it equals this one member for
  // member, shard and parts included; a different one, or none found on rereading, gives false.
  if (!gcp::ObjectExisted(created.error())) return created.error();
  Result<std::optional<SliceManifest>> stored = Find(ctx, manifest.slice);
  if (!stored.ok()) return stored.error();
  // Our own create whose reply was lost names our own parts.
  return *stored && **stored == manifest;
}

Result<std::vector<SliceManifest>> RunFolder::Await(const Context& ctx, std::span<const SplitSlice> slices,
                                                   int64_t shard_count, const AwaitOptions& options) {
  // Empty clock or sleeper options fall back to the steady clock and ContextSleeper.
  const auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  const gcp::Sleeper sleep = options.sleeper ? options.sleeper : gcp::ContextSleeper();
  // The deadline is fixed once; with a zero wait, a single listing decides, and any missing slice
  // fails the call.
  const auto deadline = now() + options.wait;
  std::vector<const SplitSlice*> missing;
  for (;;) {
    // One listing per poll of the manifests' prefix, sorted so each expected ManifestName can be
    // binary-searched.
    Result<std::vector<std::string>> listed = gcs_.ListStagingObjects(ctx, folder_ + "range-");
    if (!listed.ok()) return listed.error();
    std::sort(listed->begin(), listed->end());
    missing.clear();
    for (const SplitSlice& s : slices)
      if (!std::binary_search(listed->begin(), listed->end(), ManifestName(s.index))) missing.push_back(&s);
    if (missing.empty()) break;
    const auto left = deadline - now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      std::string names;
      for (const SplitSlice* s : missing) {
        if (!names.empty()) names += ", ";
        // The shard is the slice index modulo the shard count, the same assignment as ShardSlices.
        names += Sprintf("%s (shard %d)", {SliceLabel(*s), int64_t{s->index} % shard_count});
      }
      return Errorf("no manifest within split.wait_seconds (%d s) for %d of %d key ranges: %s",
                    {static_cast<int64_t>(options.wait.count()), static_cast<int64_t>(missing.size()),
                     static_cast<int64_t>(slices.size()), names});
    }
    // Sleeps the poll interval or the time left, whichever is smaller, rounded up to whole
    // milliseconds: poll 5000 ms with 1.2 s left sleeps 1200 ms, then lists once more before
    // failing. A sleep error, such as the context ending, is returned.
    const auto pause = std::min<std::chrono::steady_clock::duration>(options.poll, left);
    if (Error e = sleep(ctx, std::chrono::ceil<std::chrono::milliseconds>(pause))) return e;
  }

  std::vector<SliceManifest> manifests;
  // A second pass reads each manifest in slice order, so the parts gathered below keep slice
  // order.
  for (const SplitSlice& s : slices) {
    Result<std::optional<SliceManifest>> m = Find(ctx, s.index);
    if (!m.ok()) return m.error();
    if (!*m) return Errorf("manifest of key range %s vanished", {SliceLabel(s)});
    // A manifest of another plan (a run id used twice) would load the
    // wrong rows.
    if ((*m)->slice != s.index || (*m)->range != SliceLabel(s))
      return Errorf("%s names key range %s, not %s", {ManifestName(s.index), (*m)->range, SliceLabel(s)});
    manifests.push_back(std::move(**m));
  }
  return manifests;
}

Result<std::vector<std::string>> RunFolder::Objects(const Context& ctx) {
  Result<std::vector<std::string>> names = gcs_.ListStagingObjects(ctx, folder_);
  if (!names.ok()) return names.error();
  for (std::string& name : *names) name = gcs_.StagingURI(name);
  return names;
}

Result<ShardStaging> StageAcrossShards(const Context& ctx, const SplitJob& job, const config::TableSplit& split,
                                       ShardPosition shard, bool typed, RunFolder& folder,
                                       const AwaitOptions& await, TableFacts* facts) {
  Result<SplitPlan> plan = folder.SharePlan(ctx, [&]() -> Result<SplitPlan> {
    // Only the shard whose plan is stored first reads the bounds; its own watermark becomes the
    // plan's, if it has one.
    Result<std::optional<db::KeyBounds>> bounds = job.exporter.ReadKeyBounds(ctx, job.read, split.column);
    if (!bounds.ok()) return bounds.error();
    const std::optional<db::RowsAfter>& after = job.read.after;
    return SplitPlan{.bounds = *bounds,
                     .parts = split.parts,
                     .after = after ? std::optional<int64_t>(after->value.value) : std::nullopt};
  });
  if (!plan.ok()) return Errorf("failed to share the split plan: %w", {plan.error()});
  // Shards of one run with different configurations would cut different
  // slices.
  if (plan->parts != split.parts)
    return Errorf("the run's split plan has %d parts, the configuration %d: give each run an id of its own",
                  {plan->parts, split.parts});
  // A copy, so that the plan's watermark replaces this shard's value without touching job.read.
  db::TableRead read = job.read;
  // The watermark's kind is this shard's own reading of the same destination.
  if (plan->after && read.after) read.after->value.value = *plan->after;
  // The same job as given, except for the copied read and staging under this attempt's folder.
  const SplitJob mine_job{.exporter = job.exporter,
                          .gcs = job.gcs,
                          .read = read,
                          .column = job.column,
                          .table = job.table,
                          .staging_name = folder.attempt_staging_name(),
                          .connections = job.connections,
                          .progress = job.progress,
                          .staged = job.staged,
                          .now = job.now};
  // Every shard cuts the same slices from the shared plan, so slice indices and labels agree
  // across shards.
  const std::vector<SplitSlice> slices = PlanSlices(plan->bounds, static_cast<int>(plan->parts));

  std::vector<SplitSlice> todo;
  std::vector<std::string> labels;
  // Slices an earlier attempt already published are skipped; labels still list all of this shard's
  // slices for the log.
  for (const SplitSlice& s : ShardSlices(slices, shard.index, shard.count)) {
    Result<std::optional<SliceManifest>> found = folder.Find(ctx, s.index);
    if (!found.ok()) return found.error();
    labels.push_back(SliceLabel(s));
    if (*found)
      log::Info("Key range already staged", {{"table", job.table}, {"range", SliceLabel(s)}, {"shard", (*found)->shard}});
    else
      todo.push_back(s);
  }
  const auto bound = [&](std::string_view key, int64_t db::KeyBounds::*which) {
    return plan->bounds ? log::Attr(key, static_cast<long long>(*plan->bounds.*which)) : log::Attr(key, "none");
  };
  log::Info("Split table key ranges of this shard", {{"table", job.table},
                                                    bound("min", &db::KeyBounds::min),
                                                    bound("max", &db::KeyBounds::max),
                                                    {"shard", shard.index},
                                                    {"shards", shard.count},
                                                    {"ranges", labels},
                                                    {"toRead", static_cast<long long>(todo.size())}});

  // StageSlices is skipped when every slice is already published. The facts record every slice a
  // reader ran; failed slices have no row count.
  SplitStaging staged = todo.empty() ? SplitStaging{} : StageSlices(ctx, mine_job, todo);
  if (facts)
    for (const SliceOutcome& o : staged.slices)
      if (o.done)
        facts->ranges.push_back(RangeFacts{.range = SliceLabel(o.slice),
                                           .rows = o.error ? std::nullopt : std::optional<int64_t>(o.rows),
                                           .duration = o.duration});
  // A staging failure returns before any manifest is published, so none of this call's slices is
  // claimed.
  if (staged.error) return staged.error;

  ShardStaging out;
  const std::string schema = typed ? db::SchemaFieldsJSON(staged.columns) : std::string();
  for (const SliceOutcome& o : staged.slices) {
    const SliceManifest manifest{.slice = o.slice.index,
                                 .range = SliceLabel(o.slice),
                                 .rows = o.rows,
                                 .parts = o.uris,
                                 .shard = shard.index,
                                 .schema_fields = schema};
    Result<bool> ours = folder.Publish(ctx, manifest);
    if (!ours.ok()) return Errorf("failed to publish the manifest of key range %s: %w", {manifest.range, ours.error()});
    if (!*ours) {
      // Another attempt of this shard published the slice first: its
      // parts are the slice's, and these would load its rows twice.
      log::Warn("Key range staged twice, this attempt's parts deleted",
                {{"table", job.table}, {"range", manifest.range}, {"stagingUris", o.uris}});
      if (Error e = job.gcs.DeleteStaged(ctx, o.uris).error)
        log::Warn("Staging objects remain in GCS", {{"table", job.table}, {"stagingUris", o.uris}, {"error", e}});
      continue;
    }
    out.rows += o.rows;
    out.uris.insert(out.uris.end(), o.uris.begin(), o.uris.end());
  }
  // Other shards stop here with their own parts and load left false; shard 0 loads for them.
  if (shard.index != 0) return out;

  Result<std::vector<SliceManifest>> all = folder.Await(ctx, slices, shard.count, await);
  if (!all.ok()) return Errorf("nothing was loaded: %w", {all.error()});
  // Reset, so shard 0's totals come only from the manifests, which include its own slices; adding
  // them to what it staged would count those rows twice.
  out = ShardStaging{.load = true};
  for (const SliceManifest& m : *all) {
    // The row sum is checked for int64_t overflow at each manifest.
    if (__builtin_add_overflow(out.rows, m.rows, &out.rows))
      return Errorf("the manifests' row counts overflow at key range %s", {m.range});
    out.uris.insert(out.uris.end(), m.parts.begin(), m.parts.end());
    // The schema fields come from the first manifest that has them.
    if (out.schema_fields.empty()) out.schema_fields = m.schema_fields;
  }
  log::Info("Split table staged by every shard", {{"table", job.table},
                                                  {"ranges", static_cast<long long>(all->size())},
                                                  {"rows", static_cast<long long>(out.rows)},
                                                  {"parts", static_cast<long long>(out.uris.size())}});
  return out;
}

}  // namespace lorvane::sync
