#include <array>

#include "connection/sql.h"
#include "base/utf8.h"

namespace quorvex {

FormattedQuery FormatQuery(std::string_view sql, std::span<const Value> args) {
  FormattedQuery out;
  out.text.assign(sql);
  if (args.empty()) return out;
  size_t from = 0;
  for (size_t i = 1; i <= args.size(); ++i) {
    size_t q = out.text.find('?', from);
    // A text with no "?" still counts one step, as if it had been replaced.
    if (q == std::string::npos) {
      if (out.count == 0) out.count = 1;
      break;
    }
    std::string repl = " :%qpar(" + std::to_string(i) + ") ";
    out.text.replace(q, 1, repl);
    from = q + repl.size();
    ++out.count;
  }
  return out;
}

bool isUpdateQuery(std::string_view sql) {
  static constexpr std::array<std::string_view, 11> kVerbs = {"INSERT", "UPDATE", "DELETE",   "CREATE",
                                                              "DROP",   "ALTER",  "TRUNCATE", "GRANT",
                                                              "REVOKE", "MERGE",  "REPLACE"};
  std::string_view s = lorvane::utf8::TrimSpace(sql);
  // Upper-case just enough of the head to compare. Two non-ASCII letters
  // upper-case to ASCII ones (dotless i, long s), so they count as I and S.
  std::string head;
  while (!s.empty() && head.size() < 8) {
    auto d = lorvane::utf8::DecodeRune(s);
    char32_t r = d.rune;
    if (r >= 'a' && r <= 'z')
      r -= 32;
    else if (r == 0x131)
      r = 'I';
    else if (r == 0x17F)
      r = 'S';
    if (r >= 0x80) break;
    head.push_back(static_cast<char>(r));
    s.remove_prefix(d.size);
  }
  for (std::string_view v : kVerbs)
    if (std::string_view(head).substr(0, v.size()) == v) return true;
  return false;
}

}  // namespace quorvex
