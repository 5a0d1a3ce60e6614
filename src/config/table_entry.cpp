/*
 * Turns each item of jdbc.tables into a TableEntry and checks the entries singly and as a list.
 * TableList makes a null item an entry with an empty source, a text item an entry through the
 * converting constructor, and a mapping item an entry through DecodeTableMapping.
 * DecodeTableMapping rejects any key it does not know, through DecodeStrict, and marks the entry
 * as a mapping. Validate later checks only mapping entries. CheckDistinctDestinations and
 * AssignStagingNames look at the whole list, since clashes only show across entries.
 */
#include "config/table_entry.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.h"
#include "config/yaml_fields.h"

namespace lorvane::config {

namespace {

// BigQuery clusters by at most this many columns.
constexpr size_t kMaxClusteringFields = 4;
// BigQuery's limit on a table ID, in UTF-8 bytes.
constexpr size_t kMaxTableIDBytes = 1024;
// A split reads at least two ranges; past 256 the per-range queries and
// staging parts cost more than they gain.
constexpr int64_t kMinSplitParts = 2;
constexpr int64_t kMaxSplitParts = 256;
// A week: the longest a Cloud Run job task may run.
constexpr int64_t kMaxSplitWaitSeconds = 604'800;

// Changes ASCII letters only, so bytes of multi-byte UTF-8 characters pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Decodes a mapping whose every key must be one of `fields`: a misspelt
// option must never fall back to its default.
Error DecodeStrict(const YAML::Node& n, const std::string& path, const std::vector<Field>& fields,
                   std::string_view table) {
  // Stops at the first bad key or value. Unlike Mapping, it never skips a key.
  if (!n.IsMap()) return WrongKind(n, path, "a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    // A non-scalar key gets an empty name, matches no field, and is reported as unknown.
    const std::string name = it->first.IsScalar() ? it->first.Scalar() : std::string();
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    if (field == fields.end())
      return Errorf("line %d: %s: unknown key %q in the options of table %s",
                    {LineOf(it->first), path, name, table});
    // Nested paths grow by one segment per level, for example jdbc.tables[0].split plus ".parts".
    if (Error e = field->decode(it->second, (path + ".").append(name))) return e;
  }
  return {};
}

// A text that must name one of a fixed set of words (any letter case).
template <class T>
Decoder Word(std::optional<T>* out, std::optional<T> (*parse)(std::string_view), std::string_view choices) {
  return [out, parse, choices](const YAML::Node& n, const std::string& key) -> Error {
    std::string text;
    if (Error e = Text(&text)(n, key)) return e;
    // Text leaves `text` empty for a null. Returning here keeps `*out` unset instead of parsing ""
    // and reporting it as a bad choice.
    if (n.IsNull()) return {};
    *out = parse(text);
    if (!*out) return Errorf("line %d: %s: must be %s, not %q", {LineOf(n), key, choices, text});
    return {};
  };
}

std::optional<core::TimeUnit> ParseTimeUnitAnyCase(std::string_view name) {
  // Lets "day" or "Day" parse as DAY.
  return core::ParseTimeUnit(Upper(name));
}

Decoder TimePartitioningOf(std::optional<core::TimePartitioning>* out, const std::string* table) {
  return [out, table](const YAML::Node& n, const std::string& key) -> Error {
    // A null value leaves `*out` absent. An empty mapping still yields a partitioning with every
    // default.
    if (n.IsNull()) return {};
    core::TimePartitioning time;
    std::optional<core::TimeUnit> unit;
    if (Error e = DecodeStrict(n, key,
                               {{"field", Text(&time.field)},
                                {"type", Word(&unit, ParseTimeUnitAnyCase, "DAY, HOUR, MONTH or YEAR")},
                                {"expiration_days", Integer(&time.expiration_days)}},
                               *table))
      return e;
    // An omitted type means daily partitions.
    time.type = unit.value_or(core::TimeUnit::kDay);
    *out = std::move(time);
    return {};
  };
}

Decoder RangePartitioningOf(std::optional<core::RangePartitioning>* out, const std::string* table) {
  return [out, table](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    std::string field_text;
    std::optional<int64_t> start, end, interval;
    if (Error e = DecodeStrict(n, key,
                               {{"field", Text(&field_text)},
                                {"start", Integer(&start)},
                                {"end", Integer(&end)},
                                {"interval", Integer(&interval)}},
                               *table))
      return e;
    // Every bound is needed: BigQuery has no default range.
    const std::pair<const char*, bool> required[] = {
        {"field", !field_text.empty()}, {"start", start.has_value()}, {"end", end.has_value()},
        {"interval", interval.has_value()}};
    // An empty field text counts as missing, the same as an absent key.
    for (const auto& [name, present] : required)
      if (!present) return Errorf("line %d: %s.%s must be set", {LineOf(n), key, name});
    *out = core::RangePartitioning{.field = field_text, .start = *start, .end = *end, .interval = *interval};
    return {};
  };
}

Decoder SplitOf(std::optional<TableSplit>* out, const std::string* table) {
  return [out, table](const YAML::Node& n, const std::string& key) -> Error {
    // DecodeStrict reads every key before the checks below, so the order of keys in the file does
    // not matter.
    if (n.IsNull()) return {};
    TableSplit split;
    // Both are optional so that "not given" can be told apart from 0.
    std::optional<int64_t> connections, wait_seconds;
    if (Error e = DecodeStrict(n, key,
                               {{"column", Text(&split.column)},
                                {"parts", Integer(&split.parts)},
                                {"connections", Integer(&connections)},
                                {"across_shards", Boolean(&split.across_shards)},
                                {"wait_seconds", Integer(&wait_seconds)}},
                               *table))
      return e;
    // Only shard 0 of a split across shards waits: elsewhere the setting
    // would be silently ignored.
    if (wait_seconds && !split.across_shards)
      return Errorf("line %d: %s.wait_seconds needs across_shards: true", {LineOf(n), key});
    // With parts 8 and no connections, all 8 ranges are read at once. If parts was not given it
    // stays 0, and ValidateSplit rejects it.
    split.connections = connections.value_or(split.parts);
    split.wait_seconds = wait_seconds.value_or(kDefaultSplitWaitSeconds);
    *out = std::move(split);
    return {};
  };
}

// Fills `entry` from a table mapping. The strict decode fails on the first unknown key or bad
// value, and only after it succeeds are query, cursor and the derived names set.
Error DecodeTableMapping(const YAML::Node& n, size_t index, TableEntry& entry) {
  const std::string key = TableEntry::KeyOf(index);
  // Read first so that every later error can name the table.
  if (const YAML::Node source = n["source"]; source && source.IsScalar()) entry.source = source.Scalar();
  // The option decoders hold this string's address and run only inside the DecodeStrict call
  // below, while it is in scope. An entry without a usable source is named by its key instead.
  const std::string table = entry.source.empty() ? key : entry.source;

  std::string query, cursor;
  bool has_query = false, has_cursor = false;
  // The flags tell an absent or null key from an empty text. An explicit "" still sets `query`,
  // and Validate then rejects it as empty.
  Decoder query_text = [&](const YAML::Node& v, const std::string& path) -> Error {
    if (Error e = Text(&query)(v, path)) return e;
    has_query = !v.IsNull();
    return {};
  };
  Decoder cursor_text = [&](const YAML::Node& v, const std::string& path) -> Error {
    if (Error e = Text(&cursor)(v, path)) return e;
    has_cursor = !v.IsNull();
    return {};
  };
  // One key column may be given as a text.
  Decoder key_columns = [&](const YAML::Node& v, const std::string& path) -> Error {
    // A scalar appends one column. A sequence replaces the list.
    if (v.IsScalar()) return Text(&entry.primary_key.emplace_back())(v, path);
    return TextList(&entry.primary_key)(v, path);
  };
  if (Error e = DecodeStrict(
          n, key,
          {{"source", Text(&entry.source)},
           {"destination", Text(&entry.destination)},
           {"columns", TextList(&entry.columns)},
           {"query", query_text},
           {"write_disposition",
            Word(&entry.write_disposition, core::ParseWriteDisposition,
                 "WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND")},
           {"time_partitioning", TimePartitioningOf(&entry.layout.time, &table)},
           {"range_partitioning", RangePartitioningOf(&entry.layout.range, &table)},
           {"clustering", TextList(&entry.layout.clustering)},
           {"require_partition_filter", Boolean(&entry.layout.require_partition_filter)},
           {"min_rows", Integer(&entry.min_rows)},
           {"cursor", cursor_text},
           {"primary_key", key_columns},
           {"lookback_seconds", Integer(&entry.lookback_seconds)},
           {"split", SplitOf(&entry.split, &table)}},
          table))
    return e;
  if (has_query) entry.query = std::move(query);
  if (has_cursor) entry.cursor = std::move(cursor);
  // Only mapping entries are checked by Validate.
  entry.mapping = true;
  // This is the default. AssignStagingNames may lengthen it once the whole list is known.
  entry.staging_name = entry.source;
  // An omitted destination follows the source, as it does for a text entry.
  if (entry.destination.empty()) entry.destination = core::CleanBQTableName(entry.source);
  return {};
}

// Letters, digits and underscores; any non-ASCII character is taken for a
// letter (BigQuery allows Unicode letters and marks).
bool IsTableIDByte(char c) {
  // Works byte by byte, so each byte of a multi-byte UTF-8 character counts as a letter.
  return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// Blank means empty after trimming whitespace. Duplicates are exact, case-sensitive matches of the
// untrimmed text, so "id" and "ID" are both accepted.
Error CheckColumnNames(const std::vector<std::string>& names, const std::string& key) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (utf8::TrimSpace(name).empty()) return Errorf("%s must not hold an empty name", {key});
    if (!seen.insert(name).second) return Errorf("%s names %s twice", {key, name});
  }
  return {};
}

// Checks in order the column, the range count, the connection count and the wait. Each bound is
// inclusive, so parts may be 2 or 256, and connections may be 1 up to parts.
Error ValidateSplit(const TableSplit& split, const std::string& key) {
  if (utf8::TrimSpace(split.column).empty()) return Errorf("%s.column must be set", {key});
  if (split.parts < kMinSplitParts || split.parts > kMaxSplitParts)
    return Errorf("%s.parts must be %d to %d, not %d", {key, kMinSplitParts, kMaxSplitParts, split.parts});
  if (split.connections < 1 || split.connections > split.parts)
    return Errorf("%s.connections must be 1 to parts (%d), not %d", {key, split.parts, split.connections});
  if (split.wait_seconds < 0 || split.wait_seconds > kMaxSplitWaitSeconds)
    return Errorf("%s.wait_seconds must be 0 to %d, not %d", {key, kMaxSplitWaitSeconds, split.wait_seconds});
  return {};
}

// The incremental keys: a cursor, and a primary key that makes it a merge.
Error ValidateIncremental(const TableEntry& t, const std::string& key) {
  // Without a cursor the load is a full one, so the keys that only shape an incremental load are
  // errors rather than being ignored.
  if (!t.cursor) {
    if (!t.primary_key.empty()) return Errorf("%s.primary_key needs a cursor", {key});
    if (t.lookback_seconds != 0) return Errorf("%s.lookback_seconds needs a cursor and a primary_key", {key});
    return {};
  }
  if (utf8::TrimSpace(*t.cursor).empty()) return Errorf("%s.cursor must not be empty", {key});
  // The destination's own rows are the load's state: a disposition that
  // replaced them would throw that state away.
  if (t.write_disposition)
    return Errorf("%s: cursor and write_disposition cannot both be set (an incremental load appends or merges)",
                  {key});
  // The filter names a column of the table; a query's columns are unknown.
  if (t.query) return Errorf("%s: cursor cannot be used with query (give columns instead)", {key});
  // An empty primary_key passes, and the entry then appends.
  if (Error e = CheckColumnNames(t.primary_key, key + ".primary_key")) return e;
  // Empty columns means every column is read, so the cursor and keys cannot be checked against a
  // list.
  if (!t.columns.empty()) {
    auto extracted = [&](const std::string& name) {
      return std::find(t.columns.begin(), t.columns.end(), name) != t.columns.end();
    };
    if (!extracted(*t.cursor)) return Errorf("%s.cursor %s is not among the columns", {key, *t.cursor});
    for (const std::string& k : t.primary_key)
      if (!extracted(k)) return Errorf("%s.primary_key %s is not among the columns", {key, k});
  }
  if (t.lookback_seconds < 0)
    return Errorf("%s.lookback_seconds must be 0 or more, not %d", {key, t.lookback_seconds});
  // A lookback with no key would append the re-read rows a second time.
  if (t.lookback_seconds > 0 && t.primary_key.empty())
    return Errorf("%s.lookback_seconds needs a primary_key (only a merge reads rows again)", {key});
  return {};
}

}  // namespace

