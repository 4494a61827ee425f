#include "LoggingFunctions.h"

#include <filesystem>
#include <mutex>

#include "Logger.h"
#include "Messages.h"
#include "TorchRuntime.h"

namespace pulsewright {

namespace {

// The boolean argument of a switch, or nothing with a pending TypeError.
bool booleanArgument(const Napi::CallbackInfo& info, bool& value) {
  if (info.Length() < 1 || !info[0].IsBoolean()) {
    Napi::TypeError::New(info.Env(), messages::kBooleanExpected).ThrowAsJavaScriptException();
    return false;
  }
  value = info[0].As<Napi::Boolean>().Value();
  return true;
}

}  // namespace

Napi::Value EnableLogging(const Napi::CallbackInfo& info) {
  bool on = false;
  if (booleanArgument(info, on)) {
    Logger::enableConsoleLogging = on;
    Logger::setFileLogging(on);
  }
  return info.Env().Undefined();
}

Napi::Value EnableFileLogging(const Napi::CallbackInfo& info) {
  bool on = false;
  if (booleanArgument(info, on)) Logger::setFileLogging(on);
  return info.Env().Undefined();
}

Napi::Value EnableConsoleLogging(const Napi::CallbackInfo& info) {
  bool on = false;
  if (booleanArgument(info, on)) Logger::enableConsoleLogging = on;
  return info.Env().Undefined();
}

Napi::Value SetLogLocation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    Napi::TypeError::New(env, messages::kStringExpected).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  std::lock_guard<std::mutex> lock(Logger::logMutex);
  if (Logger::logFile.is_open()) {
    Logger::logFile.flush();
    Logger::logFile.close();
  }
  Logger::logFilePath = path;
  if (Logger::enableFileLogging) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
    Logger::logFile.open(path, std::ios::app);
    if (!Logger::logFile.is_open()) {
      std::cerr << Colors::RED << "[ERROR] Failed to open new log file: " << path << Colors::RESET << std::endl;
    }
    Logger::lineCounter = 0;
  }
  return env.Undefined();
}

Napi::Value ForceCleanup(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(torchGlobalMutex);
  clearTorchCache(chooseDevice());
  return info.Env().Undefined();
}

}  // namespace pulsewright
