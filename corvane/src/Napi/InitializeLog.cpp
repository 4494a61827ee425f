#include "InitializeLog.h"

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
  const double lines = info[2].As<Napi::Number>().DoubleValue();
  if (lines < 0 || lines > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    throw Napi::RangeError::New(env, corvane::texts::initializeLogLinesRange);
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  const auto level = static_cast<mixloom::LogLevel>(info[1].As<Napi::Number>().Int32Value());
  const auto linesKept = static_cast<std::size_t>(info[2].As<Napi::Number>().Int32Value());
  try {
    mixloom::Logger::logger->Initialize(path, level, linesKept, info[3].As<Napi::Boolean>().Value(),
                                        info[4].As<Napi::Boolean>().Value());
  } catch (const std::exception& error) {
    throw Napi::Error::New(env, error.what());
  }
  return Napi::Boolean::New(env, true);
}
