#pragma once
// Lines whose caller column is a fixed word instead of the enclosing
// function's extracted name; the threshold is tested before anything is
// handed on.
#include "LogStatement.h"

namespace multieffectlog {

inline void logAs(mixloom::LogLevel level, const char* caller, const juce::String& text) {
  if (mixloom::Logger::logger->ShouldLogForLevel(level)) mixloom::Logger::logger->Logs(level, caller, text);
}

}  // namespace multieffectlog
