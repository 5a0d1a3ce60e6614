/*
 * Derives staging object names and the BigQuery table ID from configured names. StagingPartName
 * joins prefix, table and a numbered file name and cleans them with CleanPath. StagingObjectName
 * and StagingFolder build on it, and IsStagingPartFile accepts the same file names.
 */
#include "gcp/internal/naming.h"

#include <random>
#include <vector>

#include "gcp/bigquery.h"

namespace lorvane::gcp {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // On a relative path, "a/../../b" pops "a", then keeps the second ".." and cleans to "../b";
    // on a rooted one, "/../x" becomes "/x".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string StagingObjectName(std::string_view prefix, std::string_view table) {
  return StagingPartName(prefix, table, 1, true);
}

std::string StagingPartName(std::string_view prefix, std::string_view table, int part, bool gzip) {
  std::string file = "data";
  if (part > 1) {
    file += '-';
    file += std::to_string(part);
  }
  file += gzip ? ".json.gz" : ".json";
  std::string joined;
  // Empty elements are skipped so no stray slash appears: prefix "p/", table "t", part 2 gzip
  // joins to "p//t/data-2.json.gz" and cleans to "p/t/data-2.json.gz".
  for (std::string_view elem : {prefix, table, std::string_view(file)}) {
    if (elem.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(elem);
  }
  return CleanPath(joined);
}

std::string StagingFolder(std::string_view prefix, std::string_view table) {
  std::string first = StagingPartName(prefix, table, 1, true);
  // Cuts the 12-character "data.json.gz" off part 1's name: "p/t/data.json.gz" gives "p/t/", and
  // an empty prefix and table give "".
  first.resize(first.size() - std::string_view("data.json.gz").size());
  return first;
}

bool IsStagingPartFile(std::string_view file) {
  constexpr std::string_view kStem = "data";
  if (file.substr(0, kStem.size()) != kStem) return false;
  file.remove_prefix(kStem.size());
  if (!file.empty() && file.front() == '-') {
    // Numbered from 2, written without leading zeros.
    file.remove_prefix(1);
    size_t digits = 0;
    while (digits < file.size() && file[digits] >= '0' && file[digits] <= '9') ++digits;
    const std::string_view number = file.substr(0, digits);
    // Rejects "data-.json", "data-02.json" and "data-1.json", since part 1 carries no number.
    if (number.empty() || number.front() == '0' || number == "1") return false;
    file.remove_prefix(digits);
  }
  return file == ".json.gz" || file == ".json";
}

std::string RandomHex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    uint64_t v = rng();
    // Each 64-bit draw yields up to 16 digits, lowest nibble first; each thread seeds its own
    // generator once.
    for (int k = 0; k < 16 && out.size() < digits; ++k) out.push_back(kHex[(v >> (4 * k)) & 15]);
  }
  return out;
}

std::string cleanBQTableName(std::string_view table) {
  size_t dot = table.rfind('.');
  std::string_view last = dot == std::string_view::npos ? table : table.substr(dot + 1);
  std::string out;
  out.reserve(last.size());
  for (char c : last) {
    // Only the last dot-separated part is kept; '%' is dropped, and '-' and ' ' become '_':
    // "ds.my-table 1" gives "my_table_1".
    if (c == '%') continue;
    out.push_back(c == '-' || c == ' ' ? '_' : c);
  }
  return out;
}

}  // namespace lorvane::gcp
