#pragma once
// The console side of every log: the one place that puts log lines on
// standard output or standard error. Each line goes out in one write with its
// line end and is flushed, so lines of several threads never interleave
// within a line.
//
// Threads: any.
#include <string_view>

namespace mixloom::logging {

enum class ConsoleStream { output, error };

void writeConsoleLine(ConsoleStream stream, std::string_view line);

}  // namespace mixloom::logging
