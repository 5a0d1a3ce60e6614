/*
 * Builds immutable, shared error values and the printf-like formatting used to make them. An Error
 * holds a shared const Rep with a message, a list of causes and an optional detail; a null Rep is
 * the no-error value, for which message() and causes() return shared empty statics. Is walks the
 * cause tree comparing Rep identity, so matching depends on which New call made an error, not on
 * its text. Errorf and Sprintf share one formatter; only Errorf keeps the %w arguments, as the
 * causes of the error it returns.
 */
#include "base/error.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace lorvane {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, std::move(detail)}));
}

Error Error::Wrapped(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes), nullptr}));
}

// A null side yields the other unchanged; two real errors give a wrapper whose message is both
// lines and whose causes are both, so Is finds either one through it.
Error Error::Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Wrapped(a.message() + "\n" + b.message(), {a, b});
}

const std::string& Error::message() const noexcept { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ && !rep_->causes.empty() ? rep_->causes.front() : Error(); }

const std::vector<Error>& Error::causes() const noexcept { return rep_ ? rep_->causes : kNoCauses; }

// Depth-first over causes, by Rep pointer: two errors from separate New calls with equal messages
// never match. A null error matches only a null target.
bool Error::Is(const Error& target) const noexcept {
  if (!rep_) return !target.rep_;
  if (rep_ == target.rep_) return true;
  for (const Error& c : rep_->causes)
    if (c.Is(target)) return true;
  return false;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto d = utf8::DecodeRune(s);
    const char32_t r = d.rune;
    // Size 1 marks an undecodable byte, e.g. 0xFF becomes \xff; a correctly encoded U+FFFD decodes
    // with size 3 and is handled as an ordinary rune.
    if (r == utf8::kRuneError && d.size == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// If to_chars fails, end is replaced by buf so nothing is appended.
void AppendNumber(std::string& out, auto v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Renders one argument for a verb; returns the cause for %w, if any.
void Render(std::string& out, char verb, const FormatArg& arg, std::vector<Error>* causes) {
  std::visit(Overloaded{
                 [&](std::string_view s) {
                   if (verb == 'q')
                     out += Quote(s);
                   else
                     out.append(s);
                 },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t v) { AppendNumber(out, v); },
                 [&](uint64_t v) { AppendNumber(out, v); },
                 [&](double v) { AppendNumber(out, v); },
                 [&](const Error* e) {
                   // A null Error argument prints as %!w(<nil>), with the verb in place of w, and
                   // is never recorded as a cause.
                   if (!*e) {
                     out += "%!";
                     out.push_back(verb);
                     out += "(<nil>)";
                     return;
                   }
                   if (verb == 'q')
                     out += Quote(e->message());
                   else
                     out += e->message();
                   // Only %w with a causes vector records the error; Sprintf passes null, so there
                   // %w just prints the message.
                   if (verb == 'w' && causes) causes->push_back(*e);
                 },
             },
             arg.value());
}

// Each verb takes the next argument in order; only q and w change the output, any other letter
// renders by the argument's type. %% prints one %, a lone trailing % is copied, verbs past the
// last argument print %!d(MISSING) and so on, and surplus arguments are ignored. E.g. "%d%%" with
// 5 gives "5%".
std::string Format(std::string_view format, std::initializer_list<FormatArg> args,
                   std::vector<Error>* causes) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    Render(out, verb, *next++, causes);
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

// Causes keep the order of the %w verbs; with no %w the result has no causes and Is matches only
// the result itself.
Error Errorf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::vector<Error> causes;
  std::string text = Format(format, args, &causes);
  return Error::Wrapped(std::move(text), std::move(causes));
}

}  // namespace lorvane