// `destination` and `staging_name` read `source` after it has been moved into. This works only
// because `source` is declared before them in the struct.
TableEntry::TableEntry(std::string source_name)
    : source(std::move(source_name)), destination(core::CleanBQTableName(source)), staging_name(source) {}

// Index 3 gives "jdbc.tables[3]".
std::string TableEntry::KeyOf(size_t index) { return "jdbc.tables[" + std::to_string(index) + "]"; }

Error TableEntry::Validate(size_t index) const {
  // Text and null entries carry only defaults and are not checked here, not even for an empty
  // source.
  if (!mapping) return {};
  const std::string key = KeyOf(index);
  if (source.empty()) return Errorf("%s.source must be set", {key});
  // The length is counted in bytes. An empty destination passes this check.
  if (destination.size() > kMaxTableIDBytes || !std::all_of(destination.begin(), destination.end(), IsTableIDByte))
    return Errorf("%s.destination must be a BigQuery table name (letters, digits and underscores), not %q",
                  {key, destination});
  if (query && !columns.empty()) return Errorf("%s: columns and query cannot both be set", {key});
  if (query && utf8::TrimSpace(*query).empty()) return Errorf("%s.query must not be empty", {key});
  if (Error e = CheckColumnNames(columns, key + ".columns")) return e;

  if (layout.time && layout.range)
    return Errorf("%s: time_partitioning and range_partitioning cannot both be set", {key});
  if (layout.time) {
    // The upper bound is INT64_MAX / 86,400,000, which is 106,751,991,167 days.
    if (layout.time->expiration_days && *layout.time->expiration_days <= 0)
      return Errorf("%s.time_partitioning.expiration_days must be more than 0, not %d",
                    {key, *layout.time->expiration_days});
    // Days as milliseconds must fit BigQuery's 64-bit expirationMs.
    if (layout.time->expiration_days && *layout.time->expiration_days > INT64_MAX / 86'400'000)
      return Errorf("%s.time_partitioning.expiration_days is too large: %d", {key, *layout.time->expiration_days});
  }
  if (layout.range) {
    const core::RangePartitioning& r = *layout.range;
    if (r.start >= r.end)
      return Errorf("%s.range_partitioning: start (%d) must be less than end (%d)", {key, r.start, r.end});
    if (r.interval <= 0)
      return Errorf("%s.range_partitioning.interval must be more than 0, not %d", {key, r.interval});
  }
  // An empty clustering list passes, since it means no clustering.
  if (layout.clustering.size() > kMaxClusteringFields)
    return Errorf("%s.clustering names %d columns; BigQuery clusters by 1 to 4",
                  {key, static_cast<int64_t>(layout.clustering.size())});
  if (Error e = CheckColumnNames(layout.clustering, key + ".clustering")) return e;
  if (layout.require_partition_filter && !layout.partitioned())
    return Errorf("%s.require_partition_filter needs time_partitioning or range_partitioning", {key});
  if (min_rows < 0) return Errorf("%s.min_rows must be 0 or more, not %d", {key, min_rows});
  // Ranges are conditions on the source table's column: a whole query has
  // no column to cut.
  if (split && query) return Errorf("%s: split and query cannot both be set", {key});
  // The split is checked only after the query clash, so a split with a query reports the clash
  // first.
  if (split) {
    if (Error e = ValidateSplit(*split, key + ".split")) return e;
  }
  // The incremental checks come last. Their error is the entry's result.
  return ValidateIncremental(*this, key);
}


