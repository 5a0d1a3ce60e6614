/*
 * Finds the known name closest to a misspelt word by optimal-string-alignment edit distance, then
 * keeps it only if that distance is small next to the words' lengths. EditDistance fills a
 * dynamic-programming table one row at a time, and NearestName runs it once per candidate.
 */
#include "config/nearest_name.h"

#include <algorithm>
#include <vector>

namespace lorvane::config {

namespace {

// Damerau-Levenshtein distance (optimal string alignment): a swapped pair
// of letters, the commonest typing slip, counts as one edit.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = b.size();
  // Three rows are kept: `before` is row i-2, which the swap case needs, `previous` is row i-1 and
  // `current` is row i.
  std::vector<size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // Rotates the rows. `before` takes row i-1 and `previous` takes the finished row i. `current`
    // is left holding stale values that the next row overwrites from column 0.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[n];
}

}  // namespace

std::string NearestName(std::string_view word, std::span<const std::string_view> known) {
  std::string_view best;
  size_t best_distance = 0;
  for (std::string_view name : known) {
    const size_t d = EditDistance(word, name);
    // An empty best is replaced by the next name whatever its distance. On a tie the earlier name
    // is kept.
    if (best.empty() || d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  // The allowance is a third of the longer length, with two at least. For "destinaton" (10)
  // against "destination" (11), 11/3 gives 3 allowed, and the distance of 1 passes. For a 4-letter
  // word, 4/3 is 1, so the floor of 2 applies.
  const size_t allowed = std::max<size_t>(2, std::max(word.size(), best.size()) / 3);
  // An empty `known` leaves `best` empty, so the result is empty.
  if (best.empty() || best_distance > allowed) return {};
  return std::string(best);
}

}  // namespace lorvane::config
