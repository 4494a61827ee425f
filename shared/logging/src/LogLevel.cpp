#include "LogLevel.h"

#include "LogTexts.h"

namespace mixloom {

const char* logLevelName(LogLevel level) noexcept {
  // Taken as unsigned so that a negative number read from JavaScript falls
  // outside the table like any other stray value.
  const auto index = static_cast<unsigned>(level);
  if (index >= sizeof(logging::texts::levelNames) / sizeof(logging::texts::levelNames[0])) return logging::texts::unknownLevelName;
  return logging::texts::levelNames[index];
}

}  // namespace mixloom
