/*
 * Parses command lines the way Go's flag package does. Each registration stores a name, a kind and
 * the target pointer with its type erased. Parse walks the arguments, finds each flag by name and
 * converts its value by kind. It writes the value through the pointer cast back to that kind,
 * recording met names for IsSet and leftover arguments for Args. ParseInt takes the sign,
 * ParseUnsigned picks the base and accumulates digits with overflow checks, and UnderscoreOK
 * judges underscore placement.
 */
#include "core/flags.h"

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace lorvane::flags {

namespace {

// Setting bit 0x20 lower-cases an ASCII letter; other bytes change too, but callers only test for
// the lower-case letter ranges, which only letters can reach.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only sit between digits, or between a base prefix and a
// digit; "1__0", "_1" and "1_" are all rejected.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "0x__1f" does not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Hex letters count as digits only after 0x; elsewhere a letter sets the state to other, and
    // an underscore right before it fails.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

IntError ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it: "0x" alone falls to the bare-0 branch, base
    // 8, and then fails on the x.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal: "017" is 15, and "0" alone leaves nothing to read, giving 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff overflows when multiplied by base: for base 10 that is
  // 1844674407370955162, the first value whose tenfold passes 2^64-1.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    // Overflow is reported as soon as it happens, before later bad digits.
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return IntError::kRange;
    n = n1;
  }
  // Underscores are skipped while reading and judged afterwards on the whole text, prefix
  // included.
  if (underscores && !UnderscoreOK(whole)) return IntError::kSyntax;
  *out = n;
  return IntError::kNone;
}

}  // namespace

bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue)
    if (s == t) return *out = true, true;
  for (auto f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

IntError ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  // Only one sign is taken; a second one, as in "+-1", reaches ParseUnsigned and fails as syntax.
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (IntError e = ParseUnsigned(s, &un); e != IntError::kNone) return e;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" is accepted,
  // "9223372036854775808" is out of range.
  if (!neg && un >= kCutoff) return IntError::kRange;
  if (neg && un > kCutoff) return IntError::kRange;
  // Negating through unsigned arithmetic keeps INT64_MIN well defined.
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return IntError::kNone;
}

void FlagSet::Add(std::string name, Kind kind, void* target, std::string usage) {
  flags_.push_back({std::move(name), kind, target, std::move(usage)});
}
void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Add(std::move(name), Kind::kString, target, std::move(usage));
}
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Add(std::move(name), Kind::kBool, target, std::move(usage));
}
void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  Add(std::move(name), Kind::kInt, target, std::move(usage));
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const std::string& n : set_)
    if (n == name) return true;
  return false;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Each Parse starts from empty leftovers and set names, but targets keep what earlier parses
  // wrote.
  rest_.clear();
  set_.clear();
  size_t i = 0;
  auto error = [](std::string message) { return ParseOutcome{ParseStatus::kError, std::move(message)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    // "-" alone and anything not starting with a dash end the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // "---x" and "-=x" are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error(Sprintf("bad flag syntax: %s", {s}));
    ++i;

    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // -h and -help give kHelp only when no flag of that name was registered, and also with a
      // value such as -h=1.
      if (name == "help" || name == "h") return {ParseStatus::kHelp, {}};
      return error(Sprintf("flag provided but not defined: -%s", {name}));
    }

    // The name is recorded before its value is checked, so on an error it already counts as set.
    set_.emplace_back(name);
    if (flag->kind == Kind::kBool) {
      // A bool flag takes a value only after "="; it never consumes the next argument, so
      // "-verbose false" sets true and stops parsing at "false", which is left in Args().
      bool v = true;
      if (has_value && !ParseBool(value, &v))
        return error(Sprintf("invalid boolean value %q for -%s: %v", {value, name, "parse error"}));
      *static_cast<bool*>(flag->target) = v;
      continue;
    }

    // Text and integer flags take the next argument as it is, even when it
    // looks like a flag itself.
    if (!has_value) {
      if (i >= args.size()) return error(Sprintf("flag needs an argument: -%s", {name}));
      value = args[i++];
    }
    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->target) = std::string(value);
      continue;
    }
    int64_t v = 0;
    switch (ParseInt(value, &v)) {
      case IntError::kNone:
        *static_cast<int64_t*>(flag->target) = v;
        break;
      case IntError::kSyntax:
        return error(Sprintf("invalid value %q for flag -%s: %v", {value, name, "parse error"}));
      case IntError::kRange:
        return error(Sprintf("invalid value %q for flag -%s: %v", {value, name, "value out of range"}));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    if (f->kind == Kind::kString) entry += " string";
    if (f->kind == Kind::kInt) entry += " int";
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace lorvane::flags
