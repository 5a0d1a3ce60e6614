// Names derived from a configured table name: the staging object and the
// BigQuery table ID.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::gcp {

// Lexical path cleaning as Go's path.Clean: collapses "//", removes "."
// and "dir/..", keeps a leading "/", drops ".." above a rooted start.
std::string CleanPath(std::string_view path);

// prefix/table/data.json.gz, empty elements dropped, then cleaned.
std::string StagingObjectName(std::string_view prefix, std::string_view table);

// The name of a table's `part`-th staging object (from 1): data.json.gz,
// then data-2.json.gz, data-3.json.gz ...; data.json, data-2.json ... when
// not compressed. Part 1 compressed is StagingObjectName.
std::string StagingPartName(std::string_view prefix, std::string_view table, int part, bool gzip);

// The folder that holds a table's staging parts: the part names without
// their file name, so empty or ending in "/".
std::string StagingFolder(std::string_view prefix, std::string_view table);

// Whether `file`, a name inside a staging folder, is named as a staging
// part, compressed or not: data.json.gz, data-2.json.gz, ... data.json,
// data-2.json, ...
bool IsStagingPartFile(std::string_view file);

// `digits` random lower-case hex digits, for names that must not collide
// (load job ids, probe objects). Any thread.
std::string RandomHex(size_t digits);

}  // namespace lorvane::gcp
