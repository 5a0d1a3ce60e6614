#include "quorvex/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace quorvex {

namespace {
std::atomic<DiagnosticWriter> writer{nullptr};
}  // namespace

void SetDiagnosticWriter(DiagnosticWriter w) { writer.store(w); }

void WriteDiagnosticLine(std::string_view line) {
  if (DiagnosticWriter w = writer.load()) {
    w(line);
    return;
  }
  // One write of the whole line, flushed at once: the log lines beside it
  // are written unbuffered.
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvex
