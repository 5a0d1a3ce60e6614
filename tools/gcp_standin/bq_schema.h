// How the stand-in reads a load with an explicit schema, the way BigQuery
// does: the schema's fields are checked (names, types, modes), then every
// staged row must fit them member by member (each member names a field,
// letter case ignored; each value fits its field's type). Errors use
// BigQuery's wording, so a job fails with the kind of message users meet.
//
// Each accepted value is also given in one canonical text per type, so
// tests can compare what BigQuery would store with the source values:
//   INT64 "-12"; FLOAT64 shortest round-trip digits "0.1"; NUMERIC and
//   BIGNUMERIC plain digits without trailing fractional zeros "123.45";
//   BOOL "true"; STRING the text; BYTES the decoded bytes; TIMESTAMP
//   "2024-03-05 07:08:09.500000 UTC"; DATE "2024-03-05"; TIME
//   "07:08:09.000000". Null and absent members are std::nullopt.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::testing {

struct BQField {
  std::string name;
  std::string
      type;  // canonical: INT64, FLOAT64, BOOL, NUMERIC, BIGNUMERIC, STRING, BYTES, TIMESTAMP, DATE, TIME
  bool required = false;
};

// Reads a schema's fields array (configuration.load.schema.fields, or the
// file `bq load --schema` takes). Returns "" or BigQuery's error message.
std::string ParseSchemaFields(std::string_view fields_json, std::vector<BQField>& fields);

// Reads one staged line under the fields; `values` gets one entry per
// field. Returns "" or the error text of the row's failure.
std::string ReadRow(const std::vector<BQField>& fields, std::string_view line,
                    std::vector<std::optional<std::string>>& values);

}  // namespace lorvane::testing
