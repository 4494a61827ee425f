#include "LogConsole.h"

#include <cstdio>
#include <string>

namespace mixloom::logging {

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
  std::FILE* target = stream == ConsoleStream::error ? stderr : stdout;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // The C stream's own lock keeps the write whole against other writers of
  // the same stream, the C++ streams included (they are synchronised with it).
  std::fwrite(whole.data(), 1, whole.size(), target);
  std::fflush(target);
}

}  // namespace mixloom::logging
