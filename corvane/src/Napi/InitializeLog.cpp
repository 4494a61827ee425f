#include "InitializeLog.h"

#include "ArgumentGuards.h"

#include <cstdint>
#include <exception>
#include <limits>

#include "CorvaneTexts.h"
#include "Logger.h"
#include "NapiArgumentLogging.h"

Napi::Value InitializeLog(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::initializeLogName);
  const Napi::Env env = info.Env();
  if (info.Length() != 5 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsNumber() ||
      !info[3].IsBoolean() || !info[4].IsBoolean()) {
    throw Napi::TypeError::New(env, corvane::texts::initializeLogArguments);
  }
  // Checked as a double: a negative count, or one past the 32-bit range that
  // converts to a negative one, would widen to an enormous number of lines.
  // NaN and fractions are refused too, never read as 0 lines.
  const auto linesKept = static_cast<std::size_t>(mixloom::wholeNumberArgument(
      env, info[2],
      {"linesKept", 0, std::numeric_limits<int32_t>::max(), corvane::texts::initializeLogArguments,
       corvane::texts::initializeLogLinesRange}));
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  const auto level = static_cast<mixloom::LogLevel>(mixloom::wholeNumberArgument(
      env, info[1],
      {"level", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
       corvane::texts::initializeLogArguments}));
  try {
    mixloom::Logger::logger->Initialize(path, level, linesKept, info[3].As<Napi::Boolean>().Value(),
                                        info[4].As<Napi::Boolean>().Value());
  } catch (const std::exception& error) {
    throw Napi::Error::New(env, error.what());
  }
  return Napi::Boolean::New(env, true);
}
