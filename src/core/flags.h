// Command-line flags with the behaviour of Go's `flag` package, which the
// tool's users and scripts already know:
//
//   std::string config; bool verbose = false; int64_t n = 0;
//   flags::FlagSet fs(argv[0]);
//   fs.String("config", &config, "Path to YAML configuration file");
//   fs.Bool("verbose", &verbose, "Enable debug log level");
//   fs.Int("concurrency", &n, "Number of concurrent table extraction threads");
//   flags::ParseOutcome out = fs.Parse(args);   // args after the program name
//
// The parser never writes anywhere and never exits: it returns what happened
// and the caller decides (help: usage, status 0; error: the message line,
// then usage, status 2).
//
// Thread-safety: a FlagSet is used by one thread; targets must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::flags {

enum class ParseStatus {
  kOk,     // every flag parsed; Args() holds what was left over
  kHelp,   // -h or -help was given
  kError,  // message holds the one-line reason
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // for kError: e.g. "flag provided but not defined: -x"
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each flag writes its target when it is parsed; unparsed flags keep the
  // target's current value. Usage shows no defaults: ours are all zero.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);

  // Parses `args` (without the program name), stopping at the first
  // non-flag argument or after "--". A flag given twice keeps its last value.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // Whether the last Parse met the flag on the command line (even with an
  // empty or zero value).
  bool IsSet(std::string_view name) const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
  };
  const Flag* Find(std::string_view name) const;
  void Add(std::string name, Kind kind, void* target, std::string usage);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
};

// Go's strconv.ParseBool: 1 0 t f T F true false TRUE FALSE True False.
bool ParseBool(std::string_view s, bool* out);

enum class IntError { kNone, kSyntax, kRange };
// Go's strconv.ParseInt(s, 0, 64): optional sign; 0x, 0o, 0b (either case)
// or a bare leading 0 select the base; single underscores between digits.
IntError ParseInt(std::string_view s, int64_t* out);

}  // namespace lorvane::flags
