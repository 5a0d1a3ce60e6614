// A stand-in server program of tools/ for the length of a test: started as a
// child process, its port read from the first line it prints, stopped (and
// reaped) when destroyed. It dies with the test even if the test crashes.
//
//   StandinProcess rest({STANDIN_PATH, "--fixtures", TESTDATA_DIR "/rest_tables.json"});
//   ASSERT_GT(rest.port(), 0);
//
// Every stand-in (iris_rest_standin, iris_native_standin, gcp_standin) prints
// its bound port alone on its first line when given "--port 0" (the default
// of the first two). One test thread owns it.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace lorvane::testing {

class StandinProcess {
 public:
  // `args[0]` is the program's path.
  explicit StandinProcess(std::vector<std::string> args);

  // -1 when the program did not start or printed no port.
  int port() const { return port_; }
  // To signal it and wait for its exit, where a test checks how it stops.
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = -1;
};

}  // namespace lorvane::testing
