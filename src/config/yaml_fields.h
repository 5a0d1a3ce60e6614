// The typed field decoders the configuration file is read with, shared by
// the record's sections and the table entries. Each decoder leaves its
// target alone when the value is null. Private to this library.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/table_entry.h"

namespace lorvane::config {

// A field decoder; `key` is the dotted path used in error texts.
using Decoder = std::function<Error(const YAML::Node&, const std::string& key)>;
struct Field {
  std::string_view name;
  Decoder decode;
};

int LineOf(const YAML::Node& n);
// "line 3: key: expected <want>, found a mapping".
Error WrongKind(const YAML::Node& n, std::string_view key, std::string_view want);

Decoder Text(std::string* out);
Decoder Integer(int64_t* out);
Decoder Integer(std::optional<int64_t>* out);
Decoder Boolean(bool* out);
Decoder TextList(std::vector<std::string>* out);
// jdbc.tables: each item a text (the source's name) or a table mapping.
Decoder TableList(std::vector<TableEntry>* out);

}  // namespace lorvane::config
