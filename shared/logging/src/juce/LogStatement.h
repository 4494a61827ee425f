#pragma once
// The logging statement: MIXLOOM_LOG(mixloom::LogLevel::INFO, "text " + juce::String(n));
// tests the level first, so below the threshold the text is never built; the
// caller column names the function that contains the statement, cut once per
// call site from its pretty-function text.
#include <string>

#include "ExtractClassNameAndMethodName.h"
#include "Logger.h"

#define MIXLOOM_LOG(level, text)                                                                   \
  do {                                                                                             \
    if (::mixloom::Logger::logger->ShouldLogForLevel(level)) {                                     \
      static const std::string mixloomLogCaller = ::mixloom::ExtractClassNameAndMethodName(        \
          __PRETTY_FUNCTION__);                                                                    \
      ::mixloom::Logger::logger->Logs(level, mixloomLogCaller, text);                              \
    }                                                                                              \
  } while (false)
