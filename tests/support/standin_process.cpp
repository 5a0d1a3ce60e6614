#include "support/standin_process.h"

#include <cstdlib>
#include <utility>

namespace lorvane::testing {

StandinProcess::StandinProcess(std::vector<std::string> args)
    : process_({.args = std::move(args), .die_with_parent = true}) {
  std::string line;
  if (process_.ReadLine(&line) && !line.empty()) port_ = std::atoi(line.c_str());
  // Nothing else it prints is read: its later output fails rather than
  // filling a pipe nobody drains.
  process_.CloseStdout();
}

}  // namespace lorvane::testing
