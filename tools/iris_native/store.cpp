/*
 * Keeps the state shared by update, global and object requests. RunUpdate sorts a statement by its
 * first upper-cased words and changes a per-table set of keys. Call dispatches on the code byte to
 * a global, class or object handler, and the handler reads the body item by item through one
 * cursor. Each public entry point holds the single mutex for its whole run, so the private
 * handlers run under it and must not lock it again. Globals are keyed by [name, subscripts...] in
 * Collate order, so numeric subscripts sort before text ones.
 */
#include "store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace iris_native {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The char is cast to unsigned char before toupper, because a negative char would be undefined
  // there; the length never changes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Upper-case words of a statement, split at blanks and parentheses.
std::vector<std::string> Words(std::string_view sql) {
  // Commas also split words, and runs of separators make no empty words. For example "INSERT INTO
  // t (a, b)" gives INSERT, INTO, T, A, B.
  std::vector<std::string> out;
  std::string cur;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ',') {
      if (!cur.empty()) out.push_back(Upper(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(Upper(cur));
  return out;
}

// The first literal of "VALUES (...)", quotes removed.
std::string FirstLiteral(const std::string& sql) {
  // VALUES is searched in an upper-cased copy, but the index is used in the original, which works
  // because Upper keeps every byte's position.
  const std::string u = Upper(sql);
  size_t at = u.find("VALUES");
  if (at == std::string::npos) return "";
  at = sql.find('(', at);
  if (at == std::string::npos) return "";
  // The literal ends at the first comma or closing parenthesis after the opening one. Quotes and
  // spaces are then removed from it, so "VALUES ('k1', 2)" gives k1.
  size_t end = sql.find_first_of(",)", at + 1);
  std::string lit = sql.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  lit.erase(std::remove_if(lit.begin(), lit.end(), [](char c) { return c == '\'' || c == ' '; }), lit.end());
  return lit;
}

bool IsNumber(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Only a string that strtod consumes in full counts: "12" and "1.5" are numbers, but "12a" and
  // "" are not.
  v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

bool HasPrefix(const std::vector<std::string>& key, const std::vector<std::string>& prefix) {
  // A key is its own prefix, and an empty prefix matches every key.
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

std::string ItemKey(const Item& item) {
  // A null item and an empty text both give "", so they name the same subscript or table key.
  if (item.null) return "";
  if (item.type == 4 || item.type == 5) return std::to_string(ItemInt(item));
  if (item.type == 1 || item.type == 2) return ItemText(item);
  return std::string(item.payload);
}

bool Collate::operator()(const std::string& a, const std::string& b) const {
  double x = 0, y = 0;
  // Two numbers compare by value, so "2" comes before "10". "1" and "1.0" are equivalent and
  // therefore one map key.
  const bool na = IsNumber(a, x), nb = IsNumber(b, y);
  if (na && nb) return x < y;
  // Exactly one is a number here, and the number sorts first: "10" before "abc".
  if (na != nb) return na;
  return a < b;
}

bool Collate::operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
  // Shorter vectors that are a prefix sort first, so a node comes before all of its descendants.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [this](const std::string& x, const std::string& y) { return (*this)(x, y); });
}

Store::Outcome Store::RunUpdate(const std::string& sql, const std::vector<std::string>& values,
                                const std::set<std::string>& identity_tables) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<std::string> w = Words(sql);
  Outcome out;
  auto word = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  // A transaction start succeeds with status 0 and changes nothing.
  if (word(0) == "START" && word(1) == "TRANSACTION") return out;
  if (word(0) == "INSERT" && (word(1) == "INTO" || (word(1) == "OR" && word(2) == "UPDATE"))) {
    const bool upsert = word(1) == "OR";
    const std::string name = upsert ? word(3) : word(2);
    // A batch with parameters takes its key from the first parameter; otherwise it comes from the
    // statement's first VALUES literal.
    const std::string key = values.empty() ? FirstLiteral(sql) : values[0];
    // operator[] creates the table the first time it is named, so inserts into any table name
    // succeed.
    Table& t = tables_[name];
    const bool existed = t.keys.count(key) > 0;
    if (existed && !upsert) {
      out.status = kUniqueViolation;
      out.message =
          "[SQLCODE: <-119>:<UNIQUE or PRIMARY KEY constraint failed uniqueness check upon INSERT>]";
      return out;
    }
    t.keys.insert(key);
    out.affected = 1;
    bool identity = false;
    // Names from Words are upper case, so the configured identity names are upper-cased before
    // comparing.
    for (const auto& n : identity_tables) identity |= Upper(n) == name;
    // Identities count per table from 1. An upsert of an existing key, or a failed duplicate, uses
    // no number.
    if (identity && !existed) out.identity = ++t.last_id;
    return out;
  }
  if (word(0) == "UPDATE" || (word(0) == "DELETE" && word(1) == "FROM")) {
    Table& t = tables_[word(0) == "UPDATE" ? word(1) : word(2)];
    // Any WHERE clause is ignored: the whole table counts as affected, and DELETE empties it.
    out.affected = static_cast<int64_t>(t.keys.size());
    if (word(0) == "DELETE") t.keys.clear();
    // An empty table answers 100 with 0 affected.
    if (out.affected == 0) out.status = 100;
    return out;
  }
  if (word(0) == "TRUNCATE") {
    // Both "TRUNCATE TABLE t" and "TRUNCATE t" are accepted; affected stays 0.
    tables_[word(1) == "TABLE" ? word(2) : word(1)].keys.clear();
    return out;
  }
  if (word(0) == "CREATE" || word(0) == "DROP" || word(0) == "ALTER") return out;
  out.status = -1;
  out.message = "Invalid SQL statement";
  return out;
}

std::string Store::GlobalItem(const std::vector<std::string>& node) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = globals_.find(node);
  return it == globals_.end() ? "" : it->second;
}

std::string Store::Call(uint8_t code, std::string_view body, int16_t& status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Status starts at 0, and a handler sets it only on failure. p is the cursor that the handler
  // moves through body.
  status = 0;
  size_t p = 0;
  switch (code) {
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x45:
    case 0x49:
      return CallGlobal(code, body, p, status);
    case 0x4B:
    case 0x4C: {
      std::string out = CallClass(body, p, status);
      // Code 0x4C runs the same class method, but its reply body is dropped, so only the status
      // goes back.
      return code == 0x4C ? "" : out;
    }
    case 0x5B:
    case 0x5C:
    case 0x5D:
      return CallObject(code, body, p, status);
    default:
      status = kObjectError;
      return "";
  }
}

namespace {

Item NextItem(std::string_view body, size_t& p) {
  Item it;
  if (!ReadItem(body, p, it)) it = Item{};
  return it;
}

}  // namespace

std::string Store::CallGlobal(uint8_t code, std::string_view body, size_t& p, int16_t& status) {
  // The body is the global's name as text, then a subscript count, then that many subscripts.
  // ItemKey turns each subscript into its text form.
  std::vector<std::string> node{ItemText(NextItem(body, p))};
  const int64_t k = ItemInt(NextItem(body, p));
  // A missing count item reads as 0. Counts outside 0..64 are refused before any subscript is
  // read.
  if (k < 0 || k > 64) {
    status = kObjectError;
    return "";
  }
  for (int64_t i = 0; i < k; ++i) node.push_back(ItemKey(NextItem(body, p)));
  std::string out;
  switch (code) {
    case 0x41: {  // get
      auto it = globals_.find(node);
      if (it == globals_.end()) {
        status = kObjectError;  // <UNDEFINED>
        return "";
      }
      return it->second;
    }
    case 0x42: {  // set: the value item is stored as it came
      const size_t start = p;
      NextItem(body, p);
      // The value item's raw bytes are kept, length prefix included, so a get returns the item
      // byte for byte. A missing value item leaves p where it was and stores "".
      globals_[node] = std::string(body.substr(start, p - start));
      return "";
    }
    case 0x43:  // kill: the node and everything below it
      for (auto it = globals_.begin(); it != globals_.end();)
        it = HasPrefix(it->first, node) ? globals_.erase(it) : std::next(it);
      return "";
    case 0x45: {  // order: the last subscript is the current one
      const int64_t direction = ItemInt(NextItem(body, p));
      // The node needs the name and at least the current subscript.
      if (node.size() < 2) {
        status = kObjectError;
        return "";
      }
      const std::string current = node.back();
      node.pop_back();
      // The children are the distinct subscripts one level below the parent, in Collate order.
      std::set<std::string, Collate> children;
      for (const auto& [key, value] : globals_)
        if (key.size() > node.size() && HasPrefix(key, node)) children.insert(key[node.size()]);
      std::string found;
      // Take children {"1","2","a"} and current "2": direction 3 gives "a" and direction 7 gives
      // "1". An empty current starts from the first or the last child, and no neighbour gives "".
      if (direction == 3) {
        auto it = current.empty() ? children.begin() : children.upper_bound(current);
        if (it != children.end()) found = *it;
      } else if (direction == 7) {
        auto it = current.empty() ? children.end() : children.lower_bound(current);
        if (it != children.begin()) found = *std::prev(it);
      } else {
        status = kObjectError;
        return "";
      }
      PutText(out, found);
      return out;
    }
    case 0x49: {  // defined: 1 for a value, 10 for descendants
      // The result is 0, 1, 10 or 11. A node that has a value and children gives 11.
      int64_t d = globals_.count(node) ? 1 : 0;
      for (const auto& [key, value] : globals_)
        if (key.size() > node.size() && HasPrefix(key, node)) {
          d += 10;
          break;
        }
      PutInt(out, d);
      return out;
    }
  }
  return out;
}

std::string Store::CallClass(std::string_view body, size_t& p, int16_t& status) {
  const std::string cls = ItemText(NextItem(body, p));
  const std::string method = ItemText(NextItem(body, p));
  const int64_t a = ItemInt(NextItem(body, p));
  std::vector<std::string> raw_args;
  std::vector<Item> args;
  // Reading stops early when the body runs out. raw_args keeps each argument's exact bytes next to
  // its parsed item.
  for (int64_t i = 0; i < a && p < body.size(); ++i) {
    const size_t start = p;
    args.push_back(NextItem(body, p));
    raw_args.emplace_back(body.substr(start, p - start));
  }
  std::string out;
  if (cls == "%SYSTEM.Version" && method == "GetVersion") {
    PutText(out, kServerVersion);
  } else if (cls == "Test.Math" && method == "Add") {
    int64_t sum = 0;
    // Arguments that are not integer items add 0.
    for (const Item& it : args) sum += ItemInt(it);
    PutInt(out, sum);
  } else if (cls == "Test.Echo" && method == "First" && !raw_args.empty()) {
    out = raw_args[0];  // the first argument's item, unchanged
  } else if (cls == "Test.Store" && method == "Put" && args.size() == 2) {
    // The second argument's raw item is stored under ^Store, subscripted by the first argument's
    // text. The reply body stays empty.
    globals_[{"^Store", ItemKey(args[0])}] = raw_args[1];
  } else if (cls == "Test.Counter" && method == "%New") {
    const std::string oref = std::to_string(next_object_++) + "@Test.Counter";
    counters_[oref] = 0;
    PutItem(out, 25, oref);
  } else {
    status = kObjectError;  // <CLASS DOES NOT EXIST> / <METHOD DOES NOT EXIST>
  }
  return out;
}

std::string Store::CallObject(uint8_t code, std::string_view body, size_t& p, int16_t& status) {
  const Item object = NextItem(body, p);
  // Objects are named by an object-reference item, never by plain text.
  auto counter =
      object.null || object.type != 25 ? counters_.end() : counters_.find(std::string(object.payload));
  if (counter == counters_.end()) {
    status = kObjectError;  // <INVALID OREF>
    return "";
  }
  const std::string name = ItemText(NextItem(body, p));
  std::string out;
  if (code == 0x5D) {
    if (name != "Value") {
      status = kObjectError;
      return "";
    }
    PutInt(out, counter->second);
    return out;
  }
  // Any other code reads a method name, an argument count and the integer arguments, which are
  // summed. Reset ignores the sum.
  const int64_t a = ItemInt(NextItem(body, p));
  int64_t sum = 0;
  for (int64_t i = 0; i < a; ++i) sum += ItemInt(NextItem(body, p));
  if (name == "Add") {
    counter->second += sum;
  } else if (name == "Reset") {
    counter->second = 0;
  } else {
    status = kObjectError;
    return "";
  }
  // Only code 0x5B returns the counter's new value; other method codes get an empty body.
  if (code == 0x5B) PutInt(out, counter->second);
  return out;
}

}  // namespace iris_native