std::vector<std::string> SourcesOf(const std::vector<TableEntry>& entries) {
  std::vector<std::string> sources;
  sources.reserve(entries.size());
  for (const TableEntry& e : entries) sources.push_back(e.source);
  return sources;
}

// `first` keys are views into the entries' own strings and stay valid while `entries` is
// unchanged. Only the first clash is reported, naming the earlier entry and then the later one.
Error CheckDistinctDestinations(const std::vector<TableEntry>& entries) {
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < entries.size(); ++i) {
    // An empty ID fails its own load; it takes no table from another entry.
    if (entries[i].destination.empty()) continue;
    const auto [it, inserted] = first.emplace(entries[i].destination, i);
    if (!inserted)
      return Errorf("%s (%s) and %s (%s) both load BigQuery table %s",
                    {TableEntry::KeyOf(it->second), entries[it->second].source, TableEntry::KeyOf(i),
                     entries[i].source, entries[i].destination});
  }
  return {};
}

// Readers are counted over every entry, but only mapping entries are renamed. With a text entry
// "orders" and a mapping of orders to orders_eu, the count is 2. The mapping then stages under
// "orders/orders_eu", and the text entry keeps "orders".
void AssignStagingNames(std::vector<TableEntry>& entries) {
  std::map<std::string, int> readers;
  for (const TableEntry& e : entries) ++readers[e.source];
  for (TableEntry& e : entries)
    e.staging_name = e.mapping && readers[e.source] > 1 ? e.source + "/" + e.destination : e.source;
}

// Decodes jdbc.tables. `*out` is replaced only when every item decodes, so a failed list leaves it
// as it was.
Decoder TableList(std::vector<TableEntry>* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return WrongKind(n, key, "a sequence of texts");
    std::vector<TableEntry> entries;
    for (const YAML::Node& item : n) {
      if (item.IsNull()) {
        entries.emplace_back(std::string());
      } else if (item.IsScalar()) {
        entries.emplace_back(item.Scalar());
      } else if (item.IsMap()) {
        TableEntry entry;
        // `entries.size()` is this item's position in the sequence, so errors name the right
        // jdbc.tables[N].
        if (Error e = DecodeTableMapping(item, entries.size(), entry)) return e;
        entries.push_back(std::move(entry));
      } else {
        return WrongKind(item, key, "a text");
      }
    }
    *out = std::move(entries);
    return {};
  };
}

}  // namespace lorvane::config
