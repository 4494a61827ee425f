/*
 * Hands the condition back unchanged; a false one is logged under a fixed caller column, not the
 * calling function's name.
 */
#include "CorvaneCheck.h"

#include "LogTexts.h"
#include "Logger.h"

namespace mixloom {

bool corvaneCheck(bool condition, const juce::String& message) {
  if (!condition && Logger::logger->ShouldLogForLevel(LogLevel::ERROR)) {
    Logger::logger->Logs(LogLevel::ERROR, logging::texts::corvaneCheckCaller, message);
  }
  return condition;
}

}  // namespace mixloom
