// Suggestions for misspelt names: the known name closest to a word.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvane::config {

// The name among `known` fewest single-character edits (insert, delete,
// replace, swap of neighbours) away from `word`, or empty when even the
// closest differs in more than a third of its letters (two at least), so
// that a word which resembles nothing gets no suggestion.
std::string NearestName(std::string_view word, std::span<const std::string_view> known);

}  // namespace lorvane::config
