// Any argument list (the input split at NUL bytes) parses into the tool's
// flags, asks for help, or fails with a message of a known kind; what is
// left over is a tail of the arguments.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  std::string config;
  bool dry_run = false, verbose = false, version = false;
  int64_t concurrency = 0;
  lorvane::flags::FlagSet fs("lorvane");
  fs.String("config", &config, "Path to YAML configuration file");
  fs.Bool("dry-run", &dry_run, "Simulate execution without loading into GCP");
  fs.Int("concurrency", &concurrency, "Number of concurrent table extraction threads");
  fs.Bool("verbose", &verbose, "Enable debug log level");
  fs.Bool("version", &version, "Show version information");
  const lorvane::flags::ParseOutcome out = fs.Parse(args);
  switch (out.status) {
    case lorvane::flags::ParseStatus::kError: {
      // Flag names are echoed as given (Go's flag package does the same);
      // the message is always one of these kinds.
      bool known = false;
      for (const char* kind : {"flag provided but not defined: -", "flag needs an argument: -",
                               "invalid value ", "invalid boolean value ", "bad flag syntax: "})
        known |= out.message.rfind(kind, 0) == 0;
      if (!known) std::abort();
      break;
    }
    case lorvane::flags::ParseStatus::kOk: {
      const auto& rest = fs.Args();
      if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size()))
        std::abort();
      break;
    }
    case lorvane::flags::ParseStatus::kHelp:
      break;
  }
  return 0;
}
