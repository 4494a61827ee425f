/*
 * Switches console and file logging, moves the log file and releases cached memory, all on the
 * calling JavaScript thread. The switches write static Logger state, so a change made in one
 * environment holds for the whole process. Moving the file works under Logger::logMutex, while the
 * cache release takes torchGlobalMutex, the lock both analysis workers hold while they run.
 */
#include "LoggingFunctions.h"

#include <filesystem>
#include <mutex>

#include "ArgumentGuards.h"
#include "LogConsole.h"
#include "Logger.h"
#include "Messages.h"
#include "TorchRuntime.h"

namespace pulsewright {

namespace {

// The switch's one argument; a missing one reads as undefined and is refused
// like any other non-boolean.
bool switchArgument(const Napi::CallbackInfo& info) {
  return mixloom::boolArgument(info.Env(), info[0], texts::kBooleanExpected);
}

}  // namespace

Napi::Value EnableLogging(const Napi::CallbackInfo& info) {
  // Read before either switch changes, so a refused argument leaves both as they were.
  const bool on = switchArgument(info);
  Logger::enableConsoleLogging = on;
  Logger::setFileLogging(on);
  return info.Env().Undefined();
}

Napi::Value EnableFileLogging(const Napi::CallbackInfo& info) {
  Logger::setFileLogging(switchArgument(info));
  return info.Env().Undefined();
}

Napi::Value EnableConsoleLogging(const Napi::CallbackInfo& info) {
  Logger::enableConsoleLogging = switchArgument(info);
  return info.Env().Undefined();
}

Napi::Value SetLogLocation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string path = mixloom::stringArgument(env, info[0], texts::kStringExpected);
  // Lines logged before the move belong to the old file.
  Logger::flush();
  // Held from closing the old file to opening the new one, so no other holder of this mutex finds
  // the move half done.
  std::lock_guard<std::mutex> lock(Logger::logMutex);
  if (Logger::logFile.is_open()) {
    Logger::logFile.flush();
    Logger::logFile.close();
  }
  Logger::logFilePath = path;
  // With file logging off, only the path is stored and no file or folder is created.
  if (Logger::enableFileLogging) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    // A bare name such as run.log has an empty parent and needs no folder. A failure here does not
    // throw; it shows when the open below fails.
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
    Logger::logFile.open(path, std::ios::app);
    if (!Logger::logFile.is_open()) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error,
                                         std::string(Colors::RED) + "[ERROR] Failed to open new log file: " + path +
                                             Colors::RESET);
    }
    Logger::lineCounter = 0;
  }
  return env.Undefined();
}

Napi::Value ForceCleanup(const Napi::CallbackInfo& info) {
  // This blocks the JavaScript thread itself, so its event loop stands still until a running
  // analysis lets go of the lock.
  std::lock_guard<std::mutex> lock(torchGlobalMutex);
  clearTorchCache(chooseDevice());
  return info.Env().Undefined();
}

}  // namespace pulsewright
