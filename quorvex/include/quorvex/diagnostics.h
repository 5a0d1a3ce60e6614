// The client's two diagnostic lines: "unknown: <detailed> <type>" when a
// value has no list-item form, and "unsupported type: <type>" for an
// argument kind without a parameter form. They go to standard output as
// written, unless the program routes them elsewhere (a program whose log
// lines are JSON makes them log lines, so every line still parses):
//
//   quorvex::SetDiagnosticWriter([](std::string_view line) { Log(line); });
//
// Thread-safety: any thread may write a diagnostic; set the writer at
// start, before other threads run.
#pragma once

#include <string_view>

namespace quorvex {

// Receives one diagnostic line, without its line feed.
using DiagnosticWriter = void (*)(std::string_view line);

// nullptr restores standard output.
void SetDiagnosticWriter(DiagnosticWriter writer);

// Writes `line` (without a line feed) where diagnostics go.
void WriteDiagnosticLine(std::string_view line);

}  // namespace quorvex
