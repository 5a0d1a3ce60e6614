// Small helpers for the benchmark programs that compress a file: read it
// whole, and the process's CPU seconds (user + system, all threads).
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lorvane::bench {

inline double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace lorvane::bench
