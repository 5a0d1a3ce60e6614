// iris_native_standin: the native-protocol test double as a program.
//
//   iris_native_standin [--fixture tables.json] [--host 127.0.0.1] [--port 0]
//                       [--rows-per-fetch N] [--close-after-rows N]
//                       [--fault truncate|short-body|garbage] [--fault-batch K]
//                       [--stall-ms N] [--silent-on CODE]
//                       [--updates prepared,fast-insert,empty-head,refuse-commit]
//                       [--identity-table NAME]...
//
// Prints the port it listens on as the first line of standard output, then
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server.h"

#ifndef IRIS_NATIVE_DEFAULT_FIXTURE
// A build setting may supply another default; --fixture overrides either.
#define IRIS_NATIVE_DEFAULT_FIXTURE "tables.json"
#endif

namespace {

// Prints the reason and the usage to standard error and returns exit status 2, which main returns
// directly, even for --help.
int Usage(const char* why) {
  std::fprintf(
      stderr,
      "iris_native_standin: %s\n"
      "usage: iris_native_standin [--fixture FILE] [--host ADDR] [--port N]\n"
      "       [--rows-per-fetch N] [--close-after-rows N]\n"
      "       [--fault truncate|short-body|garbage] [--fault-batch K] [--stall-ms N]\n"
      "       [--silent-on CODE]\n"
      "       [--updates prepared,fast-insert,empty-head,refuse-commit] [--identity-table NAME]...\n",
      why);
  return 2;
}

// Accepts only a whole base-10 number. end != s rejects empty or non-numeric text, *end == '\0'
// rejects trailing text such as "12x", and errno catches values out of range, which strtoll
// reports with ERANGE.
bool ToInt(const char* s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture_path = IRIS_NATIVE_DEFAULT_FIXTURE;
  iris_native::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Every other flag takes exactly one value, consumed here, so a flag given as the last
    // argument is a usage error.
    if (flag == "-h" || flag == "--help") return Usage("help requested");
    if (i + 1 >= argc) return Usage(("missing value for " + flag).c_str());
    const char* value = argv[++i];
    long long n = 0;
    if (flag == "--fixture") {
      fixture_path = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--fault") {
      std::string f = value;
      if (f == "truncate")
        options.faults.kind = iris_native::Faults::Kind::kTruncateReply;
      else if (f == "short-body")
        options.faults.kind = iris_native::Faults::Kind::kShortBody;
      else if (f == "garbage")
        options.faults.kind = iris_native::Faults::Kind::kGarbage;
      else
        return Usage(("unknown fault " + f).c_str());
    } else if (flag == "--updates") {
      std::string list = value;
      // Splits on commas. The loop runs while start <= size, so an empty value or a trailing comma
      // yields an empty word, which is rejected as unknown.
      for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string word = list.substr(start, end - start);
        if (word == "prepared")
          options.updates.prepared = true;
        else if (word == "fast-insert")
          options.updates.fast_insert = true;
        else if (word == "empty-head")
          options.updates.empty_head = true;
        else if (word == "refuse-commit")
          options.updates.refuse_commit = true;
        else
          return Usage(("unknown update behaviour " + word).c_str());
        // After the last word, start becomes size + 1 and the loop ends.
        start = end + 1;
      }
    } else if (flag == "--silent-on") {
      options.faults.silent_on = value;
    } else if (flag == "--identity-table") {
      options.updates.identity_tables.insert(value);
    } else if (!ToInt(value, n)) {
      return Usage(("bad number for " + flag).c_str());
    } else if (flag == "--port") {
      options.port = static_cast<int>(n);
    } else if (flag == "--rows-per-fetch") {
      options.default_rows_per_fetch = n;
    } else if (flag == "--close-after-rows") {
      options.faults.close_after_rows = n;
    } else if (flag == "--fault-batch") {
      options.faults.fault_batch = static_cast<int>(n);
    } else if (flag == "--stall-ms") {
      options.faults.stall_ms = static_cast<int>(n);
    } else {
      return Usage(("unknown flag " + flag).c_str());
    }
  }

  // A fixture that fails to load exits with status 1 before the server is created.
  iris_native::Fixture fixture;
  if (std::string err = iris_native::LoadFixtureFile(fixture_path, fixture); !err.empty()) {
    std::fprintf(stderr, "iris_native_standin: %s\n", err.c_str());
    return 1;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask is set in this thread before the server starts any thread, and new threads inherit
  // it. SIGINT and SIGTERM then stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  iris_native::Server server(std::move(fixture), options);
  if (std::string err = server.Start(); !err.empty()) {
    std::fprintf(stderr, "iris_native_standin: %s\n", err.c_str());
    return 1;
  }
  // Printed only after Start succeeds and flushed at once, so a parent reading a pipe gets the
  // port without waiting for buffered output.
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits with status 0.
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
