// Fills a Config from YAML text (private to the config library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace lorvane::config {

// A key of the file that the record does not have.
struct UnknownKey {
  std::string key;         // dotted path: "gcloud.bq.write_dispositon"
  int line = 0;            // 1-based
  std::string suggestion;  // the nearest known key at that level; may be empty
};

// Decodes `text` into `cfg`, which should start at all zero values. Keys the
// record does not know are skipped at any level and, when `unknown` is
// given, listed there in file order; absent and null keys leave
// their field alone; an empty or comment-only document changes nothing. A
// value that does not fit its field's type is an error naming the key and
// line. Error texts never carry the value of a text field, so the password
// cannot leak through them.
[[nodiscard]] Error DecodeYAML(std::string_view text, Config& cfg,
                               std::vector<UnknownKey>* unknown = nullptr);

}  // namespace lorvane::config
