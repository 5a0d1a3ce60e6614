// Fills a Config from YAML text (private to the config library).
#pragma once

#include <string_view>

#include "config/config.h"
#include "base/error.h"

namespace lorvane::config {

// Decodes `text` into `cfg`, which should start at all zero values. Keys the
// record does not know are ignored at any level; absent and null keys leave
// their field alone; an empty or comment-only document changes nothing. A
// value that does not fit its field's type is an error naming the key and
// line. Error texts never carry the value of a text field, so the password
// cannot leak through them.
[[nodiscard]] Error DecodeYAML(std::string_view text, Config& cfg);

}  // namespace lorvane::config
